#include "search/regex.h"
#include "test_names.h"

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brisk::regex {
namespace {

using namespace std::literals;

bool matches(std::string_view pattern, bool icase, std::string_view line) {
  Scratch scratch;
  return Regex::compile(pattern, icase).search(line, scratch);
}

struct MatchCase {
  const char* name;
  std::string_view pattern;
  bool icase;
  std::string_view line;
  bool expected;  // what `new RegExp(pattern, icase ? "i" : "").test(line)` gives
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class Matching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Matching, AgreesWithJavaScript) {
  const auto& c = GetParam();
  EXPECT_EQ(matches(c.pattern, c.icase, c.line), c.expected) << "/" << c.pattern << "/" << (c.icase ? "i" : "");
}

// Units and escapes: "." and classes see UTF-16 code units, surrogate halves
// included; the web-compatible escapes keep their JavaScript values.
INSTANTIATE_TEST_SUITE_P(
    Units, Matching,
    ::testing::Values(
        MatchCase{"DotSkipsLineSeparator", "^.$", false, "\u2028", false},
        MatchCase{"EmptyNegatedClassIsAnyUnit", "^[^]$", false, "\u2028", true},
        MatchCase{"EmptyClassMatchesNothing", "[]", false, "anything", false},
        MatchCase{"EmojiIsTwoUnits", "^..$", false, "😀", true},
        MatchCase{"EmojiIsNotOneUnit", "^.$", false, "😀", false},
        MatchCase{"EmojiInClassIsTwoUnits", "^[😀]$", false, "😀", false},
        MatchCase{"LoneHighSurrogateEscape", "\\ud83d", false, "x😀", true},
        MatchCase{"HalfIsNotTheWhole", "^\\ud83d$", false, "😀", false},
        MatchCase{"SurrogateRange", "[\\ud800-\\udbff]", false, "😀", true},
        MatchCase{"SpaceHasBom", "^\\s$", false, "\uFEFF", true},
        MatchCase{"SpaceHasUnicodeBlanks", "^\\s+$", false, "\u00A0\u1680\u2000\u200A\u202F\u205F\u3000", true},
        MatchCase{"SpaceLacksNel", "^\\s$", false, "\u0085", false},
        MatchCase{"WordIsAscii", "^\\w$", false, "é", false},
        MatchCase{"BoundaryIsAsciiWords", "\\bé", false, " é", false},
        MatchCase{"BoundaryAtWordEnd", "o\\b", false, "foo bar", true},
        MatchCase{"HexEscape", "\\x41", false, "A", true},
        MatchCase{"IncompleteHexIsLiteral", "\\x4g", false, "x4g", true},
        MatchCase{"BracedUnicodeIsRepeatedU", "^\\u{2}$", false, "uu", true},
        MatchCase{"ControlLetter", "\\cI", false, "a\tb", true},
        MatchCase{"ControlWithoutLetterIsBackslash", "\\c1", false, "\\c1", true},
        MatchCase{"ClassControlDigit", "[\\c1]", false, "\x11", true},
        MatchCase{"ClassControlAloneIsBackslashAndC", "^[\\c]+$", false, "c\\", true},
        MatchCase{"NulEscape", "\\0", false, "a\0b"sv, true},
        MatchCase{"LegacyOctal", "\\101", false, "A", true},
        MatchCase{"MissingGroupIsOctal", "(a)\\2", false, "a\x02", true},
        MatchCase{"EightIsIdentity", "\\8", false, "8", true},
        MatchCase{"ClassBackspace", "[\\b]", false, "\b", true},
        MatchCase{"ClassEscapeRangeIsUnionWithDash", "[\\d-z]", false, "-", true},
        MatchCase{"ClassEscapeRangeHasNoMiddle", "[\\d-z]", false, "m", false},
        MatchCase{"BraceWithoutNumberIsLiteral", "a{,2}", false, "a{,2}", true},
        MatchCase{"BracedCount", "^x{2}$", false, "xx", true},
        MatchCase{"LoneBracketIsLiteral", "]", false, "]", true},
        MatchCase{"DollarOnlyAtEnd", "a$", false, "ab", false}));

// The i flag: JavaScript's canonicalization (single-unit upper case, never
// from non-ASCII to ASCII), including back-references.
INSTANTIATE_TEST_SUITE_P(
    IgnoreCase, Matching,
    ::testing::Values(
        MatchCase{"LatinAccent", "é", true, "CAFÉ", true},
        MatchCase{"SharpSIsNotSs", "ß", true, "SS", false},
        MatchCase{"SharpSIsNotCapitalSharpS", "ß", true, "\u1E9E", false},
        MatchCase{"FinalSigma", "σ", true, "ς", true},
        MatchCase{"CapitalSigmaFinal", "Σ", true, "ς", true},
        MatchCase{"DottedCapitalI", "İ", true, "i", false},
        MatchCase{"DotlessI", "ı", true, "I", false},
        MatchCase{"AsciiINotDotted", "i", true, "İ", false},
        MatchCase{"KNotKelvin", "k", true, "\u212A", false},
        MatchCase{"KelvinNotK", "\u212A", true, "K", false},
        MatchCase{"SNotLongS", "s", true, "ſ", false},
        MatchCase{"MicroToMu", "µ", true, "Μ", true},
        MatchCase{"MicroToSmallMu", "µ", true, "μ", true},
        MatchCase{"TitleCaseDz", "ǅ", true, "ǆ", true},
        MatchCase{"YDiaeresis", "ÿ", true, "Ÿ", true},
        MatchCase{"AsciiRangeSkipsAccents", "[a-z]", true, "É", false},
        MatchCase{"Latin1Range", "[à-þ]", true, "É", true},
        MatchCase{"NegatedClassFolds", "[^é]", true, "É", false},
        MatchCase{"NonWordLacksK", "\\W", true, "k", false},
        MatchCase{"NegatedNonWordLacksKelvin", "[^\\W]", true, "\u212A", false},
        MatchCase{"BackrefFoldsAccent", "^(é)\\1$", true, "éÉ", true},
        MatchCase{"BackrefFoldsAscii", "^(a)\\1$", true, "aA", true},
        MatchCase{"BackrefFoldsSigma", "^(ς)\\1$", true, "ςΣ", true}));

// Captures: unset groups match empty, a loop clears its captures at each
// iteration, an empty iteration never counts, and a look-ahead repeated from
// zero never runs.
INSTANTIATE_TEST_SUITE_P(
    Captures, Matching,
    ::testing::Values(MatchCase{"OtherBranchIsEmpty", "(a)|\\1b", false, "b", true},
                      MatchCase{"ForwardReferenceIsEmpty", "\\1(a)", false, "a", true},
                      MatchCase{"IterationClearsCapture", "^(?:(a)|b)+\\1$", false, "ab", true},
                      MatchCase{"LastIterationDecides", "^(?:(a)|b)+\\1$", false, "aba", false},
                      MatchCase{"EmptyIterationKeepsEarlierCapture", "^(a?){0,2}\\1b$", false, "ab", false},
                      MatchCase{"FirstIterationMayBeEmpty", "^(a+)+\\1$", false, "aa", true},
                      MatchCase{"OptionalLookaheadSetsNothing", "^(?=(a))?\\1b$", false, "ab", false},
                      MatchCase{"NamedBackref", "(?<y>\\d{4})-\\k<y>", false, "2024-2024", true},
                      MatchCase{"NoNamedGroupsMeansLiteralK", "\\k<a>", false, "k<a>", true},
                      MatchCase{"RepeatedLookahead", "(?=a)*b", false, "b", true}));

// Look-behind: any length in JavaScript; here a leading repeat shrinks and
// choices spread into fixed-length branches.
INSTANTIATE_TEST_SUITE_P(
    Lookbehind, Matching,
    ::testing::Values(MatchCase{"LeadingPlus", "(?<=a+)b", false, "xab", true},
                      MatchCase{"LeadingStar", "(?<=\\s*)x", false, "x", true},
                      MatchCase{"TooShort", "(?<=\\d{3})x", false, "12x", false},
                      MatchCase{"BranchesOfDifferentLength", "(?<=ab|c)d", false, "abd", true},
                      MatchCase{"InnerChoice", "(?<=a(?:b|cd))e", false, "acde", true},
                      MatchCase{"Negative", "(?<!a)b", false, "ab", false},
                      MatchCase{"CaptureUsedAfter", "(?<=(\\w))\\1", false, "abba", true},
                      MatchCase{"CaptureUsedAfterNoPair", "(?<=(\\w))\\1", false, "abc", false}));

struct ErrorCase {
  const char* pattern;
  const char* message;
};

TEST(RegexErrors, InvalidPatternsGetJavaScriptMessages) {
  const ErrorCase cases[] = {
      {"(", "Unterminated group"},
      {")", "Unmatched ')'"},
      {"a**", "Nothing to repeat"},
      {"{1}", "Nothing to repeat"},
      {"^*", "Nothing to repeat"},
      {"a{2,1}", "numbers out of order in {} quantifier"},
      {"[b-a]", "Range out of order in character class"},
      {"[a", "Unterminated character class"},
      {"a\\", "\\ at end of pattern"},
      {"(?<a>x)(?<a>y)", "Duplicate capture group name"},
      {"(?<a>x)\\k", "Invalid named reference"},
      {"(?<a>x)\\k<b>", "Invalid named capture referenced"},
      {"(?<1>x)", "Invalid capture group name"},
      {"(?i:a)", "Invalid group"},
      {"(?<=a)*", "Invalid quantifier"},
      {"(?<a>.)[\\k]", "Invalid escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    try {
      Regex::compile(c.pattern, false);
      ADD_FAILURE() << "accepted";
    } catch (const RegexUnsupported& e) {
      ADD_FAILURE() << "refused as unsupported: " << e.what();
    } catch (const RegexError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid regular expression: /" + std::string(c.pattern) + "/: " + c.message);
    }
  }
}

TEST(RegexErrors, MessageShowsTheFlag) {
  try {
    Regex::compile("(", true);
    FAIL() << "accepted";
  } catch (const RegexError& e) {
    EXPECT_STREQ(e.what(), "Invalid regular expression: /(/i: Unterminated group");
  }
}

TEST(RegexErrors, PatternsBeyondPcre2AreUnsupportedNotWrong) {
  const ErrorCase cases[] = {
      {"(?<=x\\d+)y", "unbounded repetition"},
      {"(?<=\\1(a))b", "right to left"},
      {"(?<=(a|b))\\1", "contains a choice"},
      {"(a*){2,3}\\1", "can match empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    try {
      Regex::compile(c.pattern, false);
      ADD_FAILURE() << "accepted";
    } catch (const RegexUnsupported& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("Unsupported regular expression: /", 0), 0u) << e.what();
    }
  }
}

TEST(RegexLimits, DeepNestingIsRefusedNotRecursedInto) {
  std::string deep = std::string(100000, '(') + std::string(100000, ')');
  EXPECT_THROW(Regex::compile(deep, false), RegexUnsupported);
  std::string fine = std::string(150, '(') + "a" + std::string(150, ')') + "\\1";
  Scratch scratch;
  EXPECT_TRUE(Regex::compile(fine, false).search("aa", scratch));
}

// Run to the end, these would take longer than any test time-out.
TEST(RegexLimits, CatastrophicBacktrackingIsTooExpensive) {
  Scratch scratch;
  // Unanchored, the outer repeat leads and shrinks to one pass: no blow-up.
  EXPECT_FALSE(Regex::compile("(a+)+$", false).search(std::string(10000, 'a') + "b", scratch));
  Regex re = Regex::compile("^(a+)+$", false);
  // Both the ASCII path and the UTF-16 path.
  for (const std::string& line : {std::string(10000, 'a') + "b", std::string(10000, 'a') + "é"})
    EXPECT_THROW(re.search(line, scratch), RegexTooExpensive);
  // The scratch stays usable after the failure.
  EXPECT_TRUE(re.search("aaa", scratch));
}

// PCRE2 counts steps afresh at each start position, so a long line of near
// misses could cost its length times the limit (here, many seconds).
TEST(RegexLimits, QuadraticWorkOnALongLineIsTooExpensive) {
  Scratch scratch;
  Regex re = Regex::compile(";(?:[^;]*;)*zzz", false);
  std::string line;
  for (int i = 0; i < 60000; ++i) line += "ab;";
  for (const std::string& subject : {line + "z", line + "é z"}) EXPECT_THROW(re.search(subject, scratch), RegexTooExpensive);
  // One long pass that succeeds is not too expensive.
  EXPECT_TRUE(Regex::compile("^(?:[^;]*;)*zzz$", false).search(line + "zzz", scratch));
}

// Only whether a line matches counts, so an open repeat at either end of the
// expression is dropped; kept, these would run into the limits.
TEST(RegexLimits, RepeatsAtTheEdgesCostNothingOnLongLines) {
  Scratch scratch;
  std::string pairs, words;
  for (int i = 0; i < 20000; ++i) {
    pairs += "ab";
    words += "ab ";
  }
  EXPECT_FALSE(Regex::compile("(?:ab)*abc", false).search(pairs + "xc", scratch));
  EXPECT_FALSE(Regex::compile("(?:\\w+ )*foo.*", true).search(words + "fo", scratch));
  EXPECT_TRUE(Regex::compile("(?:\\w+ )*foo.*", true).search(words + "FOO", scratch));
}

TEST(RegexLimits, CountsAboveThePcre2LimitStillCount) {
  Scratch scratch;
  Regex exact = Regex::compile("^a{70000}$", false);
  EXPECT_TRUE(exact.search(std::string(70000, 'a'), scratch));
  EXPECT_FALSE(exact.search(std::string(69999, 'a'), scratch));
  EXPECT_FALSE(exact.search(std::string(70001, 'a'), scratch));
}

TEST(RegexLimits, HugeBoundsHoldUpToTheLineLengthTheyCover) {
  Scratch scratch;
  Regex re = Regex::compile("^a{0,1100000}$", false);
  EXPECT_TRUE(re.search(std::string(1100000, 'a'), scratch));
  EXPECT_THROW(re.search(std::string(1100001, 'a'), scratch), RegexTooExpensive);
  // No line is long enough to hold a billion repetitions.
  Regex huge = Regex::compile("a{1000000000}", false);
  EXPECT_FALSE(huge.search(std::string(1000, 'a'), scratch));
}

// The needles as text: a place of one byte as itself, of several as
// [bytes] in byte order, bytes above 0x7E in hex; needles joined by "|".
std::string needlesText(const Regex& re) {
  std::string out;
  auto put = [&](unsigned char b) {
    if (b > 0x7E) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += static_cast<char>(b);
    }
  };
  for (const auto& needle : re.prefilter()) {
    if (!out.empty()) out += '|';
    for (std::string place : needle) {
      std::sort(place.begin(), place.end(),
                [](char a, char b) { return static_cast<unsigned char>(a) < static_cast<unsigned char>(b); });
      if (place.size() > 1) out += '[';
      for (unsigned char b : place) put(b);
      if (place.size() > 1) out += ']';
    }
  }
  return out;
}

TEST(RegexPrefilter, NeedlesEveryMatchHolds) {
  struct Case {
    const char* pattern;
    bool icase;
    std::string needles;
  } cases[] = {
      {"hello", false, "hello"},
      {"^abc$", false, "abc"},
      {"\\bword\\b", false, "word"},
      {"abc+defgh", false, "cdefgh"},
      {"a{3}", false, "aaa"},
      {"x{2}a{1000}b", false, "xx" + std::string(256, 'a')},  // never "xx", 256 a, "b"
      {"(?:abc)", false, "abc"},
      {"(a)\\1", false, "a"},
      {"café", false, "caf\\xC3\\xA9"},
      {"😀", false, "\\xF0\\x9F\\x98\\x80"},
      {"a|b", false, "a|b"},
      {"EPOLLEXCLUSIVE|MAP_HUGETLB|SO_REUSEPORT", false, "EPOLLEXCLUSIVE|MAP_HUGETLB|SO_REUSEPORT"},
      {"(?:foo|bar)+", false, "foo|bar"},
      {"a|.*", false, ""},  // a branch that holds nothing: no prefilter
      {"\\ud83d", false, ""},
      {"\\ufffd", false, ""},  // may stand for malformed bytes
      {"[^a]", false, ""},
      {"Hello", true, "[Hh][Ee][Ll][Ll][Oo]"},
      {"a|B", true, "[Aa]|[Bb]"},
      {"k", true, "[Kk]"},  // the Kelvin sign is its own canonical form
      {"123-456", true, "123-456"},
      {"x-é", true, "[Xx]-\\xC3[\\x89\\xA9]"},
      {"σ", true, "[\\xCE\\xCF][\\x82\\x83\\xA3]"},  // Σ σ ς
      {"µ", true, "[\\xC2\\xCE][\\x9C\\xB5\\xBC]"},   // µ μ Μ
      {"ǅ", true, "\\xC7[\\x84\\x85\\x86]"},
      {"aȺb", true, "[Bb]"},  // Ⱥ and ⱥ differ in UTF-8 length: two pieces, the rarer kept
      {"[0-3]x", false, "[0123]x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const Regex re = Regex::compile(c.pattern, c.icase);
    EXPECT_EQ(needlesText(re), c.needles);
    const bool exact = re.prefilter().size() == 1 &&
                       std::all_of(re.prefilter()[0].begin(), re.prefilter()[0].end(),
                                   [](const std::string& place) { return place.size() == 1; });
    std::string joined;
    if (exact)
      for (const auto& place : re.prefilter()[0]) joined += place;
    EXPECT_EQ(re.requiredLiteral(), joined);
  }
}

TEST(RegexPrefilter, SearcherFindsEveryNeedleAtEveryOffset) {
  // Offsets on both sides of the 16- and 32-byte blocks and the tail.
  const LiteralSearcher searcher(Regex::compile("sigaltstack|EPOLL[0-9]|\u00e9t\u00e9", true).prefilter());
  ASSERT_TRUE(searcher.usable());
  for (std::string word : {"SigAltStack", "epoll7", "\u00c9T\u00c9"}) {
    for (std::size_t at = 0; at < 80; ++at) {
      std::string text = std::string(at, 'x') + word + std::string(at % 7, 'y');
      SCOPED_TRACE(word + " at " + std::to_string(at));
      EXPECT_EQ(searcher.find(text, 0), at);
      EXPECT_EQ(searcher.find(text, at + 1), std::string_view::npos);
      text[at + 1] = '#';  // a near miss is no hit
      EXPECT_EQ(searcher.find(text, 0), std::string_view::npos);
    }
  }
}

TEST(RegexScratch, OneScratchServesSeveralExpressionsAndBothPaths) {
  Regex word = Regex::compile("\\bcat\\b", true);
  Regex accent = Regex::compile("(é)\\1", true);
  Scratch scratch;
  EXPECT_TRUE(word.search("the CAT sat", scratch));
  EXPECT_TRUE(accent.search("xÉé", scratch));
  EXPECT_FALSE(word.search("concatenate", scratch));
  EXPECT_TRUE(word.search("le Cat é", scratch));
  EXPECT_FALSE(accent.search("éa", scratch));

  Scratch moved = std::move(scratch);
  EXPECT_TRUE(word.search("cat", moved));
  EXPECT_TRUE(word.search("cat", scratch));  // a moved-from scratch starts afresh
}

TEST(RegexScratch, MalformedBytesReadAsReplacementCharacters) {
  Scratch scratch;
  EXPECT_TRUE(Regex::compile("^\\ufffd$", false).search("\xFF", scratch));
  EXPECT_TRUE(Regex::compile("^a\\ufffdb$", false).search("a\xE2\x82" "b", scratch));
}

TEST(RegexThreads, ConcurrentSearchesWithOwnScratch) {
  const Regex re = Regex::compile("^(\\w+) (é|e)\\1$", true);
  std::vector<std::thread> threads;
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Scratch scratch;
      for (int i = 0; i < 2000; ++i) {
        hits[t] += re.search("abc ÉABC", scratch) ? 1 : 0;
        hits[t] += re.search("abc eabd", scratch) ? 1 : 0;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 2000);
}

}  // namespace
}  // namespace brisk::regex
