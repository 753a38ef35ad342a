#include "mcp/schema.h"
#include "test_names.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brisk::mcp {
namespace {

namespace json = boost::json;

// A task list like the real one, plus one field of every other kind.
std::vector<Field> sampleFields() {
  Field content{.name = "content", .type = FieldType::Text, .required = true};
  Field status{.name = "status", .type = FieldType::Enum, .required = true,
               .values = {"pending", "in_progress", "completed"}};
  return {
      Field{.name = "todos", .type = FieldType::RecordList, .required = true, .description = "The list",
            .recordFields = {content, status}},
      Field{.name = "count", .type = FieldType::Integer, .minimum = 1, .maximum = 10},
      Field{.name = "flag", .type = FieldType::Boolean},
      Field{.name = "note", .type = FieldType::Text, .description = "Free text"},
  };
}

struct ArgsCase {
  const char* args;  // JSON text
  std::optional<std::string> message;
};

void PrintTo(const ArgsCase& c, std::ostream* os) { *os << brisk::testing::quoted(c.args); }

class Validate : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(Validate, NamesTheField) {
  const auto& c = GetParam();
  EXPECT_EQ(validateArguments(sampleFields(), json::parse(c.args)), c.message) << c.args;
}

const std::optional<std::string> kFits;

INSTANTIATE_TEST_SUITE_P(
    Fits, Validate,
    ::testing::Values(ArgsCase{R"({"todos":[]})", kFits},
                      ArgsCase{R"({"todos":[{"content":"a","status":"completed"}],"count":1,"flag":false,"note":""})",
                               kFits},
                      ArgsCase{R"({"todos":[],"count":10})", kFits},
                      ArgsCase{R"({"todos":[],"count":3.0})", kFits},  // a whole number written as a fraction
                      ArgsCase{R"({"todos":[],"unknown":{"x":1}})", kFits}));

INSTANTIATE_TEST_SUITE_P(
    Required, Validate,
    ::testing::Values(ArgsCase{R"({})", "todos: required"}, ArgsCase{"null", "todos: required"},
                      ArgsCase{R"({"todos":[{"content":"a","status":"pending"},{"status":"pending"}]})",
                               "todos[1].content: required"}));

INSTANTIATE_TEST_SUITE_P(
    Types, Validate,
    ::testing::Values(ArgsCase{"[]", "arguments: expected object, received array"},
                      ArgsCase{R"("x")", "arguments: expected object, received string"},
                      ArgsCase{R"({"todos":"x"})", "todos: expected array, received string"},
                      ArgsCase{R"({"todos":[1]})", "todos[0]: expected object, received number"},
                      ArgsCase{R"({"todos":[{"content":5,"status":"pending"}]})",
                               "todos[0].content: expected string, received number"},
                      ArgsCase{R"({"todos":[{"content":"a","status":null}]})",
                               "todos[0].status: expected string, received null"},
                      ArgsCase{R"({"todos":[],"count":"3"})", "count: expected integer, received string"},
                      ArgsCase{R"({"todos":[],"count":true})", "count: expected integer, received boolean"},
                      ArgsCase{R"({"todos":[],"count":2.5})", "count: expected integer, received a fraction"},
                      ArgsCase{R"({"todos":[],"flag":"yes"})", "flag: expected boolean, received string"},
                      ArgsCase{R"({"todos":[],"note":null})", "note: expected string, received null"}));

INSTANTIATE_TEST_SUITE_P(
    BoundsAndEnums, Validate,
    ::testing::Values(ArgsCase{R"({"todos":[],"count":0})", "count: must be at least 1"},
                      ArgsCase{R"({"todos":[],"count":-9223372036854775808})", "count: must be at least 1"},
                      ArgsCase{R"({"todos":[],"count":11})", "count: must be at most 10"},
                      ArgsCase{R"({"todos":[],"count":18446744073709551615})", "count: must be at most 10"},
                      ArgsCase{R"({"todos":[{"content":"a","status":"pending"},{"content":"b","status":"done"}]})",
                               R"(todos[1].status: must be one of "pending", "in_progress", "completed")"},
                      ArgsCase{R"({"todos":[{"content":"a","status":"Pending"}]})",
                               R"(todos[0].status: must be one of "pending", "in_progress", "completed")"}));

TEST(InputSchema, Shape) {
  json::value expected = json::parse(R"({
    "type": "object",
    "properties": {
      "todos": {
        "type": "array",
        "description": "The list",
        "items": {
          "type": "object",
          "properties": {
            "content": {"type": "string"},
            "status": {"type": "string", "enum": ["pending", "in_progress", "completed"]}
          },
          "required": ["content", "status"]
        }
      },
      "count": {"type": "integer", "minimum": 1, "maximum": 10},
      "flag": {"type": "boolean"},
      "note": {"type": "string", "description": "Free text"}
    },
    "required": ["todos"]
  })");
  json::value got = inputSchema(sampleFields());
  EXPECT_EQ(got, expected) << json::serialize(got);
}

TEST(InputSchema, NoFields) {
  json::value got = inputSchema({});
  EXPECT_EQ(got, json::parse(R"({"type":"object","properties":{}})")) << json::serialize(got);
}

}  // namespace
}  // namespace brisk::mcp
