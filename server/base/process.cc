#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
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
#include <cstring>
#include <chrono>
#include <stdexcept>

#include "base/errors.h"

extern char** environ;

namespace brisk::process {
namespace asio = boost::asio;

namespace {

int oomScoreFd = -1;

char oomScoreOwn[16] = "";

[[noreturn]] void cannotStart(const SpawnSpec& spec, int err, std::string_view op, std::string_view path) {
  throw std::runtime_error("Cannot start " + spec.program + ": " + systemErrorText(err, op, path));
}

std::string_view pathOf(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    if (e.compare(0, 5, "PATH=") == 0) return std::string_view(e).substr(5);
  }
  return "/bin:/usr/bin";  // what the C library searches when PATH is unset
}

// The program's file: as given when it names a path, otherwise the first
// executable regular file of that name on the search path. 0 or an errno.
int lookUp(const SpawnSpec& spec, std::string& found) {
  if (spec.program.empty()) return ENOENT;
  if (spec.program.find('/') != std::string::npos) {
    found = spec.program;
    return 0;
  }
  int err = ENOENT;
  std::string_view path = pathOf(spec.env);
  for (;;) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + spec.program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        return 0;
      }
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return err;
}

// What the child reports when it cannot run the program.
struct ChildFailure {
  int step;  // 0: exec, 1: chdir, 2: cgroup
  int err;
};

// Between fork and exec only async-signal-safe calls: the parent prepared
// every string and array before it forked.
[[noreturn]] void runChild(const char* file, char* const* argv, char* const* envp, const char* cwd, int outFd,
                           int errFd, int reportFd, int cgroupFd, const char* oomScore) {
  auto report = [reportFd](int step, int err) {
    ChildFailure f{step, err};
    [[maybe_unused]] auto n = ::write(reportFd, &f, sizeof f);
    ::_exit(127);
  };
  ::setpgid(0, 0);  // its own group, so a time-out reaches every descendant
  if (cgroupFd >= 0 && ::write(cgroupFd, "0", 1) < 0) report(2, errno);
  if (oomScore) {
    // The kernel is to kill what the tools run before the server.
    int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      [[maybe_unused]] auto n = ::write(fd, oomScore, std::strlen(oomScore));
      ::close(fd);
    }
  }
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) report(0, errno);
  if (null == 0) ::fcntl(0, F_SETFD, 0);  // dup2 onto itself keeps close-on-exec
  // Nothing else of the server's reaches the program: no socket, no file.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  if (::chdir(cwd) != 0) report(1, errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(file, argv, envp);
  report(0, errno);
  ::_exit(127);
}

}  // namespace

void keepOomScoreFile(int fd) {
  ssize_t n = ::pread(fd, oomScoreOwn, sizeof oomScoreOwn - 1, 0);
  if (n <= 0) {
    ::close(fd);
    return;
  }
  oomScoreOwn[n] = '\0';
  oomScoreFd = fd;
}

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
  std::string file;
  if (int err = lookUp(spec, file)) cannotStart(spec, err, "spawn", spec.program);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string oomScore = spec.oomScoreAdj ? std::to_string(*spec.oomScoreAdj) : std::string();

  int out[2], err[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) cannotStart(spec, errno, "pipe", "");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    cannotStart(spec, e, "pipe", "");
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    cannotStart(spec, e, "pipe", "");
  }

  // Raising a score needs no privilege; going back down to where it was
  // is allowed too, since it never goes below the floor a privileged
  // writer (systemd) set. Spawns happen on one thread, one at a time.
  const bool raised = spec.oomScoreAdj && oomScoreFd >= 0 &&
                      ::pwrite(oomScoreFd, oomScore.data(), oomScore.size(), 0) == static_cast<ssize_t>(oomScore.size());
  pid_t pid = ::fork();
  if (pid != 0 && raised) {
    [[maybe_unused]] auto n = ::pwrite(oomScoreFd, oomScoreOwn, std::strlen(oomScoreOwn), 0);
  }
  if (pid == 0) {
    runChild(file.c_str(), argv.data(), envp.data(), spec.cwd.c_str(), out[1], err[1], report[1], spec.cgroupProcsFd,
             spec.oomScoreAdj && !raised ? oomScore.c_str() : nullptr);
  }
  int forkErr = errno;
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  if (pid < 0) {
    for (int fd : {out[0], err[0], report[0]}) ::close(fd);
    cannotStart(spec, forkErr, "spawn", spec.program);
  }
  // The report pipe closes at exec: nothing read means the program runs.
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(out[0]);
    ::close(err[0]);
    if (failure.step == 1) cannotStart(spec, failure.err, "chdir", spec.cwd);
    cannotStart(spec, failure.err, "spawn", spec.program);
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
    if (r == pid || (r < 0 && errno != EINTR)) {
      co_return status;
    }
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace brisk::process
