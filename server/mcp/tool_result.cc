#include "mcp/tool_result.h"

#include <boost/json/array.hpp>

#include <exception>

#include "base/text.h"

namespace brisk::mcp {
namespace json = boost::json;

json::object ToolResult::toJson(bool withStructured) const {
  json::object out;
  out["content"] = json::array{json::object{{"type", "text"}, {"text", text}}};
  if (isError) out["isError"] = true;
  else if (withStructured && structured) out["structuredContent"] = *structured;
  return out;
}

std::string clamp(std::string_view raw, std::size_t maxOutput) {
  std::string valid;
  std::string_view t = raw;
  if (!text::isValidUtf8(raw)) {
    valid = text::decodeUtf8(raw);
    t = valid;
  }
  return clampKnownLength(t, text::utf16Length(t), maxOutput);
}

std::string clampKnownLength(std::string_view prefix, std::size_t totalLength, std::size_t maxOutput) {
  if (totalLength <= maxOutput) return std::string(prefix);
  std::string out(text::utf16Prefix(prefix, maxOutput));
  out += "\n\n... [output truncated, ";
  out += std::to_string(totalLength - maxOutput);
  out += " characters omitted]";
  return out;
}

ToolResult ok(std::string_view text, std::size_t maxOutput) {
  ToolResult result;
  result.text = clamp(text, maxOutput);
  return result;
}

ToolResult fail(std::string_view message, std::size_t maxOutput) {
  std::string text = "Error: ";
  text += message;
  ToolResult result;
  result.text = clamp(text, maxOutput);
  result.isError = true;
  return result;
}

ToolHandler guard(ToolHandler handler, std::size_t maxOutput) {
  return [handler = std::move(handler), maxOutput](const json::object& args,
                                                   const CallContext& call) -> boost::asio::awaitable<ToolResult> {
    std::string message;
    try {
      co_return co_await handler(args, call);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown failure";
    }
    co_return fail(message, maxOutput);
  };
}

}  // namespace brisk::mcp
