#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace brisk::text {
namespace {

using namespace std::literals;

// U+FFFD as UTF-8, repeated.
std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
  return out;
}

struct DecodeCase {
  const char* name;
  std::string_view bytes;
  std::string expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeUtf8 : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8, ReplacesLikeTextDecoder) {
  const auto& c = GetParam();
  EXPECT_EQ(decodeUtf8(c.bytes), c.expected);
}

TEST_P(DecodeUtf8, OutputIsAlwaysWellFormed) {
  EXPECT_TRUE(isValidUtf8(decodeUtf8(GetParam().bytes)));
}

// Adjacent literals keep a hex escape from swallowing a following letter.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeUtf8,
    ::testing::Values(
        DecodeCase{"Empty", ""sv, ""},
        DecodeCase{"Ascii", "plain text"sv, "plain text"},
        DecodeCase{"EmbeddedNul", "a\0b"sv, std::string("a\0b", 3)},
        DecodeCase{"TwoByte", "caf\xC3\xA9"sv, "caf\xC3\xA9"},
        DecodeCase{"FourByte", "\xF0\x9F\x98\x80"sv, "\xF0\x9F\x98\x80"},
        DecodeCase{"HighestScalar", "\xF4\x8F\xBF\xBF"sv, "\xF4\x8F\xBF\xBF"},
        DecodeCase{"LastBeforeSurrogates", "\xED\x9F\xBF"sv, "\xED\x9F\xBF"},
        DecodeCase{"RealReplacementKept", "\xEF\xBF\xBD"sv, fffd(1)},
        DecodeCase{"BomKept", "\xEF\xBB\xBF" "abc"sv, "\xEF\xBB\xBF" "abc"},
        DecodeCase{"BomKeptWhenRepairing", "\xEF\xBB\xBF\xFF"sv, "\xEF\xBB\xBF" + fffd(1)},
        DecodeCase{"Overlong2", "\xC0\xAF"sv, fffd(2)},
        DecodeCase{"Overlong3", "\xE0\x80\xAF"sv, fffd(3)},
        DecodeCase{"Overlong4", "\xF0\x80\x80\x80"sv, fffd(4)},
        DecodeCase{"Truncated3AtEnd", "\xE2\x82"sv, fffd(1)},
        DecodeCase{"Truncated4AtEnd", "\xF0\x9F\x98"sv, fffd(1)},
        DecodeCase{"TruncatedThenAscii", "\xE2\x82" "x"sv, fffd(1) + "x"},
        DecodeCase{"TruncatedThenLead", "\xF0\x9F\xC3\xA9"sv, fffd(1) + "\xC3\xA9"},
        DecodeCase{"LeadThenNul", "\xC2\0"sv, fffd(1) + std::string("\0", 1)},
        DecodeCase{"Surrogate", "\xED\xA0\x80"sv, fffd(3)},
        DecodeCase{"AboveMax", "\xF4\x90\x80\x80"sv, fffd(4)},
        DecodeCase{"LoneContinuation", "a\x80" "b"sv, "a" + fffd(1) + "b"},
        DecodeCase{"InvalidLeads", "\xF5\xFE\xFF"sv, fffd(3)},
        DecodeCase{"InvalidAfterAscii", "abc\xFF"sv, "abc" + fffd(1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IsValidUtf8, TellsWellFormedFromBroken) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("ascii only"));
  EXPECT_TRUE(isValidUtf8("x\xEF\xBF\xBDy"));  // a genuine U+FFFD is not an error
  EXPECT_FALSE(isValidUtf8("x\xEF\xBF"));       // the same bytes cut short are
  EXPECT_FALSE(isValidUtf8("long ascii prefix \xC0\xAF"));
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));
}

TEST(Utf16Length, CountsCodeUnits) {
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("\xC3\xA9"), 1u);                 // é
  EXPECT_EQ(utf16Length("\xE2\x82\xAC"), 1u);             // €
  EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2u);         // 😀: a surrogate pair
  EXPECT_EQ(utf16Length("a\xF0\x9F\x98\x80" "b"), 4u);
}

struct PrefixCase {
  std::string_view text;
  std::size_t units;
  std::string_view expected;
};

TEST(Utf16Prefix, NeverSplitsASurrogatePair) {
  const std::string_view s = "a\xF0\x9F\x98\x80" "b";  // a 😀 b = 1 + 2 + 1 units
  const PrefixCase cases[] = {
      {s, 0, ""},
      {s, 1, "a"},
      {s, 2, "a"},  // only half of 😀 would fit: it is dropped whole
      {s, 3, "a\xF0\x9F\x98\x80"},
      {s, 4, s},
      {s, 100, s},
      {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC"},  // € is one unit, not three
      {"", 5, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16Prefix(c.text, c.units), c.expected) << "units=" << c.units;
  }
}

TEST(Utf16Suffix, NeverSplitsASurrogatePair) {
  const std::string_view s = "a\xF0\x9F\x98\x80" "b";
  const PrefixCase cases[] = {
      {s, 0, ""},
      {s, 1, "b"},
      {s, 2, "b"},  // half of 😀 would fit: dropped whole
      {s, 3, "\xF0\x9F\x98\x80" "b"},
      {s, 4, s},
      {s, 100, s},
      {"\xE2\x82\xAC\xC3\xA9", 1, "\xC3\xA9"},
      {"", 5, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16Suffix(c.text, c.units), c.expected) << "units=" << c.units;
  }
}

struct TrimCase {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, UsesTheWhiteSpaceSet) { EXPECT_EQ(trim(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, Trim,
    ::testing::Values(TrimCase{"Empty", "", ""},
                      TrimCase{"OnlySpace", " \t\r\n\v\f ", ""},
                      TrimCase{"AsciiSpace", " \t x y \r\n", "x y"},
                      TrimCase{"NoBreakSpace", "\xC2\xA0x\xC2\xA0", "x"},
                      TrimCase{"IdeographicSpace", "\xE3\x80\x80x\xE3\x80\x80", "x"},
                      TrimCase{"ByteOrderMark", "\xEF\xBB\xBFx\xEF\xBB\xBF", "x"},
                      TrimCase{"LineAndParagraphSeparators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
                      TrimCase{"EnQuadToHairSpace", "\xE2\x80\x80\xE2\x80\x8Ax", "x"},
                      TrimCase{"OghamSpace", "\xE1\x9A\x80x", "x"},
                      TrimCase{"ZeroWidthSpaceKept", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
                      TrimCase{"NextLineKept", "\xC2\x85x\xC2\x85", "\xC2\x85x\xC2\x85"},
                      // U+3001 shares its first two bytes with U+3000.
                      TrimCase{"IdeographicCommaKept", "x\xE3\x80\x81", "x\xE3\x80\x81"},
                      TrimCase{"EmojiAtEdgesKept", "\xF0\x9F\x98\x80 \xF0\x9F\x98\x80",
                               "\xF0\x9F\x98\x80 \xF0\x9F\x98\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrimOneSide, LeavesTheOtherSide) {
  EXPECT_EQ(trimStart("\xC2\xA0 a \xC2\xA0"), "a \xC2\xA0");
  EXPECT_EQ(trimEnd("\xC2\xA0 a \xC2\xA0"), "\xC2\xA0 a");
}

struct SplitCase {
  const char* name;
  std::string_view text;
  std::vector<std::string_view> lines;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitLines : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitLines, BreaksAtLineFeeds) { EXPECT_EQ(splitLines(GetParam().text), GetParam().lines); }

INSTANTIATE_TEST_SUITE_P(
    Table, SplitLines,
    ::testing::Values(SplitCase{"Empty", "", {""}},
                      SplitCase{"OneLine", "abc", {"abc"}},
                      SplitCase{"Lf", "a\nb", {"a", "b"}},
                      SplitCase{"CrLf", "a\r\nb", {"a", "b"}},
                      SplitCase{"LoneCrIsNoBreak", "a\rb", {"a\rb"}},
                      SplitCase{"TrailingNewline", "a\n", {"a", ""}},
                      SplitCase{"TrailingCrLf", "a\r\n", {"a", ""}},
                      SplitCase{"OnlyNewline", "\n", {"", ""}},
                      SplitCase{"BlankLineBetween", "a\r\n\r\nb", {"a", "", "b"}},
                      SplitCase{"OnlyTheLastCrBelongsToTheBreak", "a\r\r\nb", {"a\r", "b"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brisk::text
