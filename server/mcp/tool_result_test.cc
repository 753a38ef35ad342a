#include "mcp/tool_result.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <stdexcept>
#include <string>

#include "test_support.h"

namespace brisk::mcp {
namespace {

namespace json = boost::json;
using brisk::testing::runAwaitable;

constexpr std::size_t kMax = 60000;
const std::string kEmoji = "\xF0\x9F\x98\x80";  // 2 UTF-16 units
const std::string kFffd = "\xEF\xBF\xBD";

std::string notice(std::size_t omitted) {
  return "\n\n... [output truncated, " + std::to_string(omitted) + " characters omitted]";
}

TEST(Clamp, AtTheLimitUnchanged) {
  std::string text(kMax, 'a');
  EXPECT_EQ(clamp(text, kMax), text);
}

TEST(Clamp, OneOverIsCutWithNotice) {
  std::string text(kMax + 1, 'a');
  EXPECT_EQ(clamp(text, kMax), std::string(kMax, 'a') + notice(1));
}

TEST(Clamp, CountsUtf16UnitsNotBytes) {
  // 30000 emoji: 120000 bytes but exactly 60000 units.
  std::string emoji;
  for (int i = 0; i < 30000; ++i) emoji += kEmoji;
  EXPECT_EQ(clamp(emoji, kMax), emoji);

  // é is two bytes and one unit; a byte count would cut at 30000.
  std::string accents;
  for (std::size_t i = 0; i < kMax + 1; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(clamp(accents, kMax), accents.substr(0, 2 * kMax) + notice(1));
}

TEST(Clamp, PairAcrossTheCutIsDroppedWhole) {
  // 59999 units of 'a', then 😀 straddling the limit, then 'b'.
  std::string text = std::string(kMax - 1, 'a') + kEmoji + "b";
  std::string out = clamp(text, kMax);
  const std::string kept(kMax - 1, 'a');
  ASSERT_EQ(out.substr(0, kept.size()), kept);
  EXPECT_EQ(out.substr(kept.size(), 4), "\n\n..") << "no half of the pair may remain";
  EXPECT_NE(out.find(" characters omitted]"), std::string::npos);
}

TEST(Clamp, ReplacesInvalidUtf8BeforeCounting) {
  EXPECT_EQ(clamp("a\xFF" "b", kMax), "a" + kFffd + "b");
  // Each bad byte becomes one U+FFFD, one unit each: "ab" + 2 = 4 units.
  EXPECT_EQ(clamp("ab\xFF\xFE", 3), "ab" + kFffd + notice(1));
}

TEST(ToJson, SuccessHasNoErrorFlag) {
  json::value got = ok("done", kMax).toJson();
  EXPECT_EQ(got, json::parse(R"({"content":[{"type":"text","text":"done"}]})"));
}

TEST(ToJson, FailurePrefixesAndFlags) {
  json::value got = fail("disk full", kMax).toJson();
  EXPECT_EQ(got, json::parse(R"({"content":[{"type":"text","text":"Error: disk full"}],"isError":true})"));
}

TEST(OkAndFail, BothClampAndThePrefixCounts) {
  EXPECT_EQ(ok("abcdef", 4).text, "abcd" + notice(2));
  ToolResult f = fail("abcdef", 10);  // "Error: abcdef" is 13 units
  EXPECT_EQ(f.text, "Error: abc" + notice(3));
  EXPECT_TRUE(f.isError);
}

// ---- guard ------------------------------------------------------------------

const json::object kArgs;

TEST(Guard, PassesAResultThrough) {
  auto handler = guard([](const json::object&) -> boost::asio::awaitable<ToolResult> { co_return ok("fine", kMax); },
                       kMax);
  ToolResult r = runAwaitable(handler(kArgs));
  EXPECT_EQ(r.text, "fine");
  EXPECT_FALSE(r.isError);
}

TEST(Guard, ExceptionInsideTheCoroutineBecomesFail) {
  auto handler = guard(
      [](const json::object&) -> boost::asio::awaitable<ToolResult> {
        throw std::runtime_error("disk gone");
        co_return ok("unreachable", kMax);
      },
      kMax);
  ToolResult r = runAwaitable(handler(kArgs));
  EXPECT_EQ(r.text, "Error: disk gone");
  EXPECT_TRUE(r.isError);
}

TEST(Guard, HandlerThatThrowsBeforeReturningAnAwaitable) {
  auto handler = guard([](const json::object&) -> boost::asio::awaitable<ToolResult> {
    throw std::invalid_argument("bad call");
  }, kMax);
  ToolResult r = runAwaitable(handler(kArgs));
  EXPECT_EQ(r.text, "Error: bad call");
  EXPECT_TRUE(r.isError);
}

TEST(Guard, NonStandardExceptionAndClampedMessage) {
  auto throwsInt = guard(
      [](const json::object&) -> boost::asio::awaitable<ToolResult> {
        throw 42;
        co_return ok("unreachable", kMax);
      },
      kMax);
  ToolResult r = runAwaitable(throwsInt(kArgs));
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text.rfind("Error: ", 0), 0u) << r.text;

  auto longMessage = guard(
      [](const json::object&) -> boost::asio::awaitable<ToolResult> {
        throw std::runtime_error("abcdef");
        co_return ok("unreachable", kMax);
      },
      10);
  EXPECT_EQ(runAwaitable(longMessage(kArgs)).text, "Error: abc" + notice(3));
}

}  // namespace
}  // namespace brisk::mcp
