#include "tools/all_tools.h"

#include "tools/system_info.h"

namespace brisk::tools {

void registerAllTools(mcp::ToolRegistry& registry, const Config& config, TaskList& tasks) {
  registerTodoTools(registry, tasks);
  registerSystemInfoTool(registry, config);
}

}  // namespace brisk::tools
