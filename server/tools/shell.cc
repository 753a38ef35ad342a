#include "tools/shell.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <memory>

#include "base/process.h"
#include "mcp/tool_result.h"

namespace brisk::tools {
using mcp::ToolResult;
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr long kDefaultTimeoutMs = 120'000;
// After a time-out, what still runs in the group gets SIGKILL this much later.
constexpr auto kKillGrace = 2s;
// Once the shell has ended, output still in flight is awaited this long; a
// background job that keeps the pipes open does not hold the call longer.
constexpr auto kDrain = 300ms;
// How often a time-out looks whether the call's processes are gone.
constexpr auto kPoll = 20ms;
// Tool processes are the kernel's first choice when memory runs out.
constexpr int kToolOomScoreAdj = 1000;

}  // namespace

std::vector<std::string> shellCommandLine(std::string_view shell, std::string_view command) {
  if (shell == "cmd") return {"cmd.exe", "/d", "/s", "/c", std::string(command)};
  if (shell == "bash") return {"bash", "-lc", std::string(command)};
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
          std::string(command)};
}

namespace {

// Drops characters from the front of `s` until at most `keep` code units
// are left.
void keepLast(std::string& s, std::size_t& units, std::size_t keep) {
  std::string_view rest = text::utf16Suffix(s, keep);
  units = text::utf16Length(rest);
  s.erase(0, s.size() - rest.size());
}

}  // namespace

void StreamCapture::take(char32_t c) {
  const std::size_t units = text::utf16Units(c);
  if (headUnits_ < cap_) {
    text::appendUtf8(head_, c);
    headUnits_ += units;
  }
  total_ += units;
  // The end is kept twice the cap long before it is cut back, so each
  // character is moved a bounded number of times.
  const std::size_t slack = 2 * cap_ + 2;
  if (text::isWhiteSpace(c)) {
    trailingWhiteSpace_ += units;
    text::appendUtf8(pending_, c);
    pendingUnits_ += units;
    if (pendingUnits_ > slack) keepLast(pending_, pendingUnits_, cap_);
    return;
  }
  trailingWhiteSpace_ = 0;
  if (pendingUnits_ > 0) {
    tail_ += pending_;
    tailUnits_ += pendingUnits_;
    pending_.clear();
    pendingUnits_ = 0;
  }
  text::appendUtf8(tail_, c);
  tailUnits_ += units;
  if (tailUnits_ > slack) keepLast(tail_, tailUnits_, cap_);
}

void StreamCapture::feed(std::string_view bytes) {
  decoder_.feed(bytes, [this](char32_t c) { take(c); });
}

void StreamCapture::finish() {
  decoder_.finish([this](char32_t c) { take(c); });
}

std::string_view StreamCapture::trimmedPrefix() const {
  return text::utf16Prefix(head_, trimmedLength());
}

std::string_view StreamCapture::trimmedSuffix(std::size_t units) const {
  return text::utf16Suffix(tail_, std::min(units, cap_));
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

// What one running call shares with its readers and its timer; they may
// outlive the call itself by a moment, so they hold it by shared_ptr.
struct Run {
  Run(asio::any_io_executor ex, std::size_t cap, int outFd, int errFd)
      : out(cap), err(cap), outPipe(ex, outFd), errPipe(ex, errFd), streamsDone(ex), ended(ex) {}
  StreamCapture out, err;
  asio::posix::stream_descriptor outPipe, errPipe;
  asio::steady_timer streamsDone;  // cancelled when both pipes reached their end
  asio::steady_timer ended;        // cancelled once a timed-out call has nothing left running
  std::unique_ptr<cgroup::CallGroup> group;  // the call's cgroup, where the server has them
  int openStreams = 2;
  bool exited = false;
  bool timedOut = false;
  bool cleanedUp = false;
};

asio::awaitable<void> readPipe(std::shared_ptr<Run> run, asio::posix::stream_descriptor& pipe, StreamCapture& cap) {
  std::array<char, 16384> buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) cap.feed(std::string_view(buf.data(), n));
    if (ec) break;
  }
  cap.finish();
  if (--run->openStreams == 0) run->streamsDone.cancel();
}

// Whether anything the call started still runs: in its cgroup, or else in
// its process group.
bool anythingLeft(const Run& run, pid_t group) {
  if (run.group) return run.group->populated();
  return ::kill(-group, 0) == 0;
}

// Ends the command at its time-out: SIGTERM to the process group, so that
// well-behaved programs can clean up; then, once they are gone or the grace
// period is over, SIGKILL to everything left. With a cgroup of its own that
// is every process the call started, those that left the group with setsid
// or ignore signals included.
asio::awaitable<void> enforceTimeout(std::shared_ptr<Run> run, pid_t group, long timeoutMs,
                                     std::shared_ptr<asio::steady_timer> timer) {
  boost::system::error_code ec;
  timer->expires_after(std::chrono::milliseconds(timeoutMs));
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || run->exited) co_return;
  run->timedOut = true;
  ::kill(-group, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kKillGrace;
  while (anythingLeft(*run, group) && std::chrono::steady_clock::now() < deadline) {
    timer->expires_after(kPoll);
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (::kill(-group, 0) == 0) ::kill(-group, SIGKILL);
  if (run->group) {
    if (run->group->populated()) run->group->kill();
    // cgroup.kill is asynchronous: wait (briefly) until the cgroup is empty.
    for (int i = 0; i < 100 && run->group->populated(); ++i) {
      timer->expires_after(kPoll);
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  run->cleanedUp = true;
  run->ended.cancel();
}

}  // namespace

ShellProcess startShell(const Config& config, cgroup::ToolGroups* groups, std::string_view command,
                        const std::string& cwd, const std::vector<std::string>& extraEnv) {
  auto line = shellCommandLine(config.shell, command);
  process::SpawnSpec spec{line.front(), {line.begin() + 1, line.end()}, cwd, process::environmentWithout("MCP_TOKEN")};
  spec.env.insert(spec.env.end(), extraEnv.begin(), extraEnv.end());
  spec.oomScoreAdj = kToolOomScoreAdj;
  ShellProcess started;
  if (groups) {
    groups->sweep();
    try {
      started.group = groups->newCall();
      spec.cgroupProcsFd = started.group->procsFd();
    } catch (const std::exception& e) {
      // The command still runs, contained by its process group only.
      std::cerr << "tools: " << e.what() << "; this command runs in the server's cgroup" << std::endl;
    }
  }
  try {
    started.child = process::spawn(spec);
  } catch (...) {
    if (started.group) started.group->removeIfEmpty();
    throw;
  }
  if (started.group) started.group->closeProcsFd();
  return started;
}

namespace {

asio::awaitable<ToolResult> runShell(const Config& config, const paths::Confinement& confinement,
                                     cgroup::ToolGroups* groups, const json::object& args) {
  std::optional<std::string_view> cwdArg;
  if (auto* v = args.if_contains("cwd")) cwdArg = v->get_string();
  std::string cwd = confinement.resolvePath(cwdArg.value_or("."));
  long timeoutMs = kDefaultTimeoutMs;
  if (auto* v = args.if_contains("timeout_ms")) timeoutMs = static_cast<long>(v->to_number<double>());

  auto [child, group] = startShell(config, groups, args.at("command").get_string(), cwd);

  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<Run>(ex, config.maxOutput + 2, child.stdoutFd, child.stderrFd);
  run->group = std::move(group);
  run->ended.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(ex, readPipe(run, run->outPipe, run->out), asio::detached);
  asio::co_spawn(ex, readPipe(run, run->errPipe, run->err), asio::detached);
  auto timer = std::make_shared<asio::steady_timer>(ex);
  asio::co_spawn(ex, enforceTimeout(run, child.pid, timeoutMs, timer), asio::detached);

  int status = co_await process::waitForExit(child.pid);
  run->exited = true;
  boost::system::error_code ec;
  if (run->timedOut) {
    // A call that timed out leaves nothing behind: wait for the kill.
    if (!run->cleanedUp) co_await run->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } else {
    timer->cancel();
  }

  if (run->openStreams > 0) {
    run->streamsDone.expires_after(kDrain);
    // A background job may hold a pipe open for good. The call answers with
    // what arrived; the readers go on draining (and dropping) its output, so
    // the job does not die of a broken pipe at its next line.
    co_await run->streamsDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Background jobs of a call that ended normally keep its cgroup; a later
  // call's sweep removes it once they are gone.
  if (run->group) run->group->removeIfEmpty();
  std::optional<int> exitCode;
  if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
  std::optional<long> timedOut;
  if (run->timedOut) timedOut = timeoutMs;
  ToolResult result{assembleShellText(run->out, run->err, timedOut, exitCode, config.maxOutput), false};
  if (run->timedOut) result.auditOutcome = "timed out";
  result.auditDetail = "exit=" + (exitCode ? std::to_string(*exitCode) : std::string("null"));
  co_return result;
}

}  // namespace

void registerShellTool(mcp::ToolRegistry& registry, const Config& config, const paths::Confinement& confinement,
                       cgroup::ToolGroups* groups) {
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
                [&config, &confinement, groups](const json::object& args) -> asio::awaitable<ToolResult> {
                  co_return co_await runShell(config, confinement, groups, args);
                },
                // Runs whatever command it is given: it can delete anything the account may, and reach the network.
                mcp::ToolHints{.readOnly = false, .destructive = true, .idempotent = false, .openWorld = true}});
}

}  // namespace brisk::tools
