#include "tools/all_tools.h"

#include "tools/files.h"
#include "tools/jobs.h"
#include "tools/search.h"
#include "tools/shell.h"
#include "tools/system_info.h"

namespace brisk::tools {

void registerAllTools(mcp::ToolRegistry& registry, const Config& config,
                      const paths::Confinement& confinement, TaskList& tasks, runs::Roster& roster, runs::JobTable& jobs,
                      WorkerPool& fileWork, WorkerPool& searchWork) {
  registerShellTool(registry, config, confinement, roster);
  registerFileTools(registry, confinement, fileWork);
  registerSearchTools(registry, config, confinement, searchWork);
  registerTodoTools(registry, tasks);
  registerSystemInfoTool(registry, config);
  // After the first ten, which keep their places.
  registerJobTools(registry, config, confinement, jobs);
}

}  // namespace brisk::tools
