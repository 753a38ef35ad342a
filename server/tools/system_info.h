#pragma once

#include <boost/json/object.hpp>

#include <string>

#include "config.h"
#include "mcp/registry.h"

namespace brisk::tools {

// What system_info reports, gathered from the running system.
struct SystemFacts {
  std::string osName;   // e.g. "Linux"
  std::string release;  // kernel release
  std::string machine;  // e.g. "x86_64"
  std::string host;
  std::string user;     // empty when the account has no user database entry
  unsigned uid = 0;
};

SystemFacts readSystemFacts();

// The seven report lines; throws when the account is unknown.
std::string renderSystemInfo(const SystemFacts& facts, const Config& config);

// The same facts as a record for structured answers; throws alike.
boost::json::object systemInfoRecord(const SystemFacts& facts, const Config& config);

void registerSystemInfoTool(mcp::ToolRegistry& registry, const Config& config);

}  // namespace brisk::tools
