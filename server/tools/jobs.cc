#include "tools/jobs.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "base/text.h"
#include "mcp/tool_result.h"
#include "tools/shell.h"

namespace brisk::tools {
using mcp::ok;
using mcp::ToolResult;
using runs::Job;
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr long kDefaultTimeoutMs = 3'600'000;
constexpr long kDefaultWaitMs = 10'000;
// What job_start waits for the job's first output (or its end).
constexpr auto kFirstOutputWait = 2s;
// Room kept in every answer for the lines after the output.
constexpr std::size_t kTrailerUnits = 200;
constexpr std::size_t kListedCommandUnits = 80;

std::string utcTime(std::time_t t, const char* format = "%Y-%m-%d %H:%M:%S UTC") {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string oneLine(std::string_view command) {
  std::string s = text::decodeUtf8(command);
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  std::string_view t = text::trim(s);
  if (text::utf16Length(t) <= kListedCommandUnits) return std::string(t);
  return std::string(text::utf16Prefix(t, kListedCommandUnits - 1)) + "\xE2\x80\xA6";
}

}  // namespace

struct JobTools {
  const Config& config;
  const paths::Confinement& confinement;
  runs::JobTable& table;

  std::size_t budget() const {
    return config.maxOutput > kTrailerUnits * 2 ? config.maxOutput - kTrailerUnits : config.maxOutput / 2 + 1;
  }

  std::shared_ptr<Job> find(const json::object& args) const {
    return table.find(args.at("job_id").to_number<std::int64_t>());
  }

  // Output of one file from `offset` on, as much as the answer holds, then
  // the next offset and the status line.
  std::string answer(const Job& job, runs::JobFile file, std::uint64_t offset, std::size_t reserved = 0,
                     std::uint64_t* next = nullptr) const {
    const std::size_t units = budget() > reserved + 1 ? budget() - reserved : 1;
    // A UTF-16 code unit takes at least one byte, so this many bytes hold
    // at least as many units as fit.
    std::string bytes = job.read(file, offset, units);
    const bool final = job.quiet() && offset + bytes.size() >= job.size(file);
    const std::size_t take = runs::outputCut(bytes, units, final);
    std::string out = text::decodeUtf8(std::string_view(bytes).substr(0, take));
    std::string text = out.empty() ? std::string("(no new output)") : std::move(out);
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "[next offset: " + std::to_string(offset + take) + "]\n";
    if (next) *next = offset + take;
    text += runs::jobStatusLine(job.status());
    return text;
  }

  asio::awaitable<ToolResult> start(const json::object& args) {
    std::optional<std::string_view> cwdArg;
    if (auto* v = args.if_contains("cwd")) cwdArg = v->get_string();
    std::string cwd = confinement.resolvePath(cwdArg.value_or("."));
    long timeoutMs = kDefaultTimeoutMs;
    if (auto* v = args.if_contains("timeout_ms")) timeoutMs = static_cast<long>(v->to_number<double>());
    std::string command(args.at("command").get_string());

    auto job = table.start(shellLaunch(config, command, cwd), command, timeoutMs);
    // What it prints in its first moments, or all of it if it ends first.
    co_await table.waitUntil(job, [&] { return job->quiet(); }, kFirstOutputWait);
    std::string text = "Started job " + std::to_string(job->id()) + " in " + cwd + ". Its output is kept in " +
                       job->dir() +
                       "/ (output: both streams; stdout and stderr: each alone); read more with job_output.\n\n";
    std::uint64_t next = 0;
    text += answer(*job, runs::kOutput, 0, text::utf16Length(text), &next);
    ToolResult result = ok(text, config.maxOutput);
    result.auditDetail = "job=" + std::to_string(job->id());
    result.structured = runs::jobStatusRecord(job->status());
    (*result.structured)["cwd"] = cwd;
    (*result.structured)["folder"] = job->dir() + "/";
    (*result.structured)["next_offset"] = next;
    co_return result;
  }

  asio::awaitable<ToolResult> output(const json::object& args) {
    auto job = find(args);
    std::uint64_t offset = 0;
    if (auto* v = args.if_contains("offset")) offset = v->to_number<std::uint64_t>();
    long waitMs = kDefaultWaitMs;
    if (auto* v = args.if_contains("wait_ms")) waitMs = static_cast<long>(v->to_number<double>());
    runs::JobFile file = runs::kOutput;
    if (auto* v = args.if_contains("stream")) {
      std::string_view s = v->get_string();
      file = s == "stdout" ? runs::kStdout : s == "stderr" ? runs::kStderr : runs::kOutput;
    }
    if (offset > job->size(file))
      throw std::runtime_error("Offset " + std::to_string(offset) + " is past the end of job " +
                               std::to_string(job->id()) + "'s " + runs::kJobFiles[file] + " (" +
                               std::to_string(job->size(file)) + " bytes so far).");
    if (offset == job->size(file) && waitMs > 0)
      co_await table.waitUntil(
          job, [&] { return job->size(file) > offset || job->quiet(); }, std::chrono::milliseconds(waitMs));
    // Forgotten while it waited (its files are emptied): say so, as for any later call.
    if (!table.holds(job->id())) find(args);
    std::uint64_t next = 0;
    ToolResult result = ok(answer(*job, file, offset, 0, &next), config.maxOutput);
    result.auditDetail = "job=" + std::to_string(job->id());
    result.structured = runs::jobStatusRecord(job->status());
    (*result.structured)["next_offset"] = next;
    co_return result;
  }

  asio::awaitable<ToolResult> stop(const json::object& args) {
    auto job = find(args);
    co_await table.stop(job);
    ToolResult result = ok(runs::jobStatusLine(job->status()), config.maxOutput);
    result.auditDetail = "job=" + std::to_string(job->id());
    co_return result;
  }

  ToolResult list() {
    std::string text;
    json::array listed;
    for (const auto& job : table.list()) {
      text += runs::jobStatusLine(job->status()) + " started " + utcTime(job->startedAt()) + ": " +
              oneLine(job->command()) + '\n';
      json::object entry = runs::jobStatusRecord(job->status());
      entry["started"] = utcTime(job->startedAt(), "%Y-%m-%dT%H:%M:%SZ");
      entry["command"] = oneLine(job->command());
      listed.emplace_back(std::move(entry));
    }
    if (text.empty()) text = "No jobs.\n";
    const std::uint64_t heldBytes = table.bytesHeld();
    char held[32];
    std::snprintf(held, sizeof held, "%.1f MiB", static_cast<double>(heldBytes) / (1024 * 1024));
    text += "[jobs folder: " + std::string(held) + " of " + runs::mebibytes(table.settings().budget) +
            " in use; the oldest finished jobs are forgotten to stay within it]";
    ToolResult result = ok(text, config.maxOutput);
    result.structured = json::object{
        {"jobs", std::move(listed)}, {"bytes_held", heldBytes}, {"budget_bytes", table.settings().budget}};
    return result;
  }
};

void registerJobTools(mcp::ToolRegistry& registry, const Config& config, const paths::Confinement& confinement,
                      runs::JobTable& jobs) {
  using mcp::Field;
  using mcp::FieldType;
  auto tools = std::make_shared<JobTools>(JobTools{config, confinement, jobs});
  const Field jobId{.name = "job_id", .type = FieldType::Integer, .required = true,
                    .description = "The job's number, as job_start gave it", .minimum = 1, .audited = true};
  // The record answers: the job's status, and what each tool adds to it.
  const std::vector<Field> status{
      Field{.name = "job_id", .type = FieldType::Integer, .required = true, .description = "The job's number"},
      Field{.name = "state", .type = FieldType::Enum, .required = true,
            .values = {"running", "exited", "killed", "timed_out"}},
      Field{.name = "exit_code", .type = FieldType::Integer, .description = "Its exit code, once it has exited"},
      Field{.name = "signal", .type = FieldType::Text, .description = "The signal that ended it, once killed"},
      Field{.name = "seconds", .type = FieldType::Number, .required = true,
            .description = "How long it has run, or ran"},
      Field{.name = "output_lost_bytes", .type = FieldType::Integer,
            .description = "Output that could not be written, if any"},
      Field{.name = "output_lost", .type = FieldType::Text, .description = "Why that output was lost"}};
  const Field nextOffset{.name = "next_offset", .type = FieldType::Integer, .required = true,
                         .description = "The offset to ask job_output for next"};
  auto with = [&status](std::vector<Field> more) {
    std::vector<Field> all = status;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };

  registry.add({"job_start", "Start a background job",
                "Starts a command in the machine's shell (" + config.shell +
                    ") as a background job and returns at once: the job's number, its first output and its "
                    "status. The job runs on when the client goes away; read its output with job_output. "
                    "Use it for builds, test runs and anything that takes more than a minute. The default "
                    "working directory is " + config.root + ".",
                {Field{.name = "command", .type = FieldType::Text, .required = true, .description = "Command to run",
                       .audited = true},
                 Field{.name = "cwd", .type = FieldType::Text, .description = "Working directory, relative to the root",
                       .audited = true},
                 Field{.name = "timeout_ms", .type = FieldType::Integer,
                       .description = "Timeout in milliseconds (default 3600000)", .minimum = 1000,
                       .maximum = 86'400'000}},
                [tools](const json::object& args) -> asio::awaitable<ToolResult> {
                  co_return co_await tools->start(args);
                },
                // Runs whatever command it is given: it can delete anything the account may, and reach the network.
                mcp::ToolHints{.readOnly = false, .destructive = true, .idempotent = false, .openWorld = true},
                with({Field{.name = "cwd", .type = FieldType::Text, .required = true,
                            .description = "The folder it started in"},
                      Field{.name = "folder", .type = FieldType::Text, .required = true,
                            .description = "Where its output files are kept"},
                      nextOffset})});

  registry.add({"job_output", "Read a job's output",
                "Returns a background job's output from an offset on, waiting up to wait_ms for new output or "
                "the job's end; then the offset to ask for next and the job's status.",
                {jobId,
                 Field{.name = "offset", .type = FieldType::Integer,
                       .description = "Where to read from, as the last answer's next offset gave it (default 0)",
                       .minimum = 0},
                 Field{.name = "wait_ms", .type = FieldType::Integer,
                       .description = "How long to wait for new output (default 10000)", .minimum = 0,
                       .maximum = 30'000},
                 Field{.name = "stream", .type = FieldType::Enum,
                       .description = "output: both streams as they came (default); stdout or stderr: one alone",
                       .values = {"output", "stdout", "stderr"}}},
                [tools](const json::object& args) -> asio::awaitable<ToolResult> {
                  co_return co_await tools->output(args);
                },
                // Reads a job's output files and changes nothing; it may wait, but never acts on the job.
                mcp::ToolHints{.readOnly = true, .destructive = false, .idempotent = true, .openWorld = false},
                with({nextOffset})});

  registry.add({"job_stop", "Stop a background job",
                "Stops a background job and every process it started, and returns its status.",
                {jobId},
                [tools](const json::object& args) -> asio::awaitable<ToolResult> {
                  co_return co_await tools->stop(args);
                },
                // Ends a job's processes (destructive); stopping an ended job changes nothing more.
                mcp::ToolHints{.readOnly = false, .destructive = true, .idempotent = true, .openWorld = false}});

  registry.add({"job_list", "List background jobs",
                "Lists the background jobs, newest first: number, status, when each started and its command; "
                "then how much of the jobs folder's budget their output uses.",
                {},
                [tools](const json::object&) -> asio::awaitable<ToolResult> { co_return tools->list(); },
                // Lists the jobs; all it may remove is what the retention rule already gave up (old finished jobs).
                mcp::ToolHints{.readOnly = true, .destructive = false, .idempotent = true, .openWorld = false},
                {Field{.name = "jobs", .type = FieldType::RecordList, .required = true,
                       .description = "Newest first",
                       .recordFields = with({Field{.name = "started", .type = FieldType::Text, .required = true,
                                                   .description = "When it started, in UTC (ISO 8601)"},
                                             Field{.name = "command", .type = FieldType::Text, .required = true,
                                                   .description = "Its command on one line, shortened"}})},
                 Field{.name = "bytes_held", .type = FieldType::Integer, .required = true,
                       .description = "What the jobs' files hold"},
                 Field{.name = "budget_bytes", .type = FieldType::Integer, .required = true,
                       .description = "What the jobs folder may hold"}}});
}

}  // namespace brisk::tools
