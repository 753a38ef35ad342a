// The piecewise UTF-8 decoder and the UTF-16 ordering.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace brisk::text {
namespace {

using namespace std::literals;
using CodePoints = std::vector<char32_t>;

CodePoints feedPieces(const std::vector<std::string_view>& pieces) {
  Utf8Decoder d;
  CodePoints out;
  auto emit = [&](char32_t c) { out.push_back(c); };
  for (auto p : pieces) d.feed(p, emit);
  d.finish(emit);
  return out;
}

CodePoints codePointsOf(std::string_view wellFormed) {
  return feedPieces({wellFormed});
}

// Byte strings whose decoding depends on state carried from byte to byte:
// lead bytes with narrowed second-byte ranges, truncations, bad continuations.
const std::string_view kCorpus[] = {
    "plain"sv,
    "caf\xC3\xA9"sv,
    "\xE2\x82\xAC\xF0\x9F\x98\x80"sv,
    "\xF4\x8F\xBF\xBF\xF0\x90\x80\x80"sv,
    "\xE0\x80\xAF" "a"sv,      // overlong: E0 narrows the second byte to A0..BF
    "\xE0\xA0\x80"sv,          // the lowest valid E0 sequence
    "\xED\xA0\x80" "b"sv,      // surrogate: ED narrows it to 80..9F
    "\xED\x9F\xBF"sv,
    "\xF0\x8F\xBF\xBF"sv,      // overlong four-byte
    "\xF4\x90\x80\x80"sv,      // above U+10FFFF
    "\xF0\x9F\x98" "x"sv,      // truncated, then ASCII
    "\xF0\x9F\xC3\xA9"sv,      // truncated, then a new lead
    "\xC2"sv,                  // truncated at the end
    "\xE2\x82"sv,
    "\x80\xBF\xC0\xC1\xF5\xFF"sv,
    "\xEF\xBB\xBF" "bom"sv,
    "a\0b"sv,
};

TEST(Utf8Decoder, AnySplitDecodesLikeTheWhole) {
  for (auto bytes : kCorpus) {
    const CodePoints whole = codePointsOf(bytes);
    // The reference: the one-shot decoder, re-encoded per code point.
    std::string encoded;
    for (char32_t c : whole) appendUtf8(encoded, c);
    EXPECT_EQ(encoded, decodeUtf8(bytes));

    for (std::size_t cut = 0; cut <= bytes.size(); ++cut)
      EXPECT_EQ(feedPieces({bytes.substr(0, cut), bytes.substr(cut)}), whole) << "cut at " << cut;
    std::vector<std::string_view> single;
    for (std::size_t i = 0; i < bytes.size(); ++i) single.push_back(bytes.substr(i, 1));
    EXPECT_EQ(feedPieces(single), whole) << "byte by byte";
  }
}

TEST(Utf8Decoder, SplitCharacterArrivesOnceWhenComplete) {
  Utf8Decoder d;
  CodePoints out;
  auto emit = [&](char32_t c) { out.push_back(c); };
  d.feed("\xE2", emit);
  d.feed("", emit);
  d.feed("\x82", emit);
  EXPECT_TRUE(out.empty());
  d.feed("\xAC" "!", emit);
  EXPECT_EQ(out, (CodePoints{0x20AC, '!'}));
}

TEST(Utf8Decoder, BadContinuationInTheNextPieceStartsAFreshCharacter) {
  EXPECT_EQ(feedPieces({"\xE2\x82", "x"}), (CodePoints{0xFFFD, 'x'}));
  EXPECT_EQ(feedPieces({"\xF0", "\xC3\xA9"}), (CodePoints{0xFFFD, 0xE9}));
  EXPECT_EQ(feedPieces({"\xE0", "\x9F\xBF"}), (CodePoints{0xFFFD, 0xFFFD, 0xFFFD}));
}

TEST(Utf8Decoder, FinishEndsAnUnfinishedCharacterAndResets) {
  Utf8Decoder d;
  CodePoints out;
  auto emit = [&](char32_t c) { out.push_back(c); };
  d.feed("\xF0\x9F\x98", emit);
  d.finish(emit);
  EXPECT_EQ(out, (CodePoints{0xFFFD}));
  // Nothing of the abandoned sequence may leak into the next input.
  d.feed("\x80" "a", emit);
  d.finish(emit);
  EXPECT_EQ(out, (CodePoints{0xFFFD, 0xFFFD, 'a'}));
  d.finish(emit);
  EXPECT_EQ(out.size(), 3u) << "a second finish adds nothing";
}

struct LessCase {
  const char* name;
  std::string_view a, b;
  bool less;
};

void PrintTo(const LessCase& c, std::ostream* os) { *os << c.name; }

class Utf16Less : public ::testing::TestWithParam<LessCase> {};

TEST_P(Utf16Less, OrdersLikeJavaScript) {
  const auto& c = GetParam();
  EXPECT_EQ(utf16Less(c.a, c.b), c.less);
  // A strict order: never both ways.
  if (c.less) {
    EXPECT_FALSE(utf16Less(c.b, c.a));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf16Less,
    ::testing::Values(
        LessCase{"EmptyBeforeAnything", "", "a", true},
        LessCase{"NothingBeforeEmpty", "a", "", false},
        LessCase{"EqualIsNotLess", "same", "same", false},
        LessCase{"EqualEmpty", "", "", false},
        LessCase{"PrefixFirst", "ab", "abc", true},
        LessCase{"UpperBeforeLower", "Z", "a", true},
        LessCase{"AsciiBeforeLatin1", "z", "\xC3\xA9", true},
        // Supplementary characters are surrogate pairs D800..DBFF + DC00..DFFF,
        // so they sort below E000..FFFF although their code points are higher.
        LessCase{"AstralBeforeHalfwidth", "\xF0\x9F\x98\x80", "\xEF\xBD\xA1", true},
        LessCase{"HalfwidthAfterAstral", "\xEF\xBD\xA1", "\xF0\x9F\x98\x80", false},
        LessCase{"LowestAstralBeforePrivateUse", "\xF0\x90\x80\x80", "\xEE\x80\x80", true},
        LessCase{"HighestAstralBeforeFFFD", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD", true},
        LessCase{"D7FFBeforeAstral", "\xED\x9F\xBF", "\xF0\x90\x80\x80", true},
        LessCase{"SameHighSurrogate", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", true},
        LessCase{"SameHighSurrogateReversed", "\xF0\x9F\x9F\xBF", "\xF0\x9F\x98\x80", false},
        LessCase{"DifferentHighSurrogate", "\xF0\x9F\x9F\xBF", "\xF0\xA0\x80\x80", true},
        LessCase{"DecidedAfterAnAstralCharacter", "\xF0\x9F\x98\x80" "a", "\xF0\x9F\x98\x80" "b", true},
        LessCase{"AstralVersusPrefixOfIt", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" "a", true},
        LessCase{"ByteOrderWouldDisagree", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brisk::text
