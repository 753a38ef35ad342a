#include "tools/shell.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace brisk::tools {
namespace {

using namespace std::literals;

constexpr std::size_t kMax = 60000;
const std::string kEmDash = "\xE2\x80\x94";

std::string notice(std::size_t omitted) {
  return "\n\n... [output truncated, " + std::to_string(omitted) + " characters omitted]";
}

// The server sizes each capture a little above the output limit.
StreamCapture captured(std::string_view bytes, std::size_t cap = kMax + 2) {
  StreamCapture c(cap);
  c.feed(bytes);
  c.finish();
  return c;
}

struct AssembleCase {
  const char* name;
  std::string_view out, err;
  std::optional<long> timedOutMs;
  std::optional<int> exitCode;
  std::string expected;
};

void PrintTo(const AssembleCase& c, std::ostream* os) { *os << c.name; }

class Assemble : public ::testing::TestWithParam<AssembleCase> {};

TEST_P(Assemble, JoinsThePartsWithBlankLines) {
  const auto& c = GetParam();
  EXPECT_EQ(assembleShellText(captured(c.out), captured(c.err), c.timedOutMs, c.exitCode, kMax), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Assemble,
    ::testing::Values(
        AssembleCase{"OutputAndCode", "hi\n", "", std::nullopt, 0, "hi\n\n[exit code: 0]"},
        AssembleCase{"NothingPrinted", "", "", std::nullopt, 3, "[exit code: 3]"},
        AssembleCase{"ErrorOutputOnly", "", "err\n", std::nullopt, 0, "[stderr]\nerr\n\n[exit code: 0]"},
        AssembleCase{"Both", "out\n", "err\n", std::nullopt, 1, "out\n\n[stderr]\nerr\n\n[exit code: 1]"},
        AssembleCase{"WhiteSpaceOnlyLeftOut", " \t\r\n\xC2\xA0\xE3\x80\x80\n", "\n\n", std::nullopt, 0,
                     "[exit code: 0]"},
        AssembleCase{"LeadingSpaceKept", "  indented\n\n", "", std::nullopt, 0, "  indented\n\n[exit code: 0]"},
        AssembleCase{"InnerBlankLinesKept", "a\n\n\nb\n", "", std::nullopt, 0, "a\n\n\nb\n\n[exit code: 0]"},
        // Trailing white space is the full set, not just ASCII; other
        // invisible characters stay.
        AssembleCase{"TrailingUnicodeSpaceRemoved", "x\xE2\x80\xA8\xC2\xA0\xEF\xBB\xBF", "", std::nullopt, 0,
                     "x\n\n[exit code: 0]"},
        AssembleCase{"TrailingZeroWidthSpaceKept", "x\xE2\x80\x8B", "", std::nullopt, 0,
                     "x\xE2\x80\x8B\n\n[exit code: 0]"},
        AssembleCase{"InvalidBytesReplaced", "a\xFF" "b\xE2\x82", "", std::nullopt, 0,
                     "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\n\n[exit code: 0]"},
        AssembleCase{"KilledBySignal", "", "", std::nullopt, std::nullopt, "[exit code: null]"},
        AssembleCase{"TimedOut", "", "", 1000, std::nullopt,
                     "[timed out after 1000ms " + kEmDash + " process killed]\n\n[exit code: null]"},
        AssembleCase{"TimedOutWithOutput", "partial\n", "warn\n", 2500, std::nullopt,
                     "partial\n\n[stderr]\nwarn\n\n[timed out after 2500ms " + kEmDash +
                         " process killed]\n\n[exit code: null]"},
        // A shell that ignored the signal may still have exited normally.
        AssembleCase{"TimedOutYetExited", "", "", 1000, 0,
                     "[timed out after 1000ms " + kEmDash + " process killed]\n\n[exit code: 0]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AssembleClamp, TheEmDashCountsAsOneUnit) {
  // "[timed out after 1000ms — process killed]" is 41 units, then 2 + 17.
  const std::string whole = "[timed out after 1000ms " + kEmDash + " process killed]\n\n[exit code: null]";
  auto none = captured("");
  EXPECT_EQ(assembleShellText(none, none, 1000, std::nullopt, 60), whole);
  EXPECT_EQ(assembleShellText(none, none, 1000, std::nullopt, 59), whole.substr(0, whole.size() - 1) + notice(1));
}

TEST(AssembleClamp, CutInsideTheErrorOutput) {
  // "ab" + "\n\n" + "[stderr]\n" + "xyz" + "\n\n" + "[exit code: 0]" = 2+2+9+3+2+14 = 32 units.
  auto out = captured("ab"), err = captured("xyz");
  EXPECT_EQ(assembleShellText(out, err, std::nullopt, 0, 15), "ab\n\n[stderr]\nxy" + notice(17));
}

// Megabytes through a small capture: only a prefix is held, yet the count
// of what was left out is exact.
struct BigCase {
  const char* name;
  std::string unit;         // repeated...
  std::size_t repeats;      // ...this many times
  std::size_t unitLength;   // UTF-16 length of one repetition
  std::string tail;         // then this, which may be trailing white space
  std::size_t tailLength;   // its UTF-16 length once trailing white space is gone
  std::size_t chunk;        // feed size in bytes, chosen to split characters
};

void PrintTo(const BigCase& c, std::ostream* os) { *os << c.name; }

class BigOutput : public ::testing::TestWithParam<BigCase> {};

TEST_P(BigOutput, OmittedCountIsExact) {
  const auto& c = GetParam();
  std::string all;
  for (std::size_t i = 0; i < c.repeats; ++i) all += c.unit;
  all += c.tail;
  constexpr std::size_t kLimit = 10;
  StreamCapture out(kLimit + 2), err(kLimit + 2);
  for (std::size_t i = 0; i < all.size(); i += c.chunk) out.feed(std::string_view(all).substr(i, c.chunk));
  out.finish();
  err.finish();

  const std::size_t outLength = c.repeats * c.unitLength + c.tailLength;
  EXPECT_EQ(out.trimmedLength(), outLength);
  EXPECT_LT(out.trimmedPrefix().size(), 64u) << "the capture must not hold the whole stream";

  std::string text = assembleShellText(out, err, std::nullopt, 0, kLimit);
  const std::size_t total = outLength + 2 + 14;  // + "\n\n[exit code: 0]"
  std::string expectedHead(text::utf16Prefix(all, kLimit));
  EXPECT_EQ(text, expectedHead + notice(total - kLimit));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BigOutput,
    ::testing::Values(BigCase{"Ascii", "x", 5'000'000, 1, "", 0, 65536},
                      BigCase{"TwoByte", "\xC3\xA9", 1'500'000, 1, "", 0, 4097},
                      BigCase{"Astral", "\xF0\x9F\x98\x80", 1'000'000, 2, "", 0, 4099},
                      BigCase{"TrailingWhiteSpaceNotCounted", "ab", 1'000'000, 2, std::string(1'000'000, ' ') + "\n",
                              0, 8191},
                      // A long white-space run followed by text is content.
                      BigCase{"InnerWhiteSpaceCounted", "a ", 1'000'000, 2, "\xE3\x80\x80z\xE3\x80\x80", 2, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BigErrorOutput, CountedBehindShortOutput) {
  StreamCapture out(12), err(12);
  out.feed("ok\n");
  out.finish();
  std::string chunk(1 << 16, 'e');
  for (int i = 0; i < 40; ++i) err.feed(chunk);
  err.finish();
  // "ok" + "\n\n" + "[stderr]\n" + 40*65536 + "\n\n" + "[exit code: 2]"
  const std::size_t total = 2 + 2 + 9 + 40 * 65536 + 2 + 14;
  EXPECT_EQ(assembleShellText(out, err, std::nullopt, 2, 10), "ok\n\n[stder" + notice(total - 10));
}

TEST(StreamCapture, WhiteSpaceOnlyStreamHasNoContent) {
  StreamCapture c(4);
  for (int i = 0; i < 1000; ++i) c.feed(" \n\t\xE2\x80\x89");
  c.finish();
  EXPECT_FALSE(c.hasContent());
  EXPECT_EQ(c.trimmedLength(), 0u);
  EXPECT_EQ(c.trimmedPrefix(), "");
}

TEST(StreamCapture, TrailingWhiteSpaceSplitAcrossFeeds) {
  // U+3000 split over two feeds still ends the content.
  StreamCapture c(100);
  c.feed("word\xE3");
  c.feed("\x80");
  c.feed("\x80");
  c.finish();
  EXPECT_EQ(c.trimmedPrefix(), "word");
  EXPECT_EQ(c.trimmedLength(), 4u);
}

}  // namespace
}  // namespace brisk::tools
