// Tool input schemas: what each field is, the JSON Schema clients see, and
// validation of the arguments a client sends.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisk::mcp {

enum class FieldType { Text, Integer, Number, Boolean, Enum, RecordList };

struct Field {
  std::string name;
  FieldType type = FieldType::Text;
  bool required = false;
  std::string description;                // empty: none
  std::optional<std::int64_t> minimum;    // inclusive, integers only
  std::optional<std::int64_t> maximum;    // inclusive, integers only
  std::vector<std::string> values;        // enumerations only
  std::vector<Field> recordFields;        // lists of records only
  // Shown in the audit line of a call (a path, a command, a pattern; a list
  // as its number of items). Never a file's content.
  bool audited = false;
};

// {"type":"object","properties":{...},"required":[...]}; also the output
// schema of a tool that answers with a record.
boost::json::object inputSchema(const std::vector<Field>& fields);

// Checks the arguments against the fields. Returns a message that names the
// offending field (e.g. "todos[1].status: ...") or nothing when they fit.
// Members that no field names are ignored.
std::optional<std::string> validateArguments(const std::vector<Field>& fields, const boost::json::value& args);

}  // namespace brisk::mcp
