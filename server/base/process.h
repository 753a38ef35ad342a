// Child processes for the tools: started in their own process group with
// stdin from nothing and both output streams on pipes, and awaited through
// the event loop, never with a blocking wait.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brisk::process {

struct SpawnSpec {
  std::string program;             // looked up on PATH when it has no slash
  std::vector<std::string> args;   // without the program itself
  std::string cwd;
  std::vector<std::string> env;    // NAME=value entries
  // Where set, the child writes itself into this cgroup.procs before it
  // runs the program, so it starts inside that cgroup.
  int cgroupProcsFd = -1;
  // Where set, the child's oom_score_adj before it runs the program.
  std::optional<int> oomScoreAdj;
};

struct Child {
  pid_t pid = -1;  // also the id of its process group
  int stdoutFd = -1;
  int stderrFd = -1;
};

// Starts the program. Throws std::runtime_error naming the program and the
// system's reason when it cannot be started (the command never runs). The
// child gets only the three standard descriptors, default signal handling
// and an empty signal mask.
Child spawn(const SpawnSpec& spec);

// Where this process is not dumpable its /proc files belong to root, so a
// child can no longer set its own oom_score_adj before exec. `fd` is this
// process's oom_score_adj opened for reading and writing while it still was
// dumpable: spawn() then raises the score around the fork, so the child
// starts with it, and puts it back at once.
void keepOomScoreFile(int fd);

// The process environment without the named variable.
std::vector<std::string> environmentWithout(std::string_view name);

// Waits until the child ends and returns its wait status (as waitpid gives it).
boost::asio::awaitable<int> waitForExit(pid_t pid);

}  // namespace brisk::process
