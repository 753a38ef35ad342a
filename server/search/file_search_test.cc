#include "search/file_search.h"
#include "test_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "search/regex.h"
#include "search/walk.h"

namespace brisk::search {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisk-search-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = fs::canonical(tmpl).string();
    root_ = top_ + "/root";
    outside_ = top_ + "/outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  std::string write(const std::string& rel, const std::string& content = "x", const std::string& under = "") {
    fs::path p = fs::path(under.empty() ? root_ : under) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // Sets the modification time to sec + nsec (access time left alone).
  void touch(const std::string& rel, time_t sec, long nsec) {
    struct timespec ts[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/" + rel).c_str(), ts, 0), 0) << rel;
  }
  Strings glob(const std::string& pattern, bool blocked = true) {
    return findFiles(pattern, root_, blocked ? std::optional<std::string>(root_) : std::nullopt);
  }
  Strings grep(const std::string& pattern, const std::string& nameGlob = "", std::size_t max = 200,
               bool ignoreCase = false, unsigned threads = 0, const std::atomic<bool>* cancelled = nullptr) {
    GrepRequest r;
    r.pattern = pattern;
    r.base = root_;
    r.nameGlob = nameGlob;
    r.maxResults = max;
    r.ignoreCase = ignoreCase;
    r.threads = threads;
    r.cancelled = cancelled;
    return grepTree(r);
  }
  std::string abs(const std::string& rel) { return root_ + "/" + rel; }
  Strings absAll(const Strings& rels) {
    Strings out;
    for (const auto& r : rels) out.push_back(abs(r));
    return out;
  }

  std::string top_, root_, outside_;
};

// ---------------------------------------------------------------- glob

Strings sorted(Strings s) {
  std::sort(s.begin(), s.end());
  return s;
}

TEST_F(SearchTest, GlobSkipsIgnoredFoldersOnlyDirectlyUnderTheBase) {
  std::string alternatives;  // {node_modules,.git,...}
  Strings nestedAll, nestedUndotted;
  for (auto name : IGNORED_DIRS) {
    std::string n(name);
    write(n + "/top.js");
    write("src/" + n + "/nested.js");
    alternatives += (alternatives.empty() ? "{" : ",") + n;
    nestedAll.push_back(abs("src/" + n + "/nested.js"));
    if (n[0] != '.') nestedUndotted.push_back(abs("src/" + n + "/nested.js"));
  }
  alternatives += "}";
  write("Build/kept.js");  // names are case-sensitive
  write("keep.js");
  Strings everywhere = nestedUndotted;
  everywhere.push_back(abs("Build/kept.js"));
  everywhere.push_back(abs("keep.js"));
  struct Case {
    std::string pattern;
    Strings expected;
  } cases[] = {
      {"**/*.js", everywhere},  // "**" keeps out of dot-folders anyway
      {"**/top.js", {}},
      {"*/top.js", {}},
      {".*/top.js", {}},
      {alternatives + "/top.js", {}},  // reached by literal names, still dropped
      {"src/" + alternatives + "/nested.js", nestedAll},
      {"src/*/nested.js", nestedUndotted},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(glob(c.pattern)), sorted(c.expected)) << c.pattern;
}

TEST_F(SearchTest, GlobKeepsTheFirst500FoundThenSortsNewestFirst) {
  // f000 is found first and is the oldest: the 500 newest would be f100..f599.
  Strings expected;
  for (int i = 0; i < 600; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    write(name);
    touch(name, 1'600'000'000 + i, 0);
    if (i < 500) expected.insert(expected.begin(), abs(name));
  }
  EXPECT_EQ(glob("*.txt"), expected);
}

TEST_F(SearchTest, GlobOrdersByMillisecondFractionsAndKeepsFoundOrderForTies) {
  for (const char* f : {"a", "b", "c", "d", "e", "f"}) write(f);
  touch("a", 1000, 250'000'000);  // 1000250 ms
  touch("b", 1000, 750'000'000);  // 1000750 ms
  touch("c", 1000, 500'000'000);
  touch("d", 1000, 500'000'000);  // ties with c, e
  touch("e", 1000, 500'000'000);
  touch("f", 1000, 500'400'000);  // 0.4 ms newer than c: fractions count
  EXPECT_EQ(glob("*"), absAll({"b", "f", "c", "d", "e", "a"}));
  EXPECT_EQ(glob("{e,d,c}"), absAll({"e", "d", "c"}));  // ties follow the pattern's own order
}

TEST_F(SearchTest, GlobListsOnlyRegularFiles) {
  write("dir/sub/x");
  fs::create_directories(root_ + "/only/a");
  fs::create_directories(root_ + "/only/b");
  ::mkfifo((root_ + "/only/pipe").c_str(), 0600);
  fs::create_symlink(root_ + "/missing", root_ + "/only/dangling");
  EXPECT_EQ(glob("only/*"), Strings{});
  EXPECT_EQ(glob("*"), Strings{});
  EXPECT_EQ(glob("dir/**"), absAll({"dir/sub/x"}));
}

TEST_F(SearchTest, GlobOutsideTheRootIsLeftOutUnlessAllowed) {
  const std::string o1 = write("o1.txt", "x", outside_), o2 = write("o2.txt", "x", outside_);
  const std::string up = write("up.txt", "x", top_);
  write("in.txt");
  write("inner/t.txt");
  fs::create_directory_symlink(outside_, abs("out"));              // folder link leaving the root
  fs::create_symlink(o1, abs("alias.txt"));                         // file link leaving the root
  fs::create_symlink(abs("inner/t.txt"), abs("near.txt"));         // file link staying inside
  const std::string in = abs("in.txt"), alias = abs("alias.txt"), near = abs("near.txt"), t = abs("inner/t.txt");
  struct Case {
    std::string pattern;
    Strings blocked, allowed;
  } cases[] = {
      {"../outside/*", {}, {o1, o2}},
      {"../*", {}, {up}},
      {"../*/*.txt", {in, near}, {o1, o2, alias, in, near}},
      {outside_ + "/*.txt", {}, {o1, o2}},
      {outside_ + "/o1.txt", {}, {o1}},
      {root_ + "/in.txt", {in}, {in}},
      {"out/*.txt", {}, {abs("out/o1.txt"), abs("out/o2.txt")}},  // printed unresolved
      {"*.txt", {in, near}, {alias, in, near}},
      {"**/*.txt", {in, t, near}, {alias, in, t, near}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(glob(c.pattern, true)), sorted(c.blocked)) << c.pattern << " (blocked)";
    EXPECT_EQ(sorted(glob(c.pattern, false)), sorted(c.allowed)) << c.pattern << " (allowed)";
  }
}

// ---------------------------------------------------------------- grep

struct NameFilterCase {
  const char* glob;
  const char* name;
  bool matches;
};

void PrintTo(const NameFilterCase& c, std::ostream* os) {
  *os << brisk::testing::quoted(c.glob) << " vs " << brisk::testing::quoted(c.name);
}

class NameFilterTest : public ::testing::TestWithParam<NameFilterCase> {};

TEST_P(NameFilterTest, MatchesTheWholeNameIgnoringCase) {
  const auto& c = GetParam();
  auto rx = regex::Regex::compile(nameFilterExpression(c.glob), true);
  regex::Scratch scratch;
  EXPECT_EQ(rx.search(c.name, scratch), c.matches) << c.glob << " vs " << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NameFilterTest,
    ::testing::Values(NameFilterCase{"*.TS", "a.ts", true}, NameFilterCase{"*.ts", "A.TS", true},
                      NameFilterCase{"*.ts", "a.tsx", false}, NameFilterCase{"*.ts", "xts", false},  // "." literal
                      NameFilterCase{"*.ts", "dir/a.tsx", false}, NameFilterCase{"*", "", true},
                      NameFilterCase{"*.{js,ts}", "a.js", false}, NameFilterCase{"*.{js,ts}", "a.{js,ts}", true},
                      NameFilterCase{"[ab].c", "a.c", false}, NameFilterCase{"[ab].c", "[ab].c", true},
                      NameFilterCase{"a?c", "abc", true}, NameFilterCase{"a?c", "ac", false},
                      NameFilterCase{"?", "\xC3\xA9", true},
                      NameFilterCase{"a+b", "a+b", true}, NameFilterCase{"a+b", "aab", false},
                      NameFilterCase{"(x)|y", "(x)|y", true}, NameFilterCase{"(x)|y", "y", false},
                      NameFilterCase{"^a$", "^a$", true}, NameFilterCase{"a\\d", "a\\d", true},
                      NameFilterCase{"a\\d", "a1", false}, NameFilterCase{"src/*.ts", "a.ts", false},
                      NameFilterCase{"main", "main.c", false}, NameFilterCase{"main", "xmain", false},
                      NameFilterCase{"*.?s", "app.JS", true}));

TEST_F(SearchTest, GrepNameFilterTestsOnlyTheFileName) {
  write("a.ts", "hit\n");
  write("src/b.TS", "hit\n");
  write("c.js", "hit\n");
  write("d.{js,ts}", "hit\n");
  EXPECT_EQ(grep("hit", "*.TS"), (Strings{abs("a.ts") + ":1: hit", abs("src/b.TS") + ":1: hit"}));
  EXPECT_EQ(grep("hit", "*.{js,ts}"), (Strings{abs("d.{js,ts}") + ":1: hit"}));
  EXPECT_EQ(grep("hit", "src/*.ts"), Strings{});
  EXPECT_EQ(grep("hit", "").size(), 4u);
}

TEST_F(SearchTest, GrepSizeLimitIsInclusive) {
  const std::string tail = "\nneedle";
  write("at-limit.txt", std::string(kMaxGrepFileBytes - tail.size(), 'x') + tail);
  write("over-limit.txt", std::string(kMaxGrepFileBytes + 1 - tail.size(), 'x') + tail);
  ASSERT_EQ(fs::file_size(abs("at-limit.txt")), 2'000'000u);
  ASSERT_EQ(fs::file_size(abs("over-limit.txt")), 2'000'001u);
  EXPECT_EQ(grep("needle"), (Strings{abs("at-limit.txt") + ":2: needle"}));
  EXPECT_EQ(grep("^needle$"), (Strings{abs("at-limit.txt") + ":2: needle"}));  // without the literal shortcut too
}

TEST_F(SearchTest, GrepLimitStopsTestingLinesAndWalking) {
  // Testing anything past the first hit would meet a line that is too
  // expensive for the catastrophic pattern, and throw.
  const std::string bomb = std::string(50'000, 'a') + "!";
  write("a.txt", "aaa\n" + bomb + "\n");
  write("b.txt", bomb + "\n");
  EXPECT_EQ(grep("^(a+)+$", "", 1), (Strings{abs("a.txt") + ":1: aaa"}));
  EXPECT_THROW(grep("^(a+)+$", "", 2), regex::RegexTooExpensive);  // the fixture does bite
  write("a.txt", "aaa\n");
  EXPECT_EQ(grep("^(a+)+$", "", 1), (Strings{abs("a.txt") + ":1: aaa"}));  // next file never read
  EXPECT_THROW(grep("^(a+)+$", "", 2), regex::RegexTooExpensive);          // ... though it would bite
}

TEST_F(SearchTest, GrepLimitCountsHitsAcrossFilesInWalkOrder) {
  write("b.txt", "x1\nx2\n");
  write("a/z.txt", "x3\n");
  write("c.txt", "x4\n");
  EXPECT_EQ(grep("x", "", 3), (Strings{abs("a/z.txt") + ":1: x3", abs("b.txt") + ":1: x1", abs("b.txt") + ":2: x2"}));
}

TEST_F(SearchTest, GrepCatastrophicPatternEndsWithTooExpensive) {
  write("a.txt", std::string(100'000, 'a') + "b\n");
  EXPECT_THROW(grep("^(a+)+$"), regex::RegexTooExpensive);
  // A required literal present in the line must not let the shortcut skip the cost.
  write("a.txt", std::string(100'000, 'a') + "bc\n");
  EXPECT_THROW(grep("^(a|aa)+c"), regex::RegexTooExpensive);
}

TEST_F(SearchTest, GrepInvalidPatternThrows) {
  write("a.txt", "(\n");
  EXPECT_THROW(grep("("), regex::RegexError);
  EXPECT_THROW(grep("a)"), regex::RegexError);
}

struct LineCase {
  const char* name;
  std::string content;
  std::string pattern;
  Strings hits;  // "line: text" without the file
  bool ignoreCase = false;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class GrepLinesTest : public SearchTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(GrepLinesTest, Hits) {
  const auto& c = GetParam();
  write("f.txt", c.content);
  Strings expected;
  for (const auto& h : c.hits) expected.push_back(abs("f.txt") + ":" + h);
  EXPECT_EQ(grep(c.pattern, "", 200, c.ignoreCase), expected);
}

const std::string k400 = std::string(400, 'x');
const std::string kE400 = [] {
  std::string s;
  for (int i = 0; i < 400; ++i) s += "\xC3\xA9";  // é, one UTF-16 unit, two bytes
  return s;
}();
const std::string kE300 = kE400.substr(0, 600);

INSTANTIATE_TEST_SUITE_P(
    Table, GrepLinesTest,
    ::testing::Values(
        LineCase{"LeadingSpacesAnd400Chars", "    " + k400 + "  \n", "x", {"1: " + k400.substr(0, 300)}},
        LineCase{"CutInUtf16UnitsNotBytes", "\t" + kE400, "\xC3\xA9", {"1: " + kE300}},
        LineCase{"TrimsUnicodeWhiteSpace", "\xC2\xA0\xE3\x80\x80 mid dle \xE2\x80\xA8\t", "mid",
                 {"1: mid dle"}},
        LineCase{"CaretAnchorsAtEachLineStart", "foo\n foo\nbarfoo\nfood\r\nfoo", "^foo",
                 {"1: foo", "4: food", "5: foo"}},
        LineCase{"DollarAnchorsBeforeCrLf", "foo\r\nfoo \r\nxfoo\n", "foo$", {"1: foo", "3: xfoo"}},
        LineCase{"CrLfIsNotPartOfTheLine", "a\r\nb\r\n", "\\r", {}},
        LineCase{"LoneCrStaysInItsLine", "a\rb\nc\r", "\\r", {"1: a\rb", "2: c"}},  // trailing CR trimmed in text
        LineCase{"EmptyPatternMatchesEveryLine", "a\n\n  b\n", "", {"1: a", "2: ", "3: b", "4: "}},
        LineCase{"EmptyFileIsOneEmptyLine", "", "", {"1: "}},
        LineCase{"NoMatchAcrossLines", "foo\nbar\n", "foo\\nbar|o[^x]b|o\\sb", {}},
        LineCase{"OneHitPerLine", "ab ab ab\nab\n", "ab", {"1: ab ab ab", "2: ab"}},
        LineCase{"LineNumbersWithLiteralShortcut", "x\ny\nneedle\nz\n\nneedle\r\nq\nneedle", "needle",
                 {"3: needle", "6: needle", "8: needle"}},
        LineCase{"LiteralAtFirstByteAndLastByte", "needle\nmid\nxneedle", "needle", {"1: needle", "3: xneedle"}},
        LineCase{"InvalidUtf8Decoded", "caf\xE9 ok\nplain\n", "caf.", {"1: caf\xEF\xBF\xBD ok"}},
        LineCase{"ReplacementCharacterFindsInvalidBytes", "a\xFF" "b\nab\n", "a\xEF\xBF\xBD" "b",
                 {"1: a\xEF\xBF\xBD" "b"}},
        LineCase{"ByteOrderMarkStaysACharacter", "\xEF\xBB\xBF" "foo\nfoo\n", "^foo", {"2: foo"}},
        LineCase{"DotIsOneUtf16Unit", "\xF0\x9F\x98\x80\n", "^..$", {"1: \xF0\x9F\x98\x80"}},
        LineCase{"IgnoreCase", "NEEDLE\nneedle\nNeEdLe\n", "needle",
                 {"1: NEEDLE", "2: needle", "3: NeEdLe"}, true},
        LineCase{"IgnoreCaseOffMeansExact", "NEEDLE\nneedle\n", "needle", {"2: needle"}},
        LineCase{"IgnoreCaseOnInvalidUtf8", "\xFF NEEDLE\n", "needle", {"1: \xEF\xBF\xBD NEEDLE"}, true},
        LineCase{"AlternationOfLiterals", "x\nfoo\nbar baz\nqux\nfoobar", "baz|qux|nope", {"3: bar baz", "4: qux"}},
        LineCase{"IgnoreCaseNonAsciiLetters", "\xC3\x89T\xC3\x89\n\xC3\xA9t\xC3\xA9\nete\n\xCE\xA3\xCF\x83\xCF\x82\n",
                 "\xC3\xA9t\xC3\xA9|\xCF\x83\xCF\x83\xCF\x83", {"1: \xC3\x89T\xC3\x89", "2: \xC3\xA9t\xC3\xA9", "4: \xCE\xA3\xCF\x83\xCF\x82"}, true},
        LineCase{"ClassesInTheNeedle", "2024-01-15T12:30\n2024-01-15 12:30\nT-T\n", "\\d{4}-\\d{2}-\\d{2}T\\d{2}",
                 {"1: 2024-01-15T12:30"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SearchTest, GrepSkipsBinaryLinksAndIgnoredFolders) {
  write("bin.dat", std::string("needle\n") + '\0' + "needle");
  write("late-nul.txt", std::string(100'000, 'y') + "\nneedle\n" + std::string(1, '\0'));
  write("real/t.txt", "needle");
  write("ext.txt", "needle", outside_);
  fs::create_symlink(abs("real/t.txt"), abs("file-link.txt"));
  fs::create_directory_symlink(abs("real"), abs("dir-link"));
  fs::create_directory_symlink(outside_, abs("out"));
  for (auto name : IGNORED_DIRS) {
    write(std::string(name) + "/a.txt", "needle");
    write("src/deep/" + std::string(name) + "/b.txt", "needle");
  }
  write("src/deep/kept.txt", "needle");
  EXPECT_EQ(grep("needle"), (Strings{abs("real/t.txt") + ":1: needle", abs("src/deep/kept.txt") + ":1: needle"}));
}

// A tree of many files in several folders, with hits spread unevenly.
class ParallelGrepTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    for (int i = 0; i < 400; ++i) {
      std::string body;
      for (int line = 0; line < (i * 7) % 23; ++line)
        body += (line * i) % 5 == 0 ? "needle " + std::to_string(i) + "\n" : "hay " + std::to_string(line) + "\n";
      if (i % 31 == 0) body += "NEEDLE upper\n";
      write("d" + std::to_string(i % 9) + "/s" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt", body);
    }
  }
  Strings grepOn(unsigned threads, const std::string& pattern, std::size_t max, bool icase = false,
                 const std::atomic<bool>* cancelled = nullptr) {
    return grep(pattern, "", max, icase, threads, cancelled);
  }
};

TEST_F(ParallelGrepTest, SeveralThreadsGiveTheHitsOfOne) {
  for (std::size_t max : {1u, 7u, 200u, 1000u}) {
    for (const auto& [pattern, icase] : {std::pair{"needle", false}, {"needle", true}, {"needle 1|hay 3", false},
                                         {"^hay \\d$", false}}) {
      SCOPED_TRACE(std::string(pattern) + " max " + std::to_string(max));
      Strings one = grepOn(1, pattern, max, icase);
      ASSERT_FALSE(one.empty());
      EXPECT_EQ(grepOn(2, pattern, max, icase), one);
      EXPECT_EQ(grepOn(4, pattern, max, icase), one);
    }
  }
}

TEST_F(ParallelGrepTest, AnErrorSurfacesOnlyWhenTheAnswerReachesItsFile) {
  // Last in walk order; the hits before it fill an answer of 5 but not one of 100,000.
  write("z/bomb.txt", "needle\n" + std::string(50'000, 'a') + "!\n");
  EXPECT_EQ(grepOn(4, "needle|^(a+)+$", 5).size(), 5u);
  EXPECT_THROW(grepOn(4, "needle|^(a+)+$", 100'000), regex::RegexTooExpensive);
  EXPECT_THROW(grepOn(1, "needle|^(a+)+$", 100'000), regex::RegexTooExpensive);
}

TEST_F(ParallelGrepTest, ACancelledSearchStops) {
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(grepOn(1, "needle", 1000, false, &cancelled), Strings{});
  EXPECT_EQ(grepOn(4, "needle", 1000, false, &cancelled), Strings{});
  EXPECT_EQ(findFiles("**/*.txt", root_, std::nullopt, &cancelled), Strings{});
  cancelled = false;
  EXPECT_FALSE(grepOn(4, "needle", 1000, false, &cancelled).empty());
}

TEST_F(SearchTest, GrepOfAMissingOrFileBaseFindsNothing) {
  write("f.txt", "needle");
  GrepRequest r;
  r.pattern = "needle";
  r.base = abs("missing");
  EXPECT_EQ(grepTree(r), Strings{});
  r.base = abs("f.txt");
  EXPECT_EQ(grepTree(r), Strings{});
}

}  // namespace
}  // namespace brisk::search
