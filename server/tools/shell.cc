#include "tools/shell.h"

#include <chrono>
#include <vector>

#include "base/process.h"
#include "mcp/tool_result.h"
#include "runs/command.h"

namespace brisk::tools {
using mcp::ToolResult;
using runs::StreamCapture;
namespace asio = boost::asio;
namespace json = boost::json;

namespace {
constexpr long kDefaultTimeoutMs = 120'000;
// Set in the environment of every process of a call, so that what a call
// leaves running is found where the server has no cgroups.
constexpr const char* kCallTag = "BRISKLET_CALL";
}  // namespace

std::vector<std::string> shellCommandLine(std::string_view shell, std::string_view command) {
  if (shell == "cmd") return {"cmd.exe", "/d", "/s", "/c", std::string(command)};
  if (shell == "bash") return {"bash", "-lc", std::string(command)};
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
          std::string(command)};
}

runs::Launch shellLaunch(const Config& config, std::string_view command, std::string cwd) {
  return {shellCommandLine(config.shell, command), std::move(cwd), process::environmentWithout("MCP_TOKEN")};
}

std::string assembleShellText(const StreamCapture& out, const StreamCapture& err,
                              std::optional<long> timedOutAfterMs, std::optional<int> exitCode,
                              std::size_t maxOutput) {
  std::vector<std::string> status;
  if (timedOutAfterMs) {
    status.push_back("[timed out after " + std::to_string(*timedOutAfterMs) + "ms \xE2\x80\x94 process killed]");
  }
  status.push_back("[exit code: " + (exitCode ? std::to_string(*exitCode) : std::string("null")) + "]");

  const std::size_t outLength = out.trimmedLength(), errLength = err.trimmedLength();
  // Everything but the two streams' text: the "[stderr]" heading, the
  // status lines and the blank lines between the parts.
  std::size_t parts = status.size() + (outLength > 0) + (errLength > 0);
  std::size_t fixed = 2 * (parts - 1) + (errLength > 0 ? 9 : 0);
  for (const auto& line : status) fixed += text::utf16Length(line);

  std::string text;
  auto add = [&text](std::string_view part) {
    if (!text.empty()) text += "\n\n";
    text += part;
  };

  if (outLength + errLength + fixed <= maxOutput) {
    // Fits: both captures hold their whole stream.
    if (outLength > 0) add(out.trimmedPrefix());
    if (errLength > 0) add("[stderr]\n" + std::string(err.trimmedPrefix()));
    for (const auto& line : status) add(line);
    return text;
  }

  // Over the cap. The status lines always stay, so the model learns how the
  // command ended. Of the rest, error output takes up to half (a failing
  // build says why at the end of it) and output the remainder, whatever one
  // stream leaves unused going to the other. Output keeps a third for its
  // beginning (what ran) and two thirds for its end (where logs put their
  // summary and the last error).
  const std::size_t budget = maxOutput > fixed ? maxOutput - fixed : 0;
  std::size_t errKeep = std::min(errLength, budget / 2);
  const std::size_t outKeep = std::min(outLength, budget - errKeep);
  errKeep = std::min(errLength, budget - outKeep);

  std::string_view outHead, outTail, errTail;
  if (outKeep == outLength) {
    outHead = out.trimmedPrefix();
  } else {
    outHead = text::utf16Prefix(out.trimmedPrefix(), outKeep / 3);
    outTail = out.trimmedSuffix(outKeep - outKeep / 3);
  }
  errTail = err.trimmedSuffix(errKeep);
  const std::size_t kept = text::utf16Length(outHead) + text::utf16Length(outTail) + text::utf16Length(errTail);
  const std::string notice =
      "... [output truncated, " + std::to_string(outLength + errLength - kept) + " characters omitted]";

  // One notice, at the first place something was left out; it counts what
  // both streams lost.
  const bool outCut = outKeep < outLength;
  if (outLength > 0) {
    std::string part(outHead);
    if (outCut) {
      for (std::string_view piece : {std::string_view(notice), outTail}) {
        if (piece.empty()) continue;
        if (!part.empty()) part += "\n\n";
        part += piece;
      }
    }
    add(part);
  }
  if (errLength > 0) {
    std::string part = "[stderr]";
    std::string body;
    if (!outCut) body = notice;
    if (!errTail.empty()) body += (body.empty() ? "" : "\n\n") + std::string(errTail);
    if (!body.empty()) part += "\n" + body;
    add(part);
  }
  for (const auto& line : status) add(line);
  return text;
}

namespace {

asio::awaitable<ToolResult> runShell(const Config& config, const paths::Confinement& confinement, runs::Roster& roster,
                                     const json::object& args) {
  std::optional<std::string_view> cwdArg;
  if (auto* v = args.if_contains("cwd")) cwdArg = v->get_string();
  std::string cwd = confinement.resolvePath(cwdArg.value_or("."));
  long timeoutMs = kDefaultTimeoutMs;
  if (auto* v = args.if_contains("timeout_ms")) timeoutMs = static_cast<long>(v->to_number<double>());

  const auto outcome = co_await runs::runCommand(roster, shellLaunch(config, args.at("command").get_string(), cwd),
                                                 kCallTag, std::chrono::milliseconds(timeoutMs), config.maxOutput + 2);
  std::optional<long> timedOut;
  if (outcome.timedOut) timedOut = timeoutMs;
  ToolResult result{assembleShellText(outcome.out, outcome.err, timedOut, outcome.exitCode, config.maxOutput), false};
  if (outcome.timedOut) result.auditOutcome = "timed out";
  result.auditDetail = "exit=" + (outcome.exitCode ? std::to_string(*outcome.exitCode) : std::string("null"));
  co_return result;
}

}  // namespace

void registerShellTool(mcp::ToolRegistry& registry, const Config& config, const paths::Confinement& confinement,
                       runs::Roster& roster) {
  using mcp::Field;
  using mcp::FieldType;
  registry.add({"bash", "Run a shell command",
                "Runs a command in the machine's shell (" + config.shell +
                    ") and returns stdout, stderr and the exit code. The default working directory is " +
                    config.root + ". Interactive commands are not supported.",
                {Field{.name = "command", .type = FieldType::Text, .required = true, .description = "Command to run",
                       .audited = true},
                 Field{.name = "cwd", .type = FieldType::Text, .description = "Working directory, relative to the root",
                       .audited = true},
                 Field{.name = "timeout_ms", .type = FieldType::Integer,
                       .description = "Timeout in milliseconds (default 120000)", .minimum = 1000, .maximum = 600000}},
                [&config, &confinement, &roster](const json::object& args) -> asio::awaitable<ToolResult> {
                  co_return co_await runShell(config, confinement, roster, args);
                },
                // Runs whatever command it is given: it can delete anything the account may, and reach the network.
                mcp::ToolHints{.readOnly = false, .destructive = true, .idempotent = false, .openWorld = true}});
}

}  // namespace brisk::tools
