// The process-wide task list and its two tools.
#pragma once

#include <boost/json/object.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/registry.h"

namespace brisk::tools {

struct Task {
  std::string content;
  std::string status;  // "pending", "in_progress" or "completed"
};

// Shared by every request and client; replaced or read in one step.
class TaskList {
 public:
  using Snapshot = std::shared_ptr<const std::vector<Task>>;
  void replace(std::vector<Task> tasks);
  Snapshot read() const;

 private:
  mutable std::mutex mu_;
  Snapshot tasks_;  // absent until the first write
};

// One line per task: its status mark, a space and its content.
std::string renderTasks(const std::vector<Task>& tasks);

// The list as a record: {"todos":[{"content":...,"status":...}, ...]}.
boost::json::object tasksRecord(const std::vector<Task>& tasks);

void registerTodoTools(mcp::ToolRegistry& registry, TaskList& tasks);

}  // namespace brisk::tools
