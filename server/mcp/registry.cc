#include "mcp/registry.h"

#include <boost/json/serialize.hpp>

namespace brisk::mcp {
namespace json = boost::json;

void ToolRegistry::add(ToolSpec spec) {
  spec.handler = tools::guard(std::move(spec.handler), maxOutput_);
  listing_.emplace_back(json::object{{"name", spec.name},
                                     {"title", spec.title},
                                     {"description", spec.description},
                                     {"inputSchema", inputSchema(spec.fields)}});
  listingText_ = boost::json::serialize(listing_);
  tools_.push_back(std::move(spec));
}

const ToolSpec* ToolRegistry::find(std::string_view name) const {
  for (const auto& t : tools_)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace brisk::mcp
