// The shape every tool answers with: one text, and an error flag on failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace brisk::tools {

struct ToolResult {
  std::string text;
  bool isError = false;

  // {"content":[{"type":"text","text":...}]} plus "isError":true on failure.
  boost::json::object toJson() const;
};

// Cuts a text to maxOutput UTF-16 code units and appends a notice that
// says how many were left out. Invalid UTF-8 is replaced first, so the
// result is always well-formed.
std::string clamp(std::string_view text, std::size_t maxOutput);

// The same cut for a text of which only a prefix is held: `prefix` is
// well-formed and holds at least min(totalLength, maxOutput) code units of
// a text that is totalLength code units long.
std::string clampKnownLength(std::string_view prefix, std::size_t totalLength, std::size_t maxOutput);

ToolResult ok(std::string_view text, std::size_t maxOutput);
ToolResult fail(std::string_view message, std::size_t maxOutput);

using ToolHandler = std::function<boost::asio::awaitable<ToolResult>(const boost::json::object& args)>;

// Runs the handler and turns anything it throws into fail(message).
ToolHandler guard(ToolHandler handler, std::size_t maxOutput);

}  // namespace brisk::tools
