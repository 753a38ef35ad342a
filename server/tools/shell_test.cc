#include "tools/shell.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace brisk::tools {
namespace {

using namespace std::literals;
using runs::StreamCapture;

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

std::string repeated(std::string_view unit, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}
const std::string kDigits = repeated("0123456789", 10);   // 100 units
const std::string kLetters = repeated("abcdefghij", 10);  // 100 units
const std::string kSmile = "\xF0\x9F\x98\x80";            // two units

// Over the cap: the beginning and end of the output, the end of the error
// output and both status lines survive, with one notice that counts what
// was left out.
struct CutCase {
  const char* name;
  std::string out, err;
  std::optional<long> timedOutMs;
  std::optional<int> exitCode;
  std::size_t max;
  std::string expected;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class Cut : public ::testing::TestWithParam<CutCase> {};

TEST_P(Cut, KeepsTheEndsAndTheStatusLines) {
  const auto& c = GetParam();
  EXPECT_EQ(assembleShellText(captured(c.out, c.max + 2), captured(c.err, c.max + 2), c.timedOutMs, c.exitCode, c.max),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Cut,
    ::testing::Values(
        // 100 + "\n\n" + 14 = 116 units: exactly at the cap nothing changes.
        CutCase{"AtTheCapUnchanged", kDigits, "", std::nullopt, 0, 116, kDigits + "\n\n[exit code: 0]"},
        // One unit over: 99 for the output, 33 from its start, 66 from its end.
        CutCase{"OneUnitOver", kDigits, "", std::nullopt, 0, 115,
                kDigits.substr(0, 33) + "\n\n... [output truncated, 1 characters omitted]\n\n" + kDigits.substr(34) +
                    "\n\n[exit code: 0]"},
        CutCase{"LongOutput", kDigits, "", std::nullopt, 0, 40,
                "01234567\n\n... [output truncated, 76 characters omitted]\n\n4567890123456789\n\n[exit code: 0]"},
        // A short error output is kept whole behind a long output.
        CutCase{"LongOutputShortError", kDigits, "fatal: link failed\n", std::nullopt, 2, 67,
                "0123456\n\n... [output truncated, 78 characters omitted]\n\n567890123456789\n\n"
                "[stderr]\nfatal: link failed\n\n[exit code: 2]"},
        CutCase{"LongErrorOutput", "", kLetters, std::nullopt, 2, 40,
                "[stderr]\n... [output truncated, 85 characters omitted]\n\nfghijabcdefghij\n\n[exit code: 2]"},
        // Short output, long error output: the notice sits where the error output was cut.
        CutCase{"ShortOutputLongError", "ok\n", kLetters, std::nullopt, 1, 45,
                "ok\n\n[stderr]\n... [output truncated, 84 characters omitted]\n\nefghijabcdefghij\n\n[exit code: 1]"},
        CutCase{"BothLong", kDigits, kLetters, std::nullopt, 1, 57,
                "01234\n\n... [output truncated, 170 characters omitted]\n\n0123456789\n\n"
                "[stderr]\nfghijabcdefghij\n\n[exit code: 1]"},
        CutCase{"TimeOutLineKept", kDigits, "", 2000, std::nullopt, 74,
                "0123\n\n... [output truncated, 88 characters omitted]\n\n23456789\n\n"
                "[timed out after 2000ms " + kEmDash + " process killed]\n\n[exit code: null]"},
        // Three units for the start and seven for the end: half a character
        // is never kept, and the dropped halves count as omitted.
        CutCase{"SurrogatePairsAtTheCuts", repeated(kSmile, 50), "", std::nullopt, 0, 26,
                kSmile + "\n\n... [output truncated, 92 characters omitted]\n\n" + repeated(kSmile, 3) +
                    "\n\n[exit code: 0]"},
        // A cap smaller than the status lines still keeps them.
        CutCase{"CapBelowTheStatusLines", kDigits, "", std::nullopt, 0, 5,
                "... [output truncated, 100 characters omitted]\n\n[exit code: 0]"}),
    [](const auto& info) { return std::string(info.param.name); });

// Megabytes through a small capture: only the two ends are held, yet the
// count of what was left out is exact.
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

TEST_P(BigOutput, KeepsBothEndsAndCountsExactly) {
  const auto& c = GetParam();
  std::string all = repeated(c.unit, c.repeats) + c.tail;
  constexpr std::size_t kLimit = 46;  // 30 units for the output: 10 from its start, 20 from its end
  StreamCapture out(kLimit + 2), err(kLimit + 2);
  for (std::size_t i = 0; i < all.size(); i += c.chunk) out.feed(std::string_view(all).substr(i, c.chunk));
  out.finish();
  err.finish();

  const std::size_t outLength = c.repeats * c.unitLength + c.tailLength;
  EXPECT_EQ(out.trimmedLength(), outLength);
  EXPECT_LT(out.trimmedPrefix().size() + out.trimmedSuffix(kLimit + 2).size(), 400u)
      << "the capture must not hold the whole stream";

  const std::string_view head = text::utf16Prefix(all, 10);
  const std::string_view end = text::utf16Suffix(text::trimEnd(all), 20);
  const std::size_t omitted = outLength - text::utf16Length(head) - text::utf16Length(end);
  EXPECT_EQ(assembleShellText(out, err, std::nullopt, 0, kLimit),
            std::string(head) + notice(omitted) + "\n\n" + std::string(end) + "\n\n[exit code: 0]");
}

INSTANTIATE_TEST_SUITE_P(
    Table, BigOutput,
    ::testing::Values(BigCase{"Ascii", "x", 5'000'000, 1, "END", 3, 65536},
                      BigCase{"TwoByte", "\xC3\xA9", 1'500'000, 1, "", 0, 4097},
                      BigCase{"Astral", "\xF0\x9F\x98\x80", 1'000'000, 2, "", 0, 4099},
                      // The end kept is the end of the text, not of the white space after it.
                      BigCase{"TrailingWhiteSpaceNotCounted", "ab", 1'000'000, 2, "xyz" + std::string(1'000'000, ' ') + "\n",
                              3, 8191},
                      // A long white-space run followed by text is content.
                      BigCase{"InnerWhiteSpaceCounted", "a ", 1'000'000, 2, "\xE3\x80\x80z\xE3\x80\x80", 2, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BigErrorOutput, EndKeptBehindShortOutput) {
  StreamCapture out(62), err(62);
  out.feed("ok\n");
  out.finish();
  std::string chunk(1 << 16, 'e');
  for (int i = 0; i < 40; ++i) err.feed(chunk);
  err.feed("fatal: link failed\n");
  err.finish();
  // "ok" + "\n\n" + "[stderr]\n" + ... + "\n\n" + "[exit code: 2]": 27 units
  // around the streams, so 33 are left: 2 for "ok" and 31 for the error's end.
  const std::size_t errLength = 40 * 65536 + 18;
  EXPECT_EQ(assembleShellText(out, err, std::nullopt, 2, 60),
            "ok\n\n[stderr]\n... [output truncated, " + std::to_string(errLength - 31) +
                " characters omitted]\n\neeeeeeeeeeeeefatal: link failed\n\n[exit code: 2]");
}

}  // namespace
}  // namespace brisk::tools
