#include "mcp/schema.h"

#include <boost/json/array.hpp>

#include <cmath>

namespace brisk::mcp {
namespace json = boost::json;
namespace {

json::object fieldSchema(const Field& f) {
  json::object s;
  switch (f.type) {
    case FieldType::Text: s["type"] = "string"; break;
    case FieldType::Integer:
      s["type"] = "integer";
      if (f.minimum) s["minimum"] = *f.minimum;
      if (f.maximum) s["maximum"] = *f.maximum;
      break;
    case FieldType::Number: s["type"] = "number"; break;
    case FieldType::Boolean: s["type"] = "boolean"; break;
    case FieldType::Enum: {
      s["type"] = "string";
      json::array values;
      for (const auto& v : f.values) values.emplace_back(v);
      s["enum"] = std::move(values);
      break;
    }
    case FieldType::RecordList:
      s["type"] = "array";
      s["items"] = inputSchema(f.recordFields);
      break;
  }
  if (!f.description.empty()) s["description"] = f.description;
  return s;
}

std::optional<std::int64_t> asInteger(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    if (std::isfinite(d) && d == std::floor(d)) {
      // Whole numbers beyond the 64-bit range still compare right against any bound.
      if (d >= 9.2e18) return INT64_MAX;
      if (d <= -9.2e18) return INT64_MIN;
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

const char* typeName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    default: return "number";
  }
}

std::optional<std::string> checkFields(const std::vector<Field>& fields, const json::object& obj,
                                       const std::string& prefix);

std::optional<std::string> checkValue(const Field& f, const json::value& v, const std::string& path) {
  auto wrong = [&](const std::string& expected) {
    return path + ": expected " + expected + ", received " + typeName(v);
  };
  switch (f.type) {
    case FieldType::Text:
      if (!v.is_string()) return wrong("string");
      break;
    case FieldType::Boolean:
      if (!v.is_bool()) return wrong("boolean");
      break;
    case FieldType::Number:
      if (!v.is_number()) return wrong("number");
      break;
    case FieldType::Integer: {
      if (!v.is_number()) return wrong("integer");
      auto n = asInteger(v);
      if (!n) return path + ": expected integer, received a fraction";
      if (f.minimum && *n < *f.minimum) return path + ": must be at least " + std::to_string(*f.minimum);
      if (f.maximum && *n > *f.maximum) return path + ": must be at most " + std::to_string(*f.maximum);
      break;
    }
    case FieldType::Enum: {
      if (!v.is_string()) return wrong("string");
      for (const auto& allowed : f.values)
        if (v.get_string() == allowed) return std::nullopt;
      std::string list;
      for (const auto& allowed : f.values) list += (list.empty() ? "\"" : ", \"") + allowed + "\"";
      return path + ": must be one of " + list;
    }
    case FieldType::RecordList: {
      if (!v.is_array()) return wrong("array");
      const auto& items = v.get_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        std::string itemPath = path + "[" + std::to_string(i) + "]";
        if (!items[i].is_object()) return itemPath + ": expected object, received " + typeName(items[i]);
        if (auto err = checkFields(f.recordFields, items[i].get_object(), itemPath + ".")) return err;
      }
      break;
    }
  }
  return std::nullopt;
}

std::optional<std::string> checkFields(const std::vector<Field>& fields, const json::object& obj,
                                       const std::string& prefix) {
  for (const auto& f : fields) {
    auto it = obj.find(f.name);
    if (it == obj.end()) {
      if (f.required) return prefix + f.name + ": required";
      continue;
    }
    if (auto err = checkValue(f, it->value(), prefix + f.name)) return err;
  }
  return std::nullopt;
}

}  // namespace

json::object inputSchema(const std::vector<Field>& fields) {
  json::object props;
  json::array required;
  for (const auto& f : fields) {
    props[f.name] = fieldSchema(f);
    if (f.required) required.emplace_back(f.name);
  }
  json::object s{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

std::optional<std::string> validateArguments(const std::vector<Field>& fields, const json::value& args) {
  if (args.is_null()) return checkFields(fields, json::object(), "");
  if (!args.is_object()) return std::string("arguments: expected object, received ") + typeName(args);
  return checkFields(fields, args.get_object(), "");
}

}  // namespace brisk::mcp
