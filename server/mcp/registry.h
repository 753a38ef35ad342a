// The one place where tools are registered: name, title, description, input
// fields and handler. Registration order is the order clients see.
#pragma once

#include <string>
#include <vector>

#include "mcp/schema.h"
#include "mcp/tool_result.h"

namespace brisk::mcp {

struct ToolSpec {
  std::string name;
  std::string title;
  std::string description;
  std::vector<Field> fields;
  ToolHandler handler;  // already wrapped in guard
};

class ToolRegistry {
 public:
  explicit ToolRegistry(std::size_t maxOutput) : maxOutput_(maxOutput) {}

  // Adds a tool; its handler is wrapped in guard here, so no tool can
  // escape it.
  void add(ToolSpec spec);

  const ToolSpec* find(std::string_view name) const;
  const std::vector<ToolSpec>& tools() const { return tools_; }

  // The tool list as clients see it, serialized by the first call after a
  // registration (so at the first tools/list, not at start). Not
  // thread-safe: the server asks from its one I/O thread.
  const std::string& listingText() const;

  std::size_t maxOutput() const { return maxOutput_; }

 private:
  std::size_t maxOutput_;
  std::vector<ToolSpec> tools_;
  mutable std::string listingText_;  // empty until asked for after a registration
};

}  // namespace brisk::mcp
