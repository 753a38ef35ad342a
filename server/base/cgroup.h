// Containment of the tools' processes in the cgroup v2 subtree that the
// service manager delegated to the server: the server in a leaf of its own,
// every tool process under one `tools` cgroup that carries a ceiling of tasks
// and memory, and each call in a cgroup of its own inside it, so that a
// time-out can end everything the call started.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisk::cgroup {

// What the tools may use together; nothing for "no ceiling".
struct ToolLimits {
  std::optional<std::size_t> tasks;
  std::optional<std::size_t> memoryBytes;
};

// The cgroup v2 directory of this process: the "0::" line of
// /proc/self/cgroup under the mount point of the cgroup2 file system in
// /proc/self/mountinfo. Nothing where there is no v2 hierarchy.
std::optional<std::string> ownDirectory(std::string_view procCgroup, std::string_view mountinfo);

// This process's cgroup when the service manager delegated it: owned by
// this process's account, which is not root (root owns every cgroup, so
// ownership says nothing there, and a server started by hand must not
// rearrange the tree it happens to run in). Otherwise nothing, and `why`
// says what is missing.
std::optional<std::string> delegatedDirectory(std::string& why);

// One call's cgroup. Created empty; the child joins it between fork and exec
// through `procsFd`.
class CallGroup {
 public:
  CallGroup(std::string path, int procsFd) : path_(std::move(path)), procsFd_(procsFd) {}
  ~CallGroup();
  CallGroup(const CallGroup&) = delete;
  CallGroup& operator=(const CallGroup&) = delete;

  int procsFd() const { return procsFd_; }
  void closeProcsFd();
  // Whether any process is left in it.
  bool populated() const;
  // The processes in it now.
  std::vector<pid_t> processes() const;
  // Whether the process `pid` is in it now.
  bool holds(pid_t pid) const;
  // Kills every process in it at once, those that left the process group or
  // ignore signals included.
  bool kill();
  // Removes it when empty; a group that still holds background jobs stays
  // until a later sweep finds it empty.
  void removeIfEmpty();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int procsFd_;
};

class ToolGroups {
 public:
  // Sets the layout up under `dir` (this process's delegated cgroup): moves
  // this process into dir/server, enables the memory and pids controllers
  // for the children where the kernel offers them, and makes dir/tools with
  // the limits. Nothing when the directory is not writable for this process
  // or the move fails; `why` then says what is missing.
  static std::unique_ptr<ToolGroups> setUp(const std::string& dir, const ToolLimits& limits, std::string& why);

  // A fresh cgroup for one call. Throws std::runtime_error when it cannot
  // be made.
  std::unique_ptr<CallGroup> newCall();

  // Removes the empty call cgroups that earlier calls left behind.
  void sweep();

  // Kills every tool process at once, in every call's cgroup; for the
  // server's way out.
  bool killAll();

  const std::string& toolsPath() const { return tools_; }
  // What was actually applied, for the start-up line.
  const std::string& summary() const { return summary_; }

 private:
  // Makes the tools' cgroup (again) with its ceilings; says what it applied
  // or why it could not.
  std::string makeTools();

  std::string tools_;
  ToolLimits limits_;
  std::string summary_;
  unsigned long long next_ = 0;
};

// Parses a memory setting: bytes with an optional K, M, G or T suffix
// (powers of 1024), or a percentage of `physicalBytes` ("90%").
std::optional<std::size_t> parseMemorySize(std::string_view text, std::size_t physicalBytes);

// The machine's physical memory in bytes.
std::size_t physicalMemory();

}  // namespace brisk::cgroup
