#include "runs/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string_view>
#include <vector>

namespace brisk::runs {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Tool processes are the kernel's first choice when memory runs out.
constexpr int kToolOomScoreAdj = 1000;

// A small /proc file, read whole (an environment may be long).
bool readProcFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (4u << 20)) break;
  }
  ::close(fd);
  return true;
}

// The first of `tags` that the process's environment holds, if any.
const std::string* tagOf(pid_t pid, const std::set<std::string>& tags, std::string& scratch) {
  if (!readProcFile("/proc/" + std::to_string(pid) + "/environ", scratch)) return nullptr;
  std::string_view rest = scratch;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const auto it = tags.find(std::string(rest.substr(0, end)));
    if (it != tags.end()) return &*it;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return nullptr;
}

// How often the process ids have wrapped around, as far as seen: the last
// id given out is looked at whenever a tree starts or is looked for, far
// more often than the ids can go round (that takes pid_max new processes).
std::uint64_t pidWraps = 0;
long lastPidSeen = 0;

void observePids() {
  std::string text;
  if (!readProcFile("/proc/sys/kernel/ns_last_pid", text)) return;
  const long last = std::strtol(text.c_str(), nullptr, 10);
  if (last < lastPidSeen) ++pidWraps;
  lastPidSeen = last;
}

// Every process id in /proc from `lowest` on, but this one's.
template <typename Each>
void eachProcess(Each&& each, pid_t lowest = 0) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self || pid < lowest) continue;
    each(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
}

// Signals the process `pid` only if `still` holds for it once it is pinned:
// a pidfd keeps its id from going to another process meanwhile, and a
// process that ended before the check fails the signal.
void signalIf(pid_t pid, int signal, const std::function<bool(pid_t)>& still) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  if (still(pid)) ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
  ::close(fd);
}

// A process whose environment reads empty but which is neither a kernel
// thread nor ended: one in the middle of an exec, its new environment not
// yet in place.
bool midExec(pid_t pid, std::string& scratch) {
  if (!readProcFile("/proc/" + std::to_string(pid) + "/stat", scratch)) return false;
  const auto close = scratch.rfind(')');
  if (close == std::string::npos || close + 2 >= scratch.size()) return false;
  const char state = scratch[close + 2];
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  // The fields after the name: state, ppid, pgrp, session, tty, tpgid, flags.
  const char* p = scratch.c_str() + close + 3;
  char* end = nullptr;
  for (int i = 0; i < 5; ++i) std::strtol(p, &end, 10), p = end;
  const unsigned long flags = std::strtoul(p, &end, 10);
  constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD
  return end != p && (flags & kKernelThread) == 0;
}

}  // namespace

std::set<std::string> tagsPresent(const std::set<std::string>& tags, pid_t lowestPid) {
  std::set<std::string> found;
  if (tags.empty()) return found;
  std::string scratch;
  std::vector<pid_t> unsure;
  eachProcess(
      [&](pid_t pid) {
        if (const std::string* tag = tagOf(pid, tags, scratch)) found.insert(*tag);
        else if (scratch.empty() && midExec(pid, scratch)) unsure.push_back(pid);
      },
      lowestPid);
  // A process caught in an exec shows its environment a moment later: a
  // job's last process exec'ing as its shell ends must not read as none.
  // A few short looks at those alone, so that processes that really have
  // an empty environment cost little.
  for (int round = 0; round < 10 && !unsure.empty(); ++round) {
    ::usleep(1000);
    std::vector<pid_t> still;
    for (pid_t pid : unsure) {
      if (const std::string* tag = tagOf(pid, tags, scratch)) found.insert(*tag);
      else if (scratch.empty() && midExec(pid, scratch)) still.push_back(pid);
    }
    unsure.swap(still);
  }
  return found;
}

pid_t Tree::lowestPid() const {
  observePids();
  return pidWraps == wraps_ ? child_.pid : 0;
}

std::shared_ptr<Tree> Tree::start(const Launch& launch, std::string tag, cgroup::ToolGroups* groups) {
  if (launch.command.empty()) throw std::runtime_error("Cannot start a command without a program");
  process::SpawnSpec spec{launch.command.front(), {launch.command.begin() + 1, launch.command.end()}, launch.cwd,
                          launch.env};
  spec.env.push_back(tag);
  spec.oomScoreAdj = kToolOomScoreAdj;
  std::shared_ptr<Tree> tree(new Tree());
  tree->tag_ = std::move(tag);
  if (groups) {
    groups->sweep();
    try {
      tree->group_ = groups->newCall();
      spec.cgroupProcsFd = tree->group_->procsFd();
    } catch (const std::exception& e) {
      // The command still runs, contained by its process group and tag.
      std::cerr << "tools: " << e.what() << "; this command runs in the server's cgroup" << std::endl;
    }
  }
  try {
    tree->child_ = process::spawn(spec);
  } catch (...) {
    if (tree->group_) tree->group_->removeIfEmpty();
    tree->group_.reset();
    tree->reaped_ = true;  // nothing ran
    throw;
  }
  if (tree->group_) tree->group_->closeProcsFd();
  observePids();
  tree->wraps_ = pidWraps;
  return tree;
}

Tree::~Tree() = default;

asio::awaitable<int> Tree::reap() {
  int status = co_await process::waitForExit(child_.pid);
  // Set before anything else runs on this thread: from here on the group's
  // id may be another's.
  reaped_ = true;
  co_return status;
}

void Tree::signal(int signal) {
  if (!reaped_) ::kill(-child_.pid, signal);
  if (group_) {
    if (signal == SIGKILL) {
      if (group_->populated()) group_->kill();
      return;
    }
    for (pid_t pid : group_->processes())
      signalIf(pid, signal, [this](pid_t p) { return group_->holds(p); });
    return;
  }
  const std::set<std::string> tags{tag_};
  std::string scratch;
  eachProcess([&](pid_t pid) {
    if (!tagOf(pid, tags, scratch)) return;
    signalIf(pid, signal, [&](pid_t p) { return tagOf(p, tags, scratch) != nullptr; });
  });
}

bool Tree::anythingLeft() const {
  if (!reaped_) return true;
  if (group_) return group_->populated();
  return !tagsPresent({tag_}, lowestPid()).empty();
}

bool Tree::anythingLeft(const std::set<std::string>& tags) const {
  if (!reaped_) return true;
  if (group_) return group_->populated();
  return tags.count(tag_) > 0;
}

asio::awaitable<bool> Tree::end(Clock::duration grace, int* lastSignal) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  boost::system::error_code ec;
  // Without a cgroup every look reads every process's environment: less often.
  const auto poll = group_ ? 20ms : 50ms;
  auto pause = [&]() -> asio::awaitable<void> {
    timer.expires_after(poll);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  signal(SIGTERM);
  if (lastSignal) *lastSignal = SIGTERM;
  const auto deadline = Clock::now() + grace;
  while (anythingLeft() && Clock::now() < deadline) co_await pause();
  if (anythingLeft()) {
    signal(SIGKILL);
    if (lastSignal) *lastSignal = SIGKILL;
  }
  // cgroup.kill works asynchronously, and the leader's end is seen by
  // whoever reaps it: give both a moment.
  const auto until = Clock::now() + 2s;
  while (anythingLeft() && Clock::now() < until) co_await pause();
  co_return !anythingLeft();
}

void Tree::tidy() {
  if (group_ && reaped_) group_->removeIfEmpty();
}

}  // namespace brisk::runs
