// The search tools: glob (files by path pattern, newest first) and grep
// (lines by regular expression, in walk order).
#pragma once

#include "base/paths.h"
#include "base/worker_pool.h"
#include "config.h"
#include "mcp/registry.h"

namespace brisk::tools {

void registerSearchTools(mcp::ToolRegistry& registry, const Config& config, const paths::Confinement& confinement,
                         WorkerPool& workers);

}  // namespace brisk::tools
