#include "mcp/audit.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace brisk::mcp {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::vector<Field> kFields = {
    Field{.name = "command", .type = FieldType::Text, .audited = true},
    Field{.name = "content", .type = FieldType::Text},  // never shown
    Field{.name = "todos", .type = FieldType::RecordList, .audited = true},
    Field{.name = "timeout_ms", .type = FieldType::Integer, .audited = true},
    Field{.name = "all", .type = FieldType::Boolean, .audited = true},
};

struct LineCase {
  const char* name;
  const char* args;  // JSON, or nullptr for none
  std::string expected;
};

TEST(AuditLine, ShowsTheAuditedFieldsEscaped) {
  const LineCase cases[] = {
      {"no arguments", nullptr, "[tool] passphrase t -> ok (7 ms)"},
      {"fields in declaration order, content left out",
       R"({"all":true,"content":"SECRET","command":"ls -la","timeout_ms":5000})",
       "[tool] passphrase t command=\"ls -la\" timeout_ms=5000 all=true -> ok (7 ms)"},
      {"a list as its count", R"({"todos":[{},{},{}]})", "[tool] passphrase t todos=[3 items] -> ok (7 ms)"},
      {"one item", R"({"todos":[{}]})", "[tool] passphrase t todos=[1 item] -> ok (7 ms)"},
      {"line breaks and quotes escaped", R"({"command":"a\n[oauth] approved \"x\"\r\nb"})",
       "[tool] passphrase t command=\"a\\n[oauth] approved \\\"x\\\"\\r\\nb\" -> ok (7 ms)"},
      {"arguments that are not an object", R"([1,2])", "[tool] passphrase t -> ok (7 ms)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::value args = c.args ? json::parse(c.args) : json::value();
    EXPECT_EQ(auditLine("passphrase", "t", kFields, c.args ? &args : nullptr, "ok", 7ms), c.expected);
  }
}

TEST(AuditLine, CutsLongValuesAndEscapesTheToolName) {
  json::value args = json::parse(R"({"command":")" + std::string(1000, 'y') + R"("})");
  std::string line = auditLine("passphrase", "t", kFields, &args, "ok", 0ms);
  EXPECT_EQ(line, "[tool] passphrase t command=\"" + std::string(kAuditValueChars, 'y') + "\xE2\x80\xA6\" -> ok (0 ms)");
  EXPECT_EQ(auditLine("passphrase", "evil\n[oauth] x", {}, nullptr, "error", 0ms),
            "[tool] passphrase evil\\n[oauth] x -> error (0 ms)");
}

TEST(AuditSeal, OnlyTheServersLinesVerify) {
  AuditLog log("k3y");
  const std::string line = "[tool] passphrase bash command=\"true\" -> ok exit=0 (3 ms)";
  const std::string sealed = log.seal(line);
  ASSERT_EQ(sealed.rfind(line + " mac=", 0), 0u);
  EXPECT_EQ(verifiedLine(sealed, "k3y"), std::optional<std::string_view>(line));
  struct Case {
    const char* name;
    std::string text;
    std::string key;
  } refused[] = {
      {"another key", sealed, "other"},
      {"no key", sealed, ""},
      {"unsealed", line, "k3y"},
      {"changed after sealing", "[tool] passphrase bash command=\"rm\"" + sealed.substr(sealed.find(" ->")), "k3y"},
      {"a short seal", sealed.substr(0, sealed.size() - 1), "k3y"},
      {"an empty line", "", "k3y"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verifiedLine(c.text, c.key));
  }
  EXPECT_EQ(AuditLog("").seal(line), line);  // no key: written unsealed
}

}  // namespace
}  // namespace brisk::mcp
