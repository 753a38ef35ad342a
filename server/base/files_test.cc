#include "base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "base/errors.h"

namespace brisk::files {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The message of whatever fn throws, or "" when it does not throw.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Runs fn in a forked child under the unprivileged account 65534 (root
// bypasses permission bits) and returns what it wrote to the pipe, or
// nothing when privileges cannot be dropped here.
std::optional<std::string> asNobody(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    gid_t gid = 65534;
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(3);
    std::string out = fn();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisk-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl).string();
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    injectWriteFailure({});
    ::umask(oldMask_);
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
  // Names in a folder: any leftover temporary file shows up here.
  std::set<std::string> namesIn(const std::string& folder) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }

  std::string dir_;
  std::string mounted_;
  mode_t oldMask_ = 0;
};

TEST_F(FilesTest, ReplacesContentAndCreatesNewFiles) {
  writeFileAtomically(at("new.txt"), "first");
  EXPECT_EQ(slurp(at("new.txt")), "first");
  writeFileAtomically(at("new.txt"), std::string("shorter\0bin", 11));
  EXPECT_EQ(slurp(at("new.txt")), std::string("shorter\0bin", 11));
  writeFileAtomically(at("new.txt"), "");
  EXPECT_EQ(slurp(at("new.txt")), "");
  EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"new.txt"}));
}

// A write that fails part-way must leave the old file whole and no
// temporary file behind, whether the failure comes at once or later.
TEST_F(FilesTest, FailedWriteKeepsOldContentAndLeavesNoTemporary) {
  const std::string old = "old content\nline two\n";
  const std::string fresh(200000, 'n');
  for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, fresh.size() - 1}) {
    SCOPED_TRACE("fails after " + std::to_string(after) + " bytes");
    put(at("t.txt"), old);
    injectWriteFailure({ENOSPC, after});
    std::string err = errorOf([&] { writeFileAtomically(at("t.txt"), fresh); });
    injectWriteFailure({});
    EXPECT_EQ(err, "ENOSPC: no space left on device, write '" + at("t.txt") + "'");
    EXPECT_EQ(slurp(at("t.txt")), old);
    EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"t.txt"}));
  }
}

// Pieces (as an edit writes them) land in order, across the slices in which
// the file is handed to the disk; a failure in a later piece still keeps
// the old file whole.
TEST_F(FilesTest, PiecesAreWrittenInOrderAndFailAsOne) {
  const std::string big(3 * 1024 * 1024 + 17, 'b');
  const std::vector<std::string_view> pieces = {"head,", big, "", ",tail"};
  writeFileAtomically(at("p.txt"), pieces);
  EXPECT_EQ(slurp(at("p.txt")), "head," + big + ",tail");
  for (std::size_t after : {std::size_t{3}, std::size_t{2 * 1024 * 1024 + 5}, big.size() + 7}) {
    SCOPED_TRACE("fails after " + std::to_string(after) + " bytes");
    put(at("p.txt"), "old");
    injectWriteFailure({ENOSPC, after});
    EXPECT_NE(errorOf([&] { writeFileAtomically(at("p.txt"), pieces); }), "");
    injectWriteFailure({});
    EXPECT_EQ(slurp(at("p.txt")), "old");
    EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"p.txt"}));
  }
}

TEST_F(FilesTest, FailedWriteOfNewFileCreatesNothing) {
  injectWriteFailure({EIO, 3});
  EXPECT_NE(errorOf([&] { writeFileAtomically(at("fresh.txt"), "abcdefgh"); }), "");
  injectWriteFailure({});
  EXPECT_TRUE(namesIn(dir_).empty());
}

// The real thing: a small tmpfs that fills up during the write.
TEST_F(FilesTest, FullFileSystemKeepsOldContent) {
  std::string mnt = at("small");
  fs::create_directory(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); full-disk case not run";
  mounted_ = mnt;
  const std::string target = mnt + "/data.txt";
  const std::string old(100 * 1024, 'o');
  writeFileAtomically(target, old);
  // The old file stays allocated while the temporary one is written, so a
  // second 200 KiB cannot fit into 256 KiB.
  std::string err = errorOf([&] { writeFileAtomically(target, std::string(200 * 1024, 'n')); });
  EXPECT_EQ(err.rfind("ENOSPC: no space left on device, ", 0), 0u) << err;
  EXPECT_EQ(slurp(target), old);
  EXPECT_EQ(namesIn(mnt), (std::set<std::string>{"data.txt"}));
  // Space was given back: a write that fits still succeeds.
  writeFileAtomically(target, "small");
  EXPECT_EQ(slurp(target), "small");
}

TEST_F(FilesTest, KeepsPermissionBitsOfTheTarget) {
  for (mode_t mode : {0600, 0640, 0755, 0700, 0444, 02750}) {
    SCOPED_TRACE(mode);
    put(at("m"), "x");
    ASSERT_EQ(::chmod(at("m").c_str(), mode), 0);
    writeFileAtomically(at("m"), "replaced");
    EXPECT_EQ(slurp(at("m")), "replaced");
    EXPECT_EQ(modeOf(at("m")), mode);
    fs::remove(at("m"));
  }
}

TEST_F(FilesTest, NewFilesAndFoldersFollowTheCreationMask) {
  for (mode_t mask : {022, 027, 077, 002}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    std::string top = at("d" + std::to_string(mask));
    makeDirectories(top + "/a/b");
    writeFileAtomically(top + "/a/b/f", "x");
    EXPECT_EQ(modeOf(top), 0777 & ~mask);
    EXPECT_EQ(modeOf(top + "/a/b"), 0777 & ~mask);
    EXPECT_EQ(modeOf(top + "/a/b/f"), 0666 & ~mask);
  }
}

TEST_F(FilesTest, MakeDirectoriesAcceptsExistingFoldersAndRefusesAFileInTheWay) {
  makeDirectories(at("x/y"));
  makeDirectories(at("x/y"));
  EXPECT_TRUE(fs::is_directory(at("x/y")));
  put(at("plain"), "");
  EXPECT_EQ(errorOf([&] { makeDirectories(at("plain/sub")); }),
            "ENOTDIR: not a directory, mkdir '" + at("plain") + "'");
}

TEST_F(FilesTest, WritesThroughALinkAndKeepsTheLink) {
  put(at("target.txt"), "before");
  ASSERT_EQ(::chmod(at("target.txt").c_str(), 0640), 0);
  fs::create_symlink("target.txt", at("link"));
  writeFileAtomically(at("link"), "after");
  EXPECT_TRUE(fs::is_symlink(at("link")));
  EXPECT_EQ(slurp(at("target.txt")), "after");
  EXPECT_EQ(modeOf(at("target.txt")), 0640u);
  // A link whose target is missing creates the target.
  fs::create_symlink("later.txt", at("dangling"));
  writeFileAtomically(at("dangling"), "made");
  EXPECT_TRUE(fs::is_symlink(at("dangling")));
  EXPECT_EQ(slurp(at("later.txt")), "made");
}

TEST_F(FilesTest, RefusesALinkLoopAndAFolder) {
  fs::create_symlink("loop-b", at("loop-a"));
  fs::create_symlink("loop-a", at("loop-b"));
  std::string err = errorOf([&] { writeFileAtomically(at("loop-a"), "x"); });
  EXPECT_EQ(err.rfind("ELOOP: ", 0), 0u) << err;
  EXPECT_NE(err.find("loop-"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_symlink(at("loop-a")));
  EXPECT_TRUE(fs::is_symlink(at("loop-b")));

  fs::create_directory(at("folder"));
  EXPECT_EQ(errorOf([&] { writeFileAtomically(at("folder"), "x"); }),
            "EISDIR: is a directory, open '" + at("folder") + "'");
  EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"folder", "loop-a", "loop-b"}));
}

TEST_F(FilesTest, InputFileReportsSystemErrorsWithThePath) {
  fs::create_directory(at("folder"));
  EXPECT_EQ(errorOf([&] { InputFile f(at("missing")); }),
            "ENOENT: no such file or directory, open '" + at("missing") + "'");
  EXPECT_EQ(errorOf([&] { InputFile f(at("folder")); }), "EISDIR: is a directory, read '" + at("folder") + "'");
  put(at("plain"), "");
  EXPECT_EQ(errorOf([&] { InputFile f(at("plain/x")); }),
            "ENOTDIR: not a directory, open '" + at("plain/x") + "'");
}

TEST_F(FilesTest, SizeLimitIsCheckedBeforeReading) {
  // Sparse: a terabyte costs no disk, and reading it would not finish.
  int fd = ::open(at("huge").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
  ::close(fd);
  EXPECT_EQ(errorOf([&] { InputFile f(at("huge")); }),
            "File too large: " + at("huge") + " is 1099511627776 bytes; files of at most 134217728 bytes can be read.");

  // The boundary itself, with a small limit.
  put(at("ten"), "0123456789");
  EXPECT_EQ(InputFile(at("ten"), 10).readAll(), "0123456789");
  EXPECT_EQ(errorOf([&] { InputFile f(at("ten"), 9); }),
            "File too large: " + at("ten") + " is 10 bytes; files of at most 9 bytes can be read.");
}

TEST_F(FilesTest, PermissionDeniedForAnUnprivilegedAccount) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  put(at("secret"), "hidden");
  ASSERT_EQ(::chmod(at("secret").c_str(), 0600), 0);
  put(at("readonly"), "keep me");
  ASSERT_EQ(::chown(at("readonly").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(at("readonly").c_str(), 0444), 0);

  auto out = asNobody([&] {
    std::string a = errorOf([&] { InputFile f(at("secret")); });
    // The folder is writable, so only the file's own bits can refuse this:
    // a rename over it would otherwise succeed.
    std::string b = errorOf([&] { writeFileAtomically(at("readonly"), "changed"); });
    return a + "|" + b;
  });
  if (!out) GTEST_SKIP() << "cannot drop privileges to uid 65534 here";
  EXPECT_EQ(*out, "EACCES: permission denied, open '" + at("secret") + "'|EACCES: permission denied, open '" +
                      at("readonly") + "'");
  EXPECT_EQ(slurp(at("readonly")), "keep me");
  EXPECT_EQ(modeOf(at("readonly")), 0444u);
  EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"readonly", "secret"}));
}

}  // namespace
}  // namespace brisk::files
