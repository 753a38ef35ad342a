#include "tools/search.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "search/file_search.h"
#include "search/regex.h"
#include "mcp/tool_result.h"

namespace brisk::tools {
namespace json = boost::json;
using mcp::CallContext;
using mcp::fail;
using mcp::ok;
using mcp::ToolResult;
using search::findFiles;
using search::GrepRequest;
using search::grepTree;

namespace {

// Nobody reads it when the client has gone, unless it only half-closed its
// side: then it learns that the answer is not whole.
constexpr const char* kStoppedMessage = "The search was stopped: the client closed the connection.";

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

std::optional<std::string_view> optionalText(const json::object& args, std::string_view name) {
  if (auto* v = args.if_contains(name)) return std::string_view(v->get_string());
  return std::nullopt;
}

}  // namespace

void registerSearchTools(mcp::ToolRegistry& registry, const Config& config, const paths::Confinement& confinement,
                         WorkerPool& workers) {
  using mcp::Field;
  using mcp::FieldType;
  const std::size_t max = registry.maxOutput();
  const paths::Confinement* conf = &confinement;
  WorkerPool* pool = &workers;
  std::optional<std::string> realRoot;
  if (!config.allowOutsideRoot) realRoot = config.realRoot;

  registry.add(
      {"glob", "Find files by name",
       "Finds files matching a glob pattern (e.g. **/*.js, src/**/*.py). Returns paths sorted by modification time.",
       {Field{.name = "pattern", .type = FieldType::Text, .required = true, .description = "Glob pattern",
              .audited = true},
        Field{.name = "dir_path", .type = FieldType::Text, .description = "Base directory (defaults to the root)",
              .audited = true}},
       [conf, pool, max, realRoot](const json::object& args,
                                   const CallContext& call) -> boost::asio::awaitable<ToolResult> {
         std::string base = conf->resolvePath(optionalText(args, "dir_path"));
         std::string pattern(args.at("pattern").get_string());
         auto gone = call.clientGone();
         // A named job: g++ 12 mishandles temporaries inside a co_await operand.
         auto job = [pattern, base, realRoot, gone] { return findFiles(pattern, base, realRoot, gone.get()); };
         std::vector<std::string> found = co_await pool->run(std::move(job));
         if (gone && gone->load()) co_return fail(kStoppedMessage, max);
         if (found.empty()) co_return ok("No matches for \"" + pattern + "\" in " + base, max);
         co_return ok(joinLines(found), max);
       },
       // Walks folders and changes nothing.
       mcp::ToolHints{.readOnly = true, .destructive = false, .idempotent = true, .openWorld = false}});

  registry.add(
      {"grep", "Search file contents",
       "Searches for a regular expression inside files. Returns file:line plus the matching text.",
       {Field{.name = "pattern", .type = FieldType::Text, .required = true, .description = "Regular expression",
              .audited = true},
        Field{.name = "dir_path", .type = FieldType::Text, .description = "Base directory (defaults to the root)",
              .audited = true},
        Field{.name = "glob", .type = FieldType::Text, .description = "Filename filter, e.g. *.ts", .audited = true},
        Field{.name = "case_insensitive", .type = FieldType::Boolean},
        Field{.name = "max_results", .type = FieldType::Integer, .description = "Default 200", .minimum = 1,
              .maximum = 1000}},
       [conf, pool, max](const json::object& args, const CallContext& call) -> boost::asio::awaitable<ToolResult> {
         GrepRequest req;
         req.pattern = args.at("pattern").get_string();
         req.base = conf->resolvePath(optionalText(args, "dir_path"));
         req.nameGlob = optionalText(args, "glob").value_or("");
         req.ignoreCase = args.contains("case_insensitive") && args.at("case_insensitive").as_bool();
         if (args.contains("max_results")) req.maxResults = args.at("max_results").to_number<std::size_t>();
         auto gone = call.clientGone();
         req.cancelled = gone.get();
         // gone rides along so that the flag outlives the job.
         auto job = [req, gone] {
           try {
             return grepTree(req);
           } catch (const regex::RegexTooExpensive&) {
             throw std::runtime_error(
                 "The regular expression is too expensive to evaluate: it backtracks without bound on some line. "
                 "Simplify it (avoid nested quantifiers such as (a+)+).");
           }
         };
         std::vector<std::string> hits = co_await pool->run(std::move(job));
         if (gone && gone->load()) co_return fail(kStoppedMessage, max);
         if (hits.empty()) co_return ok("No matches for /" + req.pattern + "/ in " + req.base, max);
         co_return ok(joinLines(hits), max);
       },
       // Reads files and changes nothing.
       mcp::ToolHints{.readOnly = true, .destructive = false, .idempotent = true, .openWorld = false}});
}

}  // namespace brisk::tools
