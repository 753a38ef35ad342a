#include "tools/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include "mcp/tool_result.h"

namespace brisk::tools {
using mcp::clamp;
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRoomy = 1u << 26;

class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisk-filetools-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl).string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string file(const std::string& name, const std::string& bytes) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string dir_;
};

// The reader works in chunks of 1 MiB; a line break or a character cut by
// a chunk edge must come out as if the file were read whole.
TEST_F(FileToolsTest, ReadingAcrossChunkEdges) {
  const std::string pad(1024 * 1024 - 1, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"CR LF split by the edge", pad + "\r\nb\rc\r\n", "    1\t" + pad + "\n    2\tb\rc\n    3\t"},
      {"two-byte character split by the edge", pad + "\xC3\xA9\n", "    1\t" + pad + "\xC3\xA9\n    2\t"},
      {"lone CR at the edge", pad + "\rx", "    1\t" + pad + "\rx"},
      {"invalid byte at the edge", pad + "\xFF\n", "    1\t" + pad + "\xEF\xBF\xBD\n    2\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readNumbered(file("f", c.bytes), 1, 2000, kRoomy), c.shown);
  }
}

// Only the window is kept while the rest is counted; the answer must equal
// the whole text cut by the ordinary clamp, including cuts that fall inside
// a surrogate pair and cuts that leave out the notice.
TEST_F(FileToolsTest, LongWindowIsClampedLikeTheWholeText) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) bytes += "x\xF0\x9F\x98\x80y\n";
  std::string p = file("f", bytes);
  for (std::int64_t offset : {1, 3}) {
    const std::string whole = readNumbered(p, offset, 30, kRoomy);
    ASSERT_NE(whole.find("more lines"), std::string::npos);
    for (std::size_t max = 1; max < whole.size() + 2; ++max) {
      SCOPED_TRACE("offset " + std::to_string(offset) + ", max " + std::to_string(max));
      ASSERT_EQ(readNumbered(p, offset, 30, max), clamp(whole, max));
    }
  }
}

// A device reports no size but never ends: the limit must hold while the
// lines are streamed, not only for the size a file reports.
TEST_F(FileToolsTest, EndlessDeviceIsCutAtTheSizeLimit) {
  try {
    readNumbered("/dev/zero", 1, 5, 100);
    FAIL() << "read an endless device";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "File too large: /dev/zero has more than 134217728 bytes.");
  }
}

// A full disk under the root: write_file and edit_file fail with the
// system's reason and every file they touched stays as it was, with no
// temporary file left beside it.
TEST_F(FileToolsTest, FullDiskLeavesTheFilesAsTheyWere) {
  const std::string mnt = dir_ + "/small";
  fs::create_directory(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); full-disk case not run";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string written = mnt + "/written.txt", edited = mnt + "/edited.txt";
  const std::string before(40 * 1024, 'w'), source = "alpha\nmarker\nomega\n";
  std::ofstream(written, std::ios::binary) << before;
  std::ofstream(edited, std::ios::binary) << source;
  // Fill what is left, so any new block fails.
  {
    std::ofstream filler(mnt + "/filler", std::ios::binary);
    std::string block(4096, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  auto slurp = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto fails = [](auto&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(fails([&] { writeWhole(written, std::string(64 * 1024, 'n')); }).rfind("ENOSPC", 0), 0u);
  EXPECT_EQ(fails([&] { editExact(edited, "marker", std::string(64 * 1024, 'e'), false); }).rfind("ENOSPC", 0), 0u);
  EXPECT_EQ(slurp(written), before);
  EXPECT_EQ(slurp(edited), source);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(mnt)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"written.txt", "edited.txt", "filler"}));
}

}  // namespace
}  // namespace brisk::tools
