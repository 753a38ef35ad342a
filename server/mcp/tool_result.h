// The contract every tool is written against: the result it answers with
// (one text, and an error flag on failure), what a call knows besides its
// arguments, the handler type the registry holds, and `guard`, which turns
// whatever a handler throws into a failed result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace brisk::mcp {

struct ToolResult {
  std::string text;
  bool isError = false;
  // For the audit line, where "ok" or "error" alone says too little: an
  // outcome in its place ("timed out") and a detail after it ("exit=2").
  std::string auditOutcome;
  std::string auditDetail;
  // The answer as a record, for a tool that declares an output schema; the
  // text stays the answer for clients that read only text.
  std::optional<boost::json::object> structured;

  // {"content":[{"type":"text","text":...}]} plus "isError":true on failure,
  // and with `withStructured` the record as "structuredContent" (never on a
  // failure).
  boost::json::object toJson(bool withStructured = false) const;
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

// What a tool call knows besides its arguments.
struct CallContext {
  // Starts watching the client that asked: the flag turns true once it has
  // gone away (its connection closed), and long work may then stop, since
  // nobody will read the answer. Empty when the caller cannot watch.
  std::function<std::shared_ptr<const std::atomic<bool>>()> watchClient;

  // The flag, watching from now on; null when nobody can watch.
  std::shared_ptr<const std::atomic<bool>> clientGone() const { return watchClient ? watchClient() : nullptr; }
};

// A tool's handler: takes the arguments, and the call's context when it
// has a use for it.
class ToolHandler {
 public:
  using Fn = std::function<boost::asio::awaitable<ToolResult>(const boost::json::object& args, const CallContext& call)>;

  ToolHandler() = default;
  template <typename F>
    requires std::is_invocable_v<F&, const boost::json::object&, const CallContext&>
  ToolHandler(F f) : fn_(std::move(f)) {}
  template <typename F>
    requires(!std::is_invocable_v<F&, const boost::json::object&, const CallContext&> &&
             std::is_invocable_v<F&, const boost::json::object&>)
  ToolHandler(F f)
      : fn_([f = std::move(f)](const boost::json::object& args, const CallContext&) mutable { return f(args); }) {}

  boost::asio::awaitable<ToolResult> operator()(const boost::json::object& args, const CallContext& call = {}) const {
    return fn_(args, call);
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

// Runs the handler and turns anything it throws into fail(message).
ToolHandler guard(ToolHandler handler, std::size_t maxOutput);

}  // namespace brisk::mcp
