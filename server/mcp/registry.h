// The one place where tools are registered: name, title, description, input
// fields, what a call does to the machine, the shape of a record answer, and
// the handler. Registration order is the order clients see.
#pragma once

#include <boost/json/object.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/schema.h"
#include "mcp/tool_result.h"

namespace brisk::mcp {

// What a call may do, as hosts read it to decide which calls run unattended
// and which the user confirms first. Every tool states all four: where a
// tool says nothing, clients assume the worst (not read-only, destructive,
// not idempotent, open world).
struct ToolHints {
  bool readOnly;     // changes nothing on the machine
  bool destructive;  // may overwrite or remove what is there (read only when readOnly is false)
  bool idempotent;   // a second identical call changes nothing more (read only when readOnly is false)
  bool openWorld;    // may reach past the sandbox (the network, other machines)
};

// How much of a tool a protocol revision shows: 2024-11-05 knows neither
// annotations nor record answers, 2025-03-26 added the annotations, and
// 2025-06-18 the output schema and structured content.
enum class ToolView { Plain = 0, Annotated = 1, Structured = 2 };
ToolView toolViewFor(std::string_view protocolVersion);

struct ToolSpec {
  std::string name;
  std::string title;
  std::string description;
  std::vector<Field> fields;
  ToolHandler handler;  // already wrapped in guard
  std::optional<ToolHints> hints;  // required: add() refuses a tool without them
  // For a tool whose answer is a record: the members of the object its
  // successful results carry as structured content, beside the text, shown
  // to clients as the output schema. Empty: the answer is text alone.
  std::vector<Field> output;
};

// The annotations object clients see for these hints.
boost::json::object annotationsJson(const ToolHints& hints);

class ToolRegistry {
 public:
  explicit ToolRegistry(std::size_t maxOutput) : maxOutput_(maxOutput) {}

  // Adds a tool; its handler is wrapped in guard here, so no tool can
  // escape it. Throws std::logic_error for a tool without hints.
  void add(ToolSpec spec);

  const ToolSpec* find(std::string_view name) const;
  const std::vector<ToolSpec>& tools() const { return tools_; }

  // The tool list as a revision's clients see it, serialized by the first
  // call after a registration (so at the first tools/list, not at start).
  // Not thread-safe: the server asks from its one I/O thread.
  const std::string& listingText(ToolView view) const;

  std::size_t maxOutput() const { return maxOutput_; }

 private:
  std::size_t maxOutput_;
  std::vector<ToolSpec> tools_;
  mutable std::array<std::string, 3> listingText_;  // per view; empty until asked for after a registration
};

}  // namespace brisk::mcp
