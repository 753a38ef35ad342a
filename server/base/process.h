// Child processes for the tools: started in their own process group with
// stdin from nothing and both output streams on pipes, and awaited through
// the event loop, never with a blocking wait.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace brisk::process {

struct SpawnSpec {
  std::string program;             // looked up on PATH when it has no slash
  std::vector<std::string> args;   // without the program itself
  std::string cwd;
  std::vector<std::string> env;    // NAME=value entries
};

struct Child {
  pid_t pid = -1;  // also the id of its process group
  int stdoutFd = -1;
  int stderrFd = -1;
};

// Starts the program. Throws std::runtime_error naming the program and the
// system's reason when it cannot be started (the command never runs).
Child spawn(const SpawnSpec& spec);

// The process environment without the named variable.
std::vector<std::string> environmentWithout(std::string_view name);

// Waits until the child ends and returns its wait status (as waitpid gives it).
boost::asio::awaitable<int> waitForExit(pid_t pid);

}  // namespace brisk::process
