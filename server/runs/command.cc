#include "runs/command.h"

#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>

namespace brisk::runs {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Once the shell has ended, output still in flight is awaited this long; a
// background job that keeps the pipes open does not hold the call longer.
constexpr auto kDrain = 300ms;

// What one running call shares with its readers and its timer; they may
// outlive the call itself by a moment, so they hold it by shared_ptr.
struct Call {
  Call(asio::any_io_executor ex, std::size_t cap, const Tree& tree)
      : outcome(cap), outPipe(ex, tree.stdoutFd()), errPipe(ex, tree.stderrFd()), streamsDone(ex), ended(ex),
        timer(ex) {}
  CommandOutcome outcome;
  asio::posix::stream_descriptor outPipe, errPipe;
  asio::steady_timer streamsDone;  // cancelled when both pipes reached their end
  asio::steady_timer ended;        // cancelled once a timed-out call has nothing left running
  asio::steady_timer timer;
  int openStreams = 2;
  bool exited = false;
  bool cleanedUp = false;
};

asio::awaitable<void> readPipe(std::shared_ptr<Call> call, asio::posix::stream_descriptor& pipe,
                               StreamCapture& capture) {
  std::array<char, 16384> buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) capture.feed(std::string_view(buf.data(), n));
    if (ec) break;
  }
  capture.finish();
  if (--call->openStreams == 0) call->streamsDone.cancel();
}

asio::awaitable<void> enforceTimeout(std::shared_ptr<Call> call, std::shared_ptr<Tree> tree,
                                     std::chrono::milliseconds timeout) {
  boost::system::error_code ec;
  call->timer.expires_after(timeout);
  co_await call->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || call->exited) co_return;
  call->outcome.timedOut = true;
  co_await tree->end(kKillGrace);
  call->cleanedUp = true;
  call->ended.cancel();
}

}  // namespace

asio::awaitable<CommandOutcome> runCommand(Roster& roster, const Launch& launch, const char* tagName,
                                           std::chrono::milliseconds timeout, std::size_t capUnits) {
  auto tree = roster.start(launch, tagName);
  auto ex = co_await asio::this_coro::executor;
  auto call = std::make_shared<Call>(ex, capUnits, *tree);
  call->ended.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(ex, readPipe(call, call->outPipe, call->outcome.out), asio::detached);
  asio::co_spawn(ex, readPipe(call, call->errPipe, call->outcome.err), asio::detached);
  asio::co_spawn(ex, enforceTimeout(call, tree, timeout), asio::detached);

  const int status = co_await tree->reap();
  call->exited = true;
  boost::system::error_code ec;
  if (call->outcome.timedOut) {
    // A call that timed out leaves nothing behind: wait for the kill.
    if (!call->cleanedUp) co_await call->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } else {
    call->timer.cancel();
  }
  if (call->openStreams > 0) {
    call->streamsDone.expires_after(kDrain);
    // A background job may hold a pipe open for good. The call answers with
    // what arrived; the readers go on draining (and dropping) its output, so
    // the job does not die of a broken pipe at its next line.
    co_await call->streamsDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // A cgroup left empty goes now; what runs on in the background stays on
  // the roster until it ends.
  if (tree->contained() && !tree->anythingLeft()) tree->tidy();
  if (WIFEXITED(status)) call->outcome.exitCode = WEXITSTATUS(status);
  // A copy: the readers may still be draining into the call's own.
  CommandOutcome outcome = call->outcome;
  co_return outcome;
}

}  // namespace brisk::runs
