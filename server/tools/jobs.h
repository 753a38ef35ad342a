// Background jobs: commands that outlast the client that started them.
// job_start runs a command as the bash tool does but answers at once; the
// job's output goes to files in a folder of its own, where job_output reads
// it from an offset on (waiting a while for more), job_stop ends it and
// everything it started, and job_list shows them all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cgroup.h"
#include "base/paths.h"
#include "config.h"
#include "mcp/registry.h"

namespace brisk::tools {

// Bounds of the job table.
inline constexpr std::size_t kMaxRunningJobs = 16;
inline constexpr std::uint64_t kMaxJobOutputBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kKeptFinishedJobs = 100;
inline constexpr std::chrono::hours kFinishedJobLifetime{24};

enum class JobState { Running, Exited, Killed, TimedOut };

// How a job stands, for its status line.
struct JobStatus {
  int id = 0;
  JobState state = JobState::Running;
  int code = 0;          // exit code (Exited) or signal number (Killed)
  double seconds = 0;    // how long it has run, or ran
};

// "[job 3: running for 12.3 s]", "[job 3: exited with code 2 after 95.0 s]",
// "[job 3: killed by SIGTERM after 3.1 s]", "[job 3: timed out after 3600.0 s]".
std::string jobStatusLine(const JobStatus& status);

// "SIGTERM" for 15; "signal N" for a number without a name.
std::string signalName(int signal);

// How many bytes from the start of `bytes` make at most `units` UTF-16 code
// units of text without cutting a character in two. Malformed bytes count
// one unit each (they read as U+FFFD). Unless `final`, an incomplete
// character at the end is left for later: more bytes may complete it.
std::size_t outputCut(std::string_view bytes, std::size_t units, bool final);

struct FinishedJob {
  int id = 0;
  std::chrono::steady_clock::duration sinceEnd{};
};

// The finished jobs to forget: those ended longer ago than `lifetime`, and
// past the newest `keep` (newest: highest id).
std::vector<int> jobsToForget(std::vector<FinishedJob> finished, std::size_t keep,
                              std::chrono::steady_clock::duration lifetime);

struct Job;

// Every job of this server run. Lives on the I/O thread: only the tools'
// handlers (coroutines there) and the shutdown touch it.
class JobTable {
 public:
  JobTable();
  ~JobTable();
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  // Ends every running job and everything it started, at once (TERM, then
  // KILL after a short grace). For the server's way out.
  void endAll();

 private:
  friend struct JobTools;
  std::map<int, std::shared_ptr<Job>> jobs_;
  int nextId_ = 1;
  bool leftoversCleared_ = false;
};

void registerJobTools(mcp::ToolRegistry& registry, const Config& config, const paths::Confinement& confinement,
                      JobTable& jobs, cgroup::ToolGroups* groups);

}  // namespace brisk::tools
