#include "base/cgroup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace brisk::cgroup {
namespace {

namespace fs = std::filesystem;

struct DirectoryCase {
  const char* name;
  std::string procCgroup;
  std::string mountinfo;
  std::optional<std::string> expected;
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

class OwnDirectory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(OwnDirectory, JoinsTheMountAndThePath) {
  const auto& c = GetParam();
  EXPECT_EQ(ownDirectory(c.procCgroup, c.mountinfo), c.expected);
}

const std::string kUnified =
    "25 30 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string kHybrid =
    "26 25 0:23 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
    "27 26 0:24 / /sys/fs/cgroup/unified rw,nosuid shared:5 - cgroup2 cgroup2 rw\n"
    "28 26 0:25 / /sys/fs/cgroup/memory rw,nosuid shared:6 - cgroup cgroup rw,memory\n";

INSTANTIATE_TEST_SUITE_P(
    Table, OwnDirectory,
    ::testing::Values(
        DirectoryCase{"Unified", "0::/system.slice/tolvik.service\n", kUnified,
                      "/sys/fs/cgroup/system.slice/tolvik.service"},
        // Hybrid: v1 controllers beside a v2 tree mounted under "unified".
        DirectoryCase{"Hybrid", "4:memory:/system.slice/tolvik.service\n0::/system.slice/tolvik.service\n", kHybrid,
                      "/sys/fs/cgroup/unified/system.slice/tolvik.service"},
        DirectoryCase{"RootCgroup", "0::/\n", kUnified, "/sys/fs/cgroup"},
        // A mount of a subtree (a container's view) shows paths below its root.
        DirectoryCase{"MountOfASubtree", "0::/machine.slice/ct/system.slice/x.service\n",
                      "40 1 0:30 /machine.slice/ct /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                      "/sys/fs/cgroup/system.slice/x.service"},
        DirectoryCase{"OutsideTheMountedSubtree", "0::/other\n",
                      "40 1 0:30 /machine.slice/ct /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", std::nullopt},
        DirectoryCase{"EscapedMountPoint", "0::/a\n", "40 1 0:30 / /mnt/c\\040g rw - cgroup2 cgroup2 rw\n",
                      "/mnt/c g/a"},
        DirectoryCase{"V1Only", "4:memory:/x\n1:name=systemd:/x\n",
                      "28 26 0:25 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n", std::nullopt},
        DirectoryCase{"NoV2Mount", "0::/x\n", "28 26 0:25 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
                      std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct SizeCase {
  const char* text;
  std::optional<std::size_t> bytes;
};

TEST(ParseMemorySize, UnitsAndPercentages) {
  constexpr std::size_t kPhysical = 8ull << 30;
  const SizeCase cases[] = {
      {"1048576", 1048576},        {"512K", 512u << 10},      {"1.5G", 3ull << 29},
      {"2g", 2ull << 30},          {"1T", 1ull << 40},         {"90%", 7730941132},  /* 90% of 8 GiB, rounded down */
      {"100%", kPhysical},         {"0.5%", kPhysical / 200},  {"101%", std::nullopt},
      {"0", std::nullopt},         {"-1G", std::nullopt},      {"", std::nullopt},
      {"G", std::nullopt},         {"12X", std::nullopt},      {"1e30", std::nullopt},
      {"abc%", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseMemorySize(c.text, kPhysical), c.bytes) << c.text;
  }
}

// A stand-in for a delegated cgroup: plain files where the kernel has
// control files. It shows what the set-up writes where.
class FakeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisk-cgroup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* f : {"cgroup.procs", "cgroup.subtree_control", "cgroup.kill"}) put(f, "");
    put("cgroup.controllers", "cpuset cpu io memory pids\n");
    fs::create_directories(dir_ + "/server");
    fs::create_directories(dir_ + "/tools");
    for (const char* f : {"server/cgroup.procs", "tools/pids.max", "tools/memory.max"}) put(f, "");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

TEST_F(FakeTree, MovesTheServerAndSetsTheCeilings) {
  std::string why;
  auto groups = ToolGroups::setUp(dir_, {4096, 1ull << 30}, why);
  ASSERT_TRUE(groups) << why;
  EXPECT_EQ(read("server/cgroup.procs"), "0");
  EXPECT_EQ(read("tools/pids.max"), "4096");
  EXPECT_EQ(read("tools/memory.max"), "1073741824");
  EXPECT_EQ(groups->summary(), "tasks 4096, memory 1073741824");
  EXPECT_EQ(groups->toolsPath(), dir_ + "/tools");
}

// The unit's own ceilings (root's, out of the tools' reach) keep a reserve
// for the server: the tools get at most what is left.
TEST_F(FakeTree, TheUnitsCeilingsKeepAReserveForTheServer) {
  put("pids.max", "1000\n");
  put("memory.max", "536870912\n");
  std::string why;
  auto groups = ToolGroups::setUp(dir_, {4096, 1ull << 30}, why);
  ASSERT_TRUE(groups) << why;
  EXPECT_EQ(read("tools/pids.max"), "744");
  EXPECT_EQ(read("tools/memory.max"), std::to_string((512u << 20) - (64u << 20)));
  // "max" is no ceiling: the setting stands.
  put("pids.max", "max\n");
  ASSERT_TRUE(ToolGroups::setUp(dir_, {4096, std::nullopt}, why));
  EXPECT_EQ(read("tools/pids.max"), "4096");
  EXPECT_EQ(read("tools/memory.max"), std::to_string((512u << 20) - (64u << 20)));
}

TEST_F(FakeTree, WithoutControllersTheCallsAreStillContained) {
  put("cgroup.controllers", "cpu io\n");
  fs::remove(dir_ + "/tools/pids.max");
  fs::remove(dir_ + "/tools/memory.max");
  std::string why;
  auto groups = ToolGroups::setUp(dir_, {4096, 1ull << 30}, why);
  ASSERT_TRUE(groups) << why;
  EXPECT_EQ(groups->summary(), "no pids controller, no memory controller");
  EXPECT_EQ(read("cgroup.subtree_control"), "");
}

TEST_F(FakeTree, RefusedWhereNothingWasDelegated) {
  struct Case {
    const char* name;
    const char* missing;
  } cases[] = {{"no v2 directory", "cgroup.controllers"}, {"no cgroup.kill (before Linux 5.14)", "cgroup.kill"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ + "/" + c.missing);
    std::string why;
    EXPECT_FALSE(ToolGroups::setUp(dir_, {}, why));
    EXPECT_FALSE(why.empty());
    put(c.missing, "");
  }
}

// systemd trims the empty cgroups of a unit it restarts, the tools' one
// among them: the next call makes it again rather than failing.
TEST_F(FakeTree, AToolsCgroupThatWentAwayIsMadeAgain) {
  std::string why;
  auto groups = ToolGroups::setUp(dir_, {}, why);
  ASSERT_TRUE(groups) << why;
  fs::remove_all(dir_ + "/tools");
  // A plain folder has no cgroup.procs, so the call itself cannot be made here.
  EXPECT_THROW(groups->newCall(), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(dir_ + "/tools"));
}

// The sweep takes the empty call cgroups that calls with background jobs
// left behind, and nothing else.
TEST_F(FakeTree, TheSweepTakesOnlyEmptyCallGroups) {
  std::string why;
  auto groups = ToolGroups::setUp(dir_, {}, why);
  ASSERT_TRUE(groups) << why;
  for (const char* d : {"tools/call-7", "tools/call-9", "tools/other"}) fs::create_directories(dir_ + "/" + d);
  // A plain folder with a file in it stands for a cgroup that still holds
  // a process: rmdir refuses both.
  put("tools/call-9/busy", "");
  groups->sweep();
  EXPECT_FALSE(fs::exists(dir_ + "/tools/call-7"));
  EXPECT_TRUE(fs::exists(dir_ + "/tools/call-9"));
  EXPECT_TRUE(fs::exists(dir_ + "/tools/other"));
}

}  // namespace
}  // namespace brisk::cgroup
