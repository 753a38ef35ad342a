#include "search/glob.h"
#include "test_names.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {
// Folders opened while a test records them. Running as root makes
// permission bits useless for proving that a folder was never listed, so
// opendir itself is wrapped (the executable's definition takes precedence
// over the C library's) and forwards every call unchanged.
std::vector<std::string>* g_opened = nullptr;
}  // namespace

extern "C" DIR* opendir(const char* name) {
  using Fn = DIR* (*)(const char*);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "opendir"));
  if (g_opened) g_opened->emplace_back(name);
  return real(name);
}

namespace brisk::glob {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// ---------------------------------------------------------------- braces

struct BraceCase {
  const char* pattern;
  Strings expected;
};

void PrintTo(const BraceCase& c, std::ostream* os) { *os << brisk::testing::quoted(c.pattern); }

class BraceTest : public ::testing::TestWithParam<BraceCase> {};

TEST_P(BraceTest, Expands) {
  const auto& c = GetParam();
  EXPECT_EQ(expandBraces(c.pattern), c.expected) << c.pattern;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BraceTest,
    ::testing::Values(
        BraceCase{"*.{js,ts}", {"*.js", "*.ts"}},
        BraceCase{"{a,b}{1,2}", {"a1", "a2", "b1", "b2"}},
        BraceCase{"x{a,b{c,d}e}y", {"xay", "xbcey", "xbdey"}},       // nested
        BraceCase{"{a,{b}}", {"a", "{b}"}},                          // inner without comma stays
        BraceCase{"{a}.js", {"{a}.js"}},                             // no comma: literal
        BraceCase{"{}", {"{}"}},
        BraceCase{"{a,}b", {"ab", "b"}},                              // empty alternative
        BraceCase{"x{a,b", {"x{a,b"}},                                // unclosed: literal
        BraceCase{"\\{a,b\\}", {"\\{a,b\\}"}},                        // quoted braces
        BraceCase{"{a\\,b,c}", {"a\\,b", "c"}},                       // quoted comma does not split
        BraceCase{"{a\\},b}", {"a\\}", "b"}},                         // quoted closing brace
        BraceCase{"{a,a,b}", {"a", "b"}},                             // duplicates once
        BraceCase{"{src,lib}/**/*.{c,h}", {"src/**/*.c", "src/**/*.h", "lib/**/*.c", "lib/**/*.h"}}));

// ----------------------------------------------------------- one name

struct NameCase {
  const char* pattern;
  const char* name;
  bool matches;
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << brisk::testing::quoted(c.pattern) << " vs " << brisk::testing::quoted(c.name);
}

class MatchNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(MatchNameTest, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(matchName(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Wildcards, MatchNameTest,
    ::testing::Values(NameCase{"*.ts", "a.ts", true}, NameCase{"*.ts", "a.tsx", false},
                      NameCase{"*.ts", "a.TS", false},  // case-sensitive, unlike grep's name filter
                      NameCase{"*", "", true}, NameCase{"a*", "a", true}, NameCase{"a*b*c", "axxbyyc", true},
                      NameCase{"a*b*c", "axxbyy", false}, NameCase{"*x*y", "axbxy", true},
                      NameCase{"*a", "bbb", false}, NameCase{"a?c", "abc", true}, NameCase{"a?c", "ac", false},
                      NameCase{"a?c", "abbc", false},
                      // "?" is one character, not one byte
                      NameCase{"?", "\xC3\xA9", true}, NameCase{"??", "\xC3\xA9", false},
                      NameCase{"*\xC3\xA9", "x\xC3\xA9", true}, NameCase{"?", "\xF0\x9F\x98\x80", true},
                      // many stars against a long non-matching name must still answer
                      NameCase{"*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false}));

INSTANTIATE_TEST_SUITE_P(
    Classes, MatchNameTest,
    ::testing::Values(NameCase{"[abc].js", "b.js", true}, NameCase{"[abc].js", "d.js", false},
                      NameCase{"[a-c]x", "bx", true}, NameCase{"[a-c]x", "dx", false},
                      NameCase{"[!a]", "a", false}, NameCase{"[!a]", "b", true}, NameCase{"[^a]", "a", false},
                      NameCase{"[^a]", "b", true}, NameCase{"[]]", "]", true},      // "]" first is a member
                      NameCase{"[!]]", "]", false}, NameCase{"[!]]", "x", true},
                      NameCase{"[a-]", "-", true},                                   // trailing "-" is literal
                      NameCase{"[\\]]", "]", true}, NameCase{"[\\-x]", "-", true},
                      NameCase{"[\\-x]", "a", false},                                // quoted "-" is no range
                      NameCase{"[\xC3\xA9]", "\xC3\xA9", true},                      // a multi-byte member
                      NameCase{"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},             // à-ÿ holds é
                      NameCase{"[\xC3\xA0-\xC3\xBF]", "e", false},
                      NameCase{"[ab", "[ab", true},                                  // unclosed: literal "["
                      NameCase{"[ab", "a", false}, NameCase{"[ab]", "ab", false}));

INSTANTIATE_TEST_SUITE_P(
    Quoting, MatchNameTest,
    ::testing::Values(NameCase{"\\*", "*", true}, NameCase{"\\*", "a", false}, NameCase{"a\\?", "a?", true},
                      NameCase{"a\\?", "ab", false}, NameCase{"\\[a]", "[a]", true}, NameCase{"\\[a]", "a", false},
                      NameCase{"a\\\\b", "a\\b", true}));

// ------------------------------------------------------ the file system

class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisk-glob-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = fs::canonical(tmpl).string();
    base_ = top_ + "/base";
    fs::create_directories(base_);
  }
  void TearDown() override {
    g_opened = nullptr;
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  void file(const std::string& rel) {
    fs::path p = fs::path(base_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  void folder(const std::string& rel) { fs::create_directories(fs::path(base_) / rel); }

  Strings expandAll(const std::string& pattern, std::function<bool(std::string_view)> skip = {}) {
    Strings out;
    expand(
        pattern, base_,
        [&](const std::string& m) {
          out.push_back(m);
          return true;
        },
        skip);
    return out;
  }

  std::string top_, base_;
};

TEST_F(ExpandTest, DoubleStarSpansZeroAndManyLevelsDepthFirstInNameOrder) {
  for (const char* f : {"a.js", "b.js", "b/c.js", "b/x/y/z/deep.js", "c.txt", "src/b.js", "src/x/b.js"}) file(f);
  EXPECT_EQ(expandAll("**/*.js"),
            (Strings{"a.js", "b.js", "b/c.js", "b/x/y/z/deep.js", "src/b.js", "src/x/b.js"}));
  EXPECT_EQ(expandAll("src/**/b.js"), (Strings{"src/b.js", "src/x/b.js"}));
  EXPECT_EQ(expandAll("**/**/b.js"), (Strings{"b.js", "src/b.js", "src/x/b.js"}));  // once each
  EXPECT_EQ(expandAll("b/**/z/*.js"), (Strings{"b/x/y/z/deep.js"}));
}

TEST_F(ExpandTest, TrailingDoubleStarTakesFoldersAndFilesBelow) {
  for (const char* f : {"src/a", "src/d/b", "src/.hid/c", "src/.dot", "other/x"}) file(f);
  // The folder itself (zero levels) first, then depth first; dot entries stay out.
  EXPECT_EQ(expandAll("src/**"), (Strings{"src", "src/a", "src/d", "src/d/b"}));
}

TEST_F(ExpandTest, LeadingDotIsMatchedOnlyByAPatternNameStartingWithADot) {
  for (const char* f : {".env", "env", ".hidden/a.js", "shown/a.js", "shown/.b.js"}) file(f);
  struct Case {
    const char* pattern;
    Strings expected;
  } cases[] = {
      {"*", {"env", "shown"}},
      {"?env", {}},
      {"[.]env", {}},
      {"*env", {"env"}},
      {".*", {".env", ".hidden"}},
      {".env", {".env"}},
      {"\\.env", {".env"}},  // an escaped dot is still a dot
      {"{.env,env}", {".env", "env"}},
      {"**/*.js", {"shown/a.js"}},  // "**" keeps out of dot-folders, "*" skips .b.js
      {"**/.*.js", {"shown/.b.js"}},
      {".hidden/*.js", {".hidden/a.js"}},
      {".*/*.js", {".hidden/a.js"}},
  };
  for (const auto& c : cases) EXPECT_EQ(expandAll(c.pattern), c.expected) << c.pattern;
}

TEST_F(ExpandTest, BracesAndClassesAgainstFiles) {
  for (const char* f : {"a.js", "a.ts", "a.md", "b.ts", "c.ts", "{a,b}.txt", "{x}.txt", "lib/m.c", "src/m.c"}) file(f);
  struct Case {
    const char* pattern;
    Strings expected;
  } cases[] = {
      {"a.{js,ts}", {"a.js", "a.ts"}},
      {"{b,a}.ts", {"b.ts", "a.ts"}},  // alternatives in their own order
      {"{a,*}.ts", {"a.ts", "b.ts", "c.ts"}},  // overlap reported once
      {"{src,lib}/*.c", {"src/m.c", "lib/m.c"}},
      {"\\{a,b\\}.txt", {"{a,b}.txt"}},
      {"{x}.txt", {"{x}.txt"}},
      {"[ab].ts", {"a.ts", "b.ts"}},
      {"[!a].ts", {"b.ts", "c.ts"}},
      {"[a-b].*", {"a.js", "a.md", "a.ts", "b.ts"}},
      {"missing/*.ts", {}},
      {"nope.ts", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(expandAll(c.pattern), c.expected) << c.pattern;
}

TEST_F(ExpandTest, DoubleStarDoesNotFollowLinksToFoldersButNamedOnesAreEntered) {
  file("real/a.js");
  fs::create_directory_symlink(base_ + "/real", base_ + "/lnk");
  EXPECT_EQ(expandAll("**/*.js"), (Strings{"real/a.js"}));
  EXPECT_EQ(expandAll("lnk/*.js"), (Strings{"lnk/a.js"}));
}

TEST_F(ExpandTest, SkipFirstLevelKeepsOutOnlyDirectlyUnderTheBase) {
  for (const char* f : {"node_modules/a.js", "src/node_modules/b.js", "c.js"}) file(f);
  auto skip = [](std::string_view n) { return n == "node_modules"; };
  auto opened = std::make_unique<Strings>();
  g_opened = opened.get();
  EXPECT_EQ(expandAll("**/*.js", skip), (Strings{"c.js", "src/node_modules/b.js"}));
  g_opened = nullptr;
  for (const auto& p : *opened) EXPECT_NE(p, base_ + "/node_modules") << "an ignored folder was listed";
}

TEST_F(ExpandTest, RelativeParentAndAbsolutePatterns) {
  fs::create_directories(top_ + "/sib");
  std::ofstream(top_ + "/sib/s.js") << "x";
  file("in.js");
  EXPECT_EQ(expandAll("../sib/*.js"), (Strings{"../sib/s.js"}));
  EXPECT_EQ(expandAll("../*/*.js"), (Strings{"../base/in.js", "../sib/s.js"}));
  EXPECT_EQ(expandAll(top_ + "/sib/*.js"), (Strings{top_ + "/sib/s.js"}));
  EXPECT_EQ(expandAll(top_ + "/*/in.js"), (Strings{top_ + "/base/in.js"}));
}

TEST_F(ExpandTest, LiteralPrefixListsOnlyTheFoldersThePatternReaches) {
  file("src/lib/a.js");
  file("src/lib/deep/b.js");
  for (int i = 0; i < 50; ++i) file("src/huge/f" + std::to_string(i) + "/x.js");  // a sibling never needed
  file("other/c.js");
  auto opened = std::make_unique<Strings>();
  g_opened = opened.get();
  Strings found = expandAll("src/lib/*.js");
  g_opened = nullptr;
  EXPECT_EQ(found, (Strings{"src/lib/a.js"}));
  EXPECT_EQ(*opened, (Strings{base_ + "/src/lib"}));

  opened->clear();
  g_opened = opened.get();
  found = expandAll("src/lib/**/*.js");
  g_opened = nullptr;
  EXPECT_EQ(found, (Strings{"src/lib/a.js", "src/lib/deep/b.js"}));
  for (const auto& p : *opened) EXPECT_EQ(p.rfind(base_ + "/src/lib", 0), 0u) << p << " is outside the prefix";

  // A fully literal pattern lists nothing at all.
  opened->clear();
  g_opened = opened.get();
  found = expandAll("src/lib/deep/b.js");
  g_opened = nullptr;
  EXPECT_EQ(found, (Strings{"src/lib/deep/b.js"}));
  EXPECT_TRUE(opened->empty());
}

TEST_F(ExpandTest, ReturningFalseEndsTheExpansion) {
  for (const char* f : {"a.js", "b.js", "c/d.js", "e.js"}) file(f);
  Strings out;
  auto opened = std::make_unique<Strings>();
  g_opened = opened.get();
  expand("**/*.js", base_, [&](const std::string& m) {
    out.push_back(m);
    return out.size() < 2;
  });
  g_opened = nullptr;
  EXPECT_EQ(out, (Strings{"a.js", "b.js"}));
  for (const auto& p : *opened) EXPECT_NE(p, base_ + "/c") << "kept walking after the stop";
}

}  // namespace
}  // namespace brisk::glob
