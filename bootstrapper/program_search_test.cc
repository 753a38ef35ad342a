#include "program_search.h"

#include <gtest/gtest.h>

#include <set>

namespace tolvik {
namespace {

const std::string kSystem = "C:\\Windows\\System32";
const std::string kSystemCopy = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
// Where the user downloaded and started the installer.
const std::string kDownloads = "C:\\Users\\ana\\Downloads";

struct SearchCase {
  const char* name;
  std::string path;                // PATH
  std::set<std::string> files;     // every powershell.exe on the machine
  std::optional<std::string> found;
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class FindPowerShell : public testing::TestWithParam<SearchCase> {};

TEST_P(FindPowerShell, PicksTheFirstTrustedCopy) {
  const SearchCase& c = GetParam();
  ProgramSearch search;
  search.systemDirectory = kSystem;
  search.pathVariable = c.path;
  search.isFile = [&](const std::string& path) { return c.files.count(path) > 0; };
  // The real platform compares full, long, case-folded paths; here the
  // installer's folder and the current directory are both Downloads.
  search.isUnsafeFolder = [](const std::string& folder) {
    return folder == kDownloads;
  };
  EXPECT_EQ(findPowerShell(search), c.found);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindPowerShell,
    testing::Values(
        SearchCase{"SystemCopyFirst", "C:\\Tools", {kSystemCopy, "C:\\Tools\\powershell.exe"},
                   kSystemCopy},
        SearchCase{"PlantedBesideTheInstallerIsIgnored", kDownloads + ";C:\\Tools",
                   {kDownloads + "\\powershell.exe", "C:\\Tools\\powershell.exe"},
                   "C:\\Tools\\powershell.exe"},
        SearchCase{"RelativeEntriesAreSkipped", ".;Tools;C:Tools;\\Tools;;C:\\Tools",
                   {".\\powershell.exe", "Tools\\powershell.exe", "C:Tools\\powershell.exe",
                    "\\Tools\\powershell.exe", "C:\\Tools\\powershell.exe"},
                   "C:\\Tools\\powershell.exe"},
        SearchCase{"QuotedEntryMayHoldASemicolon", "\"C:\\Power;Shell\";C:\\Tools",
                   {"C:\\Power;Shell\\powershell.exe", "C:\\Tools\\powershell.exe"},
                   "C:\\Power;Shell\\powershell.exe"},
        SearchCase{"NetworkShareEntry", "\\\\srv\\tools\\", {"\\\\srv\\tools\\powershell.exe"},
                   "\\\\srv\\tools\\powershell.exe"},
        SearchCase{"NoTrustedCopy", kDownloads + ";.", {kDownloads + "\\powershell.exe"},
                   std::nullopt},
        SearchCase{"EmptyPath", "", {}, std::nullopt}),
    [](const testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvik
