#include "tools/all_tools.h"

#include "tools/files.h"
#include "tools/shell.h"
#include "tools/system_info.h"

namespace brisk::tools {

void registerAllTools(mcp::ToolRegistry& registry, const Config& config,
                      const paths::Confinement& confinement, TaskList& tasks) {
  registerShellTool(registry, config, confinement);
  registerFileTools(registry, confinement);
  registerTodoTools(registry, tasks);
  registerSystemInfoTool(registry, config);
}

}  // namespace brisk::tools
