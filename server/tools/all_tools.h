// Every tool, registered in one place: the only part of tools/ that the
// program as a whole calls.
#pragma once

#include "base/paths.h"
#include "base/worker_pool.h"
#include "config.h"
#include "mcp/registry.h"
#include "runs/jobs.h"
#include "runs/roster.h"
#include "tools/todo.h"

namespace brisk::tools {

// Registers every tool in the order clients see them listed.
void registerAllTools(mcp::ToolRegistry& registry, const Config& config,
                      const paths::Confinement& confinement, TaskList& tasks, runs::Roster& roster, runs::JobTable& jobs,
                      WorkerPool& fileWork, WorkerPool& searchWork);

}  // namespace brisk::tools
