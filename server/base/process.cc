#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "base/errors.h"

extern char** environ;

namespace brisk::process {
namespace asio = boost::asio;

namespace {

struct FileActions {
  posix_spawn_file_actions_t a;
  FileActions() { posix_spawn_file_actions_init(&a); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a); }
};

struct Attributes {
  posix_spawnattr_t a;
  Attributes() { posix_spawnattr_init(&a); }
  ~Attributes() { posix_spawnattr_destroy(&a); }
};

[[noreturn]] void cannotStart(const SpawnSpec& spec, int err, std::string_view op, std::string_view path) {
  throw std::runtime_error("Cannot start " + spec.program + ": " + systemErrorText(err, op, path));
}

}  // namespace

std::vector<std::string> environmentWithout(std::string_view name) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') continue;
    out.emplace_back(entry);
  }
  return out;
}

Child spawn(const SpawnSpec& spec) {
  // Checked first so that a bad folder is reported as such, not as a
  // missing program.
  struct stat st {};
  if (::stat(spec.cwd.c_str(), &st) != 0) cannotStart(spec, errno, "chdir", spec.cwd);
  if (!S_ISDIR(st.st_mode)) cannotStart(spec, ENOTDIR, "chdir", spec.cwd);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) cannotStart(spec, errno, "pipe", "");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    cannotStart(spec, e, "pipe", "");
  }

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.a, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.a, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa.a, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa.a, spec.cwd.c_str());

  Attributes at;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&at.a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&at.a, 0);  // its own group, so a time-out reaches every descendant
  posix_spawnattr_setsigmask(&at.a, &none);
  posix_spawnattr_setsigdefault(&at.a, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, spec.program.c_str(), &fa.a, &at.a, argv.data(), envp.data());
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    cannotStart(spec, rc, "spawn", spec.program);
  }
  return Child{pid, out[0], err[0]};
}

asio::awaitable<int> waitForExit(pid_t pid) {
  auto executor = co_await asio::this_coro::executor;
  int status = 0;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor fd(executor, pidfd);
    boost::system::error_code ec;
    co_await fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    co_return status;
  }
  // Kernels without pidfd: poll without blocking the loop.
  asio::steady_timer timer(executor);
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) co_return status;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace brisk::process
