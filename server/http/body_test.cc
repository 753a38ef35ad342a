#include "http/body.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

#include "http/json_text.h"

namespace brisk::http {
namespace {

namespace json = boost::json;

struct FormCase {
  const char* name;
  std::string_view body;
  Fields fields;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class ParseForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(ParseForm, Decodes) { EXPECT_EQ(parseForm(GetParam().body), GetParam().fields); }

INSTANTIATE_TEST_SUITE_P(
    Table, ParseForm,
    ::testing::Values(
        FormCase{"Empty", "", {}},
        FormCase{"Pairs", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        FormCase{"PlusIsSpace", "q=a+b", {{"q", "a b"}}},
        FormCase{"EncodedPlusStaysPlus", "q=a%2Bb", {{"q", "a+b"}}},
        FormCase{"PercentEscapes", "redirect_uri=https%3A%2F%2Fcb.test%2Fx", {{"redirect_uri", "https://cb.test/x"}}},
        FormCase{"LowerCaseHex", "k=%2f", {{"k", "/"}}},
        FormCase{"EscapedName", "a%20b=c", {{"a b", "c"}}},
        FormCase{"Utf8Escapes", "n=caf%C3%A9", {{"n", "caf\xC3\xA9"}}},
        FormCase{"BrokenUtf8Replaced", "n=%FF", {{"n", "\xEF\xBF\xBD"}}},
        FormCase{"InvalidEscapesKept", "a=%zz&b=%4&c=%&d=%4g", {{"a", "%zz"}, {"b", "%4"}, {"c", "%"}, {"d", "%4g"}}},
        FormCase{"EscapeAtTheVeryEnd", "a=x%41", {{"a", "xA"}}},
        FormCase{"MissingEquals", "flag&a=1", {{"flag", ""}, {"a", "1"}}},
        FormCase{"EmptyName", "=v", {{"", "v"}}},
        FormCase{"OnlyFirstEqualsSplits", "a=1=2", {{"a", "1=2"}}},
        FormCase{"EmptyPiecesSkipped", "&&a=1&&", {{"a", "1"}}},
        FormCase{"RepeatsKeptInOrder", "a=1&a=2", {{"a", "1"}, {"a", "2"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MediaType, LowerCasedWithoutParameters) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"application/json", "application/json"},
      {"Application/JSON; charset=utf-8", "application/json"},
      {"  text/plain  ;q=1", "text/plain"},
      {"application/x-www-form-urlencoded;charset=UTF-8", "application/x-www-form-urlencoded"},
      {"", ""},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(mediaType(raw), expected) << raw;
}

Request withBody(std::string contentType, std::string body) {
  Request req;
  req.method = "POST";
  req.path = "/x";
  req.headers = {{"content-type", std::move(contentType)}};
  req.body = std::move(body);
  return req;
}

TEST(ParseBody, Json) {
  auto req = withBody("application/json; charset=utf-8", R"({"a":[1,2]})");
  EXPECT_FALSE(parseBody(req).has_value());
  EXPECT_EQ(req.bodyKind, BodyKind::Json);
  EXPECT_EQ(req.json, json::parse(R"({"a":[1,2]})"));

  for (const char* blank : {"", " \r\n "}) {
    auto empty = withBody("application/json", blank);
    EXPECT_FALSE(parseBody(empty).has_value());
    EXPECT_EQ(empty.json, json::object());
  }
}

TEST(ParseBody, JsonRefusals) {
  std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  std::string shallow = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  for (const std::string& body : {std::string("{\"a\":"), std::string("5"), std::string("\"s\""), deep}) {
    auto req = withBody("application/json", body);
    auto res = parseBody(req);
    ASSERT_TRUE(res.has_value()) << body;
    EXPECT_EQ(res->status, 400u);
    EXPECT_EQ(json::parse(res->body).at_pointer("/error/code"), -32700) << body;
  }
  auto ok = withBody("application/json", shallow);
  EXPECT_FALSE(parseBody(ok).has_value());
}

TEST(ParseBody, FormAndOthers) {
  auto form = withBody("application/x-www-form-urlencoded", "a=1&b=x+y");
  EXPECT_FALSE(parseBody(form).has_value());
  EXPECT_EQ(form.bodyKind, BodyKind::Form);
  EXPECT_EQ(form.form, (Fields{{"a", "1"}, {"b", "x y"}}));

  auto text = withBody("text/plain", "{not json");
  EXPECT_FALSE(parseBody(text).has_value());
  EXPECT_EQ(text.bodyKind, BodyKind::None);
}

TEST(RequestHeader, FirstValueAnyCase) {
  Request req;
  req.headers = {{"x-one", "1"}, {"x-one", "2"}};
  EXPECT_EQ(req.header("X-One"), "1");
  EXPECT_FALSE(req.header("x-on").has_value());
}

}  // namespace
}  // namespace brisk::http
