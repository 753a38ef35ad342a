#include "mcp/registry.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <stdexcept>

namespace brisk::mcp {
namespace json = boost::json;

ToolView toolViewFor(std::string_view protocolVersion) {
  if (protocolVersion == "2024-11-05") return ToolView::Plain;
  if (protocolVersion == "2025-03-26") return ToolView::Annotated;
  return ToolView::Structured;
}

json::object annotationsJson(const ToolHints& hints) {
  return json::object{{"readOnlyHint", hints.readOnly},
                      {"destructiveHint", hints.destructive},
                      {"idempotentHint", hints.idempotent},
                      {"openWorldHint", hints.openWorld}};
}

void ToolRegistry::add(ToolSpec spec) {
  if (!spec.hints) throw std::logic_error("tool " + spec.name + " is registered without its hints");
  spec.handler = guard(std::move(spec.handler), maxOutput_);
  tools_.push_back(std::move(spec));
  for (auto& text : listingText_) text.clear();
}

const std::string& ToolRegistry::listingText(ToolView view) const {
  std::string& text = listingText_[static_cast<std::size_t>(view)];
  if (text.empty()) {
    json::array listing;
    for (const auto& t : tools_) {
      json::object tool{{"name", t.name},
                        {"title", t.title},
                        {"description", t.description},
                        {"inputSchema", inputSchema(t.fields)}};
      if (view >= ToolView::Structured && !t.output.empty()) tool["outputSchema"] = inputSchema(t.output);
      if (view >= ToolView::Annotated) tool["annotations"] = annotationsJson(*t.hints);
      listing.emplace_back(std::move(tool));
    }
    text = json::serialize(listing);
  }
  return text;
}

const ToolSpec* ToolRegistry::find(std::string_view name) const {
  for (const auto& t : tools_)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace brisk::mcp
