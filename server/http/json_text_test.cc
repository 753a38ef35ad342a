#include "http/json_text.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>

namespace brisk::http {
namespace {

namespace json = boost::json;

constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

// What a string literal becomes, beside what Node's JSON.parse followed by
// Buffer.from(s, "utf8") gives for it.
struct SurrogateCase {
  const char* name;
  std::string_view json;      // a JSON string literal
  std::string expected;       // its UTF-8 value
};

void PrintTo(const SurrogateCase& c, std::ostream* os) { *os << c.name; }

class LoneSurrogates : public ::testing::TestWithParam<SurrogateCase> {};

TEST_P(LoneSurrogates, BecomeReplacementCharacters) {
  const auto& c = GetParam();
  json::error_code ec;
  json::value v = parseJsonText("{\"k\":" + std::string(c.json) + "}", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(v.at("k").as_string()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoneSurrogates,
    ::testing::Values(
        SurrogateCase{"LoneHigh", R"("\ud83d")", std::string(kFFFD)},
        SurrogateCase{"LoneLow", R"("\ude00")", std::string(kFFFD)},
        SurrogateCase{"UpperCaseHex", R"("a\uD83Db")", "a" + std::string(kFFFD) + "b"},
        SurrogateCase{"PairKept", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        SurrogateCase{"LowThenHigh", R"("\ude00\ud83d")", std::string(kFFFD) + std::string(kFFFD)},
        SurrogateCase{"HighHighLow", R"("\ud83d\ud83d\ude00")", std::string(kFFFD) + "\xF0\x9F\x98\x80"},
        SurrogateCase{"HighThenOtherEscape", R"("\ud83d\u0041")", std::string(kFFFD) + "A"},
        SurrogateCase{"HighThenNewlineEscape", R"("\ud83d\n")", std::string(kFFFD) + "\n"},
        SurrogateCase{"HighAtTheEnd", R"("x\ud800")", "x" + std::string(kFFFD)},
        SurrogateCase{"EscapedBackslashIsNoEscape", R"("\\ud83d")", "\\ud83d"},
        SurrogateCase{"EscapedBackslashThenEscape", R"("\\\ud83d")", "\\" + std::string(kFFFD)},
        SurrogateCase{"OrdinaryEscapesUntouched", R"("\u00e9\t\"")", "\xC3\xA9\t\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoneSurrogates, InKeysToo) {
  json::error_code ec;
  json::value v = parseJsonText(R"({"\udc00":1})", ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(v.as_object().contains(kFFFD));
}

TEST(LoneSurrogates, NothingToReplaceGivesNothing) {
  EXPECT_FALSE(replaceLoneSurrogates(R"({"a":"\ud83d\ude00 \\ud800 \n"})").has_value());
  EXPECT_FALSE(replaceLoneSurrogates("").has_value());
  // Broken escapes are left for the parser to refuse.
  for (std::string_view broken : {R"("\ud8")", R"("\u)", "\"\\", R"("\uzzzz")"}) {
    EXPECT_FALSE(replaceLoneSurrogates(broken).has_value()) << broken;
    json::error_code ec;
    parseJsonText(broken, ec);
    EXPECT_TRUE(ec) << broken;
  }
}

std::string nested(std::size_t depth, bool objects) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  s += "0";
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

TEST(Depth, AcceptedUpToTheBoundRefusedPastIt) {
  for (bool objects : {false, true}) {
    json::error_code ec;
    json::value v = parseJsonText(nested(kMaxJsonDepth, objects), ec);
    EXPECT_FALSE(ec) << ec.message();
    parseJsonText(nested(kMaxJsonDepth + 1, objects), ec);
    EXPECT_TRUE(ec) << "objects " << objects;
  }
}

}  // namespace
}  // namespace brisk::http
