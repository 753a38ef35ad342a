#include "search/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brisk {
namespace {

namespace fs = std::filesystem;

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisk-walk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl).string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void file(const std::string& rel) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  void folder(const std::string& rel) { fs::create_directories(fs::path(dir_) / rel); }

  // Paths relative to dir_, in the order the walk yields them.
  std::vector<std::string> walkFrom(const std::string& rel = "") {
    std::string start = rel.empty() ? dir_ : dir_ + "/" + rel;
    Walk w(start);
    return drain(w);
  }
  std::vector<std::string> drain(Walk& w) {
    std::vector<std::string> out;
    while (auto p = w.next()) out.push_back(strip(*p));
    return out;
  }
  std::string strip(const std::string& p) {
    EXPECT_EQ(p.rfind(dir_ + "/", 0), 0u) << p;
    return p.substr(dir_.size() + 1);
  }

  std::string dir_;
};

TEST_F(WalkTest, OrdersByUtf16CodeUnitsDepthFirst) {
  // U+FF61 sorts after U+1F600 in UTF-16 (FF61 > D83D), before it in UTF-8 bytes.
  for (const char* name : {"\xEF\xBD\xA1.txt", "\xF0\x9F\x98\x80.txt", "\xC3\xA9.txt", "z.txt", "Z.txt"}) file(name);
  // Names are compared on their own, not as whole paths: the folder "a"
  // comes before "a-b.txt" although "a/" > "a-" byte for byte.
  file("a/x.txt");
  file("a-b.txt");
  file("a.txt");
  EXPECT_EQ(walkFrom(), (std::vector<std::string>{"Z.txt", "a/x.txt", "a-b.txt", "a.txt", "z.txt", "\xC3\xA9.txt",
                                                  "\xF0\x9F\x98\x80.txt", "\xEF\xBD\xA1.txt"}));
}

TEST_F(WalkTest, SkipsIgnoredFoldersAtAnyDepthButNotLikeNamedFiles) {
  file("keep.txt");
  for (auto name : IGNORED_DIRS) {
    file(std::string(name) + "/top.txt");
    file("src/" + std::string(name) + "/nested.txt");
    file("src/a/b/" + std::string(name) + "/deep.txt");
  }
  file("src/builds/kept.txt");    // only exact names are ignored
  file("src/Build/kept.txt");     // and the match is case-sensitive
  file("src/a/b/dist.txt");
  file("src/a/b/c/target");       // a file named like an ignored folder
  EXPECT_EQ(walkFrom(), (std::vector<std::string>{"keep.txt", "src/Build/kept.txt", "src/a/b/c/target",
                                                  "src/a/b/dist.txt", "src/builds/kept.txt"}));
}

TEST_F(WalkTest, StartFolderMayHaveAnIgnoredName) {
  file("node_modules/pkg/index.js");
  file("node_modules/.cache/skip.txt");
  file("node_modules/pkg/node_modules/inner.js");
  EXPECT_EQ(walkFrom("node_modules"), (std::vector<std::string>{"node_modules/pkg/index.js"}));
}

TEST_F(WalkTest, YieldsRegularFilesOnlyAndNeverFollowsLinks) {
  file("real/f.txt");
  folder("outside-target");
  file("outside-target/hidden.txt");
  fs::path d = dir_;
  fs::create_symlink(d / "real/f.txt", d / "real/file-link");
  fs::create_directory_symlink(d / "outside-target", d / "real/dir-link");
  fs::create_symlink(d / "nowhere", d / "real/dangling");
  ASSERT_EQ(::mkfifo((d / "real/fifo").c_str(), 0600), 0);
  EXPECT_EQ(walkFrom("real"), (std::vector<std::string>{"real/f.txt"}));
}

TEST_F(WalkTest, DoesNotEnterFoldersDeeperThanTheLimit) {
  // A file in every folder of a chain one level longer than the limit.
  std::string rel;
  std::vector<std::string> expected;
  file("f.txt");
  expected.push_back("f.txt");
  for (int depth = 1; depth <= Walk::kMaxDepth + 1; ++depth) {
    rel += "d/";
    file(rel + "f.txt");
    if (depth <= Walk::kMaxDepth) expected.push_back(rel + "f.txt");
  }
  // Within one folder "d" sorts before "f.txt", so the deepest file comes first.
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(walkFrom(), expected);
}

TEST_F(WalkTest, ListsAFolderOnlyWhenItIsReached) {
  file("a/1.txt");
  folder("b");
  Walk w(dir_);
  auto first = w.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(strip(*first), "a/1.txt");
  // The start folder and "a" were listed before these appear; "b" was not.
  file("a/2.txt");
  file("b/late.txt");
  file("c.txt");
  EXPECT_EQ(drain(w), (std::vector<std::string>{"b/late.txt"}));
}

TEST_F(WalkTest, AFolderSwappedForALinkAfterListingIsNotEntered) {
  file("root/a/1.txt");
  file("root/b/inner.txt");
  file("root/c.txt");
  file("outside/secret.txt");
  Walk w(dir_ + "/root");
  auto first = w.nextFile();
  ASSERT_TRUE(first);
  EXPECT_EQ(strip(first->path), "root/a/1.txt");
  EXPECT_STREQ(first->name(), "1.txt");
  // "b" was listed as a folder; by the time the walk reaches it, it is a
  // link to a folder outside.
  fs::remove_all(fs::path(dir_) / "root/b");
  fs::create_directory_symlink(fs::path(dir_) / "outside", fs::path(dir_) / "root/b");
  EXPECT_EQ(drain(w), (std::vector<std::string>{"root/c.txt"}));
}

TEST_F(WalkTest, AFolderThatCannotBeListedIsSkipped) {
  file("a/1.txt");
  folder("b");
  file("c/3.txt");
  Walk w(dir_);
  ASSERT_EQ(strip(w.next().value()), "a/1.txt");
  fs::remove(fs::path(dir_) / "b");  // gone by the time the walk reaches it
  EXPECT_EQ(drain(w), (std::vector<std::string>{"c/3.txt"}));
}

TEST_F(WalkTest, UnreadableFolderIsSkipped) {
  file("a/1.txt");
  file("locked/secret.txt");
  file("z.txt");
  fs::permissions(dir_, fs::perms::all);
  for (const char* p : {"a", "a/1.txt", "z.txt"}) fs::permissions(fs::path(dir_) / p, fs::perms::all);
  ASSERT_EQ(::chmod((fs::path(dir_) / "locked").c_str(), 0), 0);

  std::vector<std::string> got;
  if (::geteuid() != 0) {
    got = walkFrom();
  } else {
    // Permissions do not stop root: walk as an unprivileged user in a child.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      Walk w(dir_);
      std::string out;
      while (auto p = w.next()) out += *p + "\n";
      ssize_t n = ::write(fds[1], out.data(), out.size());
      ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
      got.push_back(strip(out.substr(at, nl - at)));
  }
  ::chmod((fs::path(dir_) / "locked").c_str(), 0700);
  EXPECT_EQ(got, (std::vector<std::string>{"a/1.txt", "z.txt"}));
}

TEST_F(WalkTest, StartThatIsNoFolderYieldsNothing) {
  file("plain.txt");
  folder("empty");
  EXPECT_TRUE(walkFrom("plain.txt").empty());
  EXPECT_TRUE(walkFrom("missing").empty());
  Walk w(dir_ + "/empty");
  EXPECT_EQ(w.next(), std::nullopt);  // an empty folder
  EXPECT_EQ(w.next(), std::nullopt);  // and it stays finished
}

}  // namespace
}  // namespace brisk
