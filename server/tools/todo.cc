#include "tools/todo.h"

#include <boost/json/array.hpp>

namespace brisk::tools {
namespace json = boost::json;
using mcp::ok;
using mcp::ToolResult;

void TaskList::replace(std::vector<Task> tasks) {
  auto next = std::make_shared<const std::vector<Task>>(std::move(tasks));
  std::lock_guard lock(mu_);
  tasks_ = std::move(next);
}

TaskList::Snapshot TaskList::read() const {
  std::lock_guard lock(mu_);
  return tasks_;
}

json::object tasksRecord(const std::vector<Task>& tasks) {
  json::array list;
  for (const auto& t : tasks) list.emplace_back(json::object{{"content", t.content}, {"status", t.status}});
  return json::object{{"todos", std::move(list)}};
}

std::string renderTasks(const std::vector<Task>& tasks) {
  std::string out;
  for (const auto& t : tasks) {
    if (!out.empty()) out += '\n';
    out += t.status == "completed" ? "[x]" : t.status == "in_progress" ? "[~]" : "[ ]";
    out += ' ';
    out += t.content;
  }
  return out;
}

void registerTodoTools(mcp::ToolRegistry& registry, TaskList& tasks) {
  const std::size_t max = registry.maxOutput();
  using mcp::Field;
  using mcp::FieldType;

  Field content{.name = "content", .type = FieldType::Text, .required = true};
  Field status{.name = "status", .type = FieldType::Enum, .required = true,
               .values = {"pending", "in_progress", "completed"}};
  Field todos{.name = "todos", .type = FieldType::RecordList, .required = true,
              .description = "The complete task list (replaces the previous one)",
              .recordFields = {content, status}, .audited = true};
  // Both tools answer with the list as it now stands.
  const std::vector<Field> listed{Field{.name = "todos", .type = FieldType::RecordList, .required = true,
                                        .description = "The task list, in order", .recordFields = {content, status}}};

  registry.add({"todo_write", "Save the task list",
                "Saves or updates the session task list, to keep track of the plan during longer jobs.",
                {todos},
                [&tasks, max](const json::object& args) -> boost::asio::awaitable<ToolResult> {
                  std::vector<Task> list;
                  for (const auto& item : args.at("todos").get_array()) {
                    const auto& obj = item.get_object();
                    list.push_back({std::string(obj.at("content").get_string()),
                                    std::string(obj.at("status").get_string())});
                  }
                  std::string rendered = renderTasks(list);
                  ToolResult result = ok(rendered.empty() ? "(empty)" : rendered, max);
                  result.structured = tasksRecord(list);
                  tasks.replace(std::move(list));
                  co_return result;
                },
                // Replaces the whole list (destructive); the same list written twice is the same list.
                mcp::ToolHints{.readOnly = false, .destructive = true, .idempotent = true, .openWorld = false},
                listed});

  registry.add({"todo_read", "Read the task list", "Returns the saved task list.", {},
                [&tasks, max](const json::object&) -> boost::asio::awaitable<ToolResult> {
                  auto snapshot = tasks.read();
                  std::string rendered = snapshot ? renderTasks(*snapshot) : "";
                  ToolResult result = ok(rendered.empty() ? "(no tasks)" : rendered, max);
                  result.structured = tasksRecord(snapshot ? *snapshot : std::vector<Task>{});
                  co_return result;
                },
                // Reads the list and changes nothing.
                mcp::ToolHints{.readOnly = true, .destructive = false, .idempotent = true, .openWorld = false},
                listed});
}

}  // namespace brisk::tools
