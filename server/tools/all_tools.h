// Every tool, registered in one place: the only part of tools/ that the
// program as a whole calls.
#pragma once

#include "base/cgroup.h"
#include "base/paths.h"
#include "base/worker_pool.h"
#include "config.h"
#include "mcp/registry.h"
#include "tools/jobs.h"
#include "tools/todo.h"

namespace brisk::tools {

// Registers every tool in the order clients see them listed.
void registerAllTools(mcp::ToolRegistry& registry, const Config& config,
                      const paths::Confinement& confinement, TaskList& tasks, JobTable& jobs, WorkerPool& fileWork,
                      WorkerPool& searchWork, cgroup::ToolGroups* toolGroups);

}  // namespace brisk::tools
