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

#include <array>
#include <chrono>
#include <memory>

#include "base/process.h"
#include "tools/result.h"

namespace brisk::tools {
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

}  // namespace

std::vector<std::string> shellCommandLine(std::string_view shell, std::string_view command) {
  if (shell == "cmd") return {"cmd.exe", "/d", "/s", "/c", std::string(command)};
  if (shell == "bash") return {"bash", "-lc", std::string(command)};
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
          std::string(command)};
}

void StreamCapture::take(char32_t c) {
  std::size_t units = text::utf16Units(c);
  if (keptUnits_ < cap_) {
    text::appendUtf8(kept_, c);
    keptUnits_ += units;
  }
  total_ += units;
  trailingWhiteSpace_ = text::isWhiteSpace(c) ? trailingWhiteSpace_ + units : 0;
}

void StreamCapture::feed(std::string_view bytes) {
  decoder_.feed(bytes, [this](char32_t c) { take(c); });
}

void StreamCapture::finish() {
  decoder_.finish([this](char32_t c) { take(c); });
}

std::string_view StreamCapture::trimmedPrefix() const {
  return text::utf16Prefix(kept_, trimmedLength());
}

std::string assembleShellText(const StreamCapture& out, const StreamCapture& err,
                              std::optional<long> timedOutAfterMs, std::optional<int> exitCode,
                              std::size_t maxOutput) {
  // Only a prefix of each stream may be held, so the full length is summed
  // apart from the text.
  std::string text;
  std::size_t length = 0;
  auto add = [&](std::string_view held, std::size_t fullLength) {
    if (length > 0) {
      text += "\n\n";
      length += 2;
    }
    text += held;
    length += fullLength;
  };
  if (out.hasContent()) add(out.trimmedPrefix(), out.trimmedLength());
  if (err.hasContent()) {
    std::string part = "[stderr]\n";
    part += err.trimmedPrefix();
    add(part, 9 + err.trimmedLength());
  }
  if (timedOutAfterMs) {
    std::string line = "[timed out after " + std::to_string(*timedOutAfterMs) + "ms \xE2\x80\x94 process killed]";
    add(line, text::utf16Length(line));
  }
  std::string code = "[exit code: " + (exitCode ? std::to_string(*exitCode) : std::string("null")) + "]";
  add(code, code.size());
  return clampKnownLength(text, length, maxOutput);
}

namespace {

// What one running call shares with its readers and its timer; they may
// outlive the call itself by a moment, so they hold it by shared_ptr.
struct Run {
  Run(asio::any_io_executor ex, std::size_t cap, int outFd, int errFd)
      : out(cap), err(cap), outPipe(ex, outFd), errPipe(ex, errFd), streamsDone(ex) {}
  StreamCapture out, err;
  asio::posix::stream_descriptor outPipe, errPipe;
  asio::steady_timer streamsDone;  // cancelled when both pipes reached their end
  int openStreams = 2;
  bool exited = false;
  bool timedOut = false;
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

// Ends the command at its time-out: SIGTERM to the whole group, then
// SIGKILL to whatever in it still runs after a grace period.
asio::awaitable<void> enforceTimeout(std::shared_ptr<Run> run, pid_t group, long timeoutMs,
                                     std::shared_ptr<asio::steady_timer> timer) {
  boost::system::error_code ec;
  timer->expires_after(std::chrono::milliseconds(timeoutMs));
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || run->exited) co_return;
  run->timedOut = true;
  ::kill(-group, SIGTERM);
  timer->expires_after(kKillGrace);
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (::kill(-group, 0) == 0) ::kill(-group, SIGKILL);
}

asio::awaitable<ToolResult> runShell(const Config& config, const paths::Confinement& confinement,
                                     const json::object& args) {
  std::optional<std::string_view> cwdArg;
  if (auto* v = args.if_contains("cwd")) cwdArg = v->get_string();
  std::string cwd = confinement.resolvePath(cwdArg.value_or("."));
  long timeoutMs = kDefaultTimeoutMs;
  if (auto* v = args.if_contains("timeout_ms")) timeoutMs = static_cast<long>(v->to_number<double>());

  auto line = shellCommandLine(config.shell, args.at("command").get_string());
  process::SpawnSpec spec{line.front(), {line.begin() + 1, line.end()}, cwd, process::environmentWithout("MCP_TOKEN")};
  process::Child child = process::spawn(spec);

  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<Run>(ex, config.maxOutput + 2, child.stdoutFd, child.stderrFd);
  asio::co_spawn(ex, readPipe(run, run->outPipe, run->out), asio::detached);
  asio::co_spawn(ex, readPipe(run, run->errPipe, run->err), asio::detached);
  auto timer = std::make_shared<asio::steady_timer>(ex);
  asio::co_spawn(ex, enforceTimeout(run, child.pid, timeoutMs, timer), asio::detached);

  int status = co_await process::waitForExit(child.pid);
  run->exited = true;
  if (!run->timedOut) timer->cancel();

  if (run->openStreams > 0) {
    boost::system::error_code ec;
    run->streamsDone.expires_after(kDrain);
    // A background job may hold a pipe open for good. The call answers with
    // what arrived; the readers go on draining (and dropping) its output, so
    // the job does not die of a broken pipe at its next line.
    co_await run->streamsDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::optional<int> exitCode;
  if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
  std::optional<long> timedOut;
  if (run->timedOut) timedOut = timeoutMs;
  co_return ToolResult{assembleShellText(run->out, run->err, timedOut, exitCode, config.maxOutput), false};
}

}  // namespace

void registerShellTool(mcp::ToolRegistry& registry, const Config& config, const paths::Confinement& confinement) {
  using mcp::Field;
  using mcp::FieldType;
  registry.add({"bash", "Run a shell command",
                "Runs a command in the machine's shell (" + config.shell +
                    ") and returns stdout, stderr and the exit code. The default working directory is " +
                    config.root + ". Interactive commands are not supported.",
                {Field{.name = "command", .type = FieldType::Text, .required = true, .description = "Command to run"},
                 Field{.name = "cwd", .type = FieldType::Text, .description = "Working directory, relative to the root"},
                 Field{.name = "timeout_ms", .type = FieldType::Integer,
                       .description = "Timeout in milliseconds (default 120000)", .minimum = 1000, .maximum = 600000}},
                [&config, &confinement](const json::object& args) -> asio::awaitable<ToolResult> {
                  co_return co_await runShell(config, confinement, args);
                }});
}

}  // namespace brisk::tools
