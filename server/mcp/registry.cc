#include "mcp/registry.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace brisk::mcp {
namespace json = boost::json;

void ToolRegistry::add(ToolSpec spec) {
  spec.handler = guard(std::move(spec.handler), maxOutput_);
  tools_.push_back(std::move(spec));
  listingText_.clear();
}

const std::string& ToolRegistry::listingText() const {
  if (listingText_.empty()) {
    json::array listing;
    for (const auto& t : tools_)
      listing.emplace_back(json::object{{"name", t.name},
                                        {"title", t.title},
                                        {"description", t.description},
                                        {"inputSchema", inputSchema(t.fields)}});
    listingText_ = json::serialize(listing);
  }
  return listingText_;
}

const ToolSpec* ToolRegistry::find(std::string_view name) const {
  for (const auto& t : tools_)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace brisk::mcp
