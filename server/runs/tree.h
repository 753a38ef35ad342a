// One command and every process it starts: its own process group, its own
// cgroup under the tools' where the server has them, and a tag in the
// environment of each, so that what it leaves behind is still found.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/cgroup.h"
#include "base/process.h"

namespace brisk::runs {

// What to run: the program, its arguments, where, with which environment.
struct Launch {
  std::vector<std::string> command;  // the program, then its arguments
  std::string cwd;
  std::vector<std::string> env;  // NAME=value
};

// After SIGTERM, what is left gets SIGKILL this much later.
inline constexpr std::chrono::seconds kKillGrace{2};

class Tree {
 public:
  // Starts `launch` with `tag` (NAME=value) added to its environment, first
  // in line for the kernel's OOM killer, in its own process group and, where
  // `groups` is set, in a fresh cgroup of its own. Throws std::runtime_error
  // when it cannot start (the command never ran).
  static std::shared_ptr<Tree> start(const Launch& launch, std::string tag, cgroup::ToolGroups* groups);
  ~Tree();

  pid_t leader() const { return child_.pid; }
  // The read ends of its output pipes; whoever reads them owns them.
  int stdoutFd() const { return child_.stdoutFd; }
  int stderrFd() const { return child_.stderrFd; }
  const std::string& tag() const { return tag_; }
  bool contained() const { return group_ != nullptr; }

  // Waits for the leader's end and reaps it; its wait status. Once, by one
  // caller.
  boost::asio::awaitable<int> reap();
  bool reaped() const { return reaped_; }

  // Sends `signal` to everything of it that is left: the process group
  // while its leader is unreaped (its id cannot be another's then), and the
  // processes in its cgroup, or else those carrying its tag.
  void signal(int signal);
  // Whether anything of it is left: an unreaped leader, a process in its
  // cgroup, or without one a process carrying its tag.
  bool anythingLeft() const;
  // Whether anything is left, given the tags found by one look at every
  // process (see tagsPresent).
  bool anythingLeft(const std::set<std::string>& tags) const;
  // SIGTERM, so that programs can clean up; SIGKILL to what is left once
  // they are gone or `grace` is over; then a moment for the kernel to finish.
  // True when nothing is left; `lastSignal` says which signal it came to.
  boost::asio::awaitable<bool> end(std::chrono::steady_clock::duration grace, int* lastSignal = nullptr);
  // Removes its cgroup once empty.
  void tidy();
  // The lowest id a process of it can have: ids are given out in rising
  // order, so what it started came after its leader, unless the ids wrapped
  // around since (then 0: any).
  pid_t lowestPid() const;

 private:
  Tree() = default;
  process::Child child_;
  std::unique_ptr<cgroup::CallGroup> group_;
  std::string tag_;
  bool reaped_ = false;
  std::uint64_t wraps_ = 0;  // how often the ids had wrapped around at its start
};

// Of `tags` (NAME=value entries), those that some process of this account
// carries in its environment: one look at every process from the id
// `lowestPid` on.
std::set<std::string> tagsPresent(const std::set<std::string>& tags, pid_t lowestPid = 0);

}  // namespace brisk::runs
