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
#include <optional>
#include <set>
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

// The same as a record: {"job_id":3,"state":"exited","exit_code":2,"seconds":95.0};
// "signal" ("SIGTERM") in place of "exit_code" for a killed job, neither
// while it runs or once it timed out. The states: running, exited, killed,
// timed_out.
boost::json::object jobStatusRecord(const JobStatus& status);

// "SIGTERM" for 15; "signal N" for a number without a name.
std::string signalName(int signal);

// How many bytes from the start of `bytes` make at most `units` UTF-16 code
// units of text without cutting a character in two. Malformed bytes count
// one unit each (they read as U+FFFD). Unless `final`, an incomplete
// character at the end is left for later: more bytes may complete it.
std::size_t outputCut(std::string_view bytes, std::size_t units, bool final);

// A job as the forgetting sees it.
struct HeldJob {
  int id = 0;
  bool running = false;
  std::chrono::steady_clock::duration sinceEnd{};  // finished ones
  std::uint64_t bytes = 0;                          // what its files hold
};

struct KeepBounds {
  std::size_t count = kKeptFinishedJobs;
  std::chrono::steady_clock::duration lifetime = kFinishedJobLifetime;
  std::uint64_t bytes = UINT64_MAX;  // the budget of all jobs' files together
};

enum class ForgetReason { Age, Count, Bytes };

struct ForgottenJob {
  int id = 0;
  ForgetReason reason = ForgetReason::Age;
  bool operator==(const ForgottenJob&) const = default;
};

// The finished jobs to forget, newest first (newest: ended last, then the
// highest id): those ended longer ago than the lifetime, those past the
// newest `count`, and, oldest first, those that leave the rest over what
// the running jobs leave of `bytes`. Running jobs are never forgotten.
std::vector<ForgottenJob> jobsToForget(std::vector<HeldJob> jobs, const KeepBounds& bounds);

// The folder made for a job, as the file system names it.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Removes the job folder `name` in `jobsDir`: the server's own files in it
// (the marker and the three output files; names only, never what a link
// points to), then the folder itself if that leaves it empty. Nothing is
// touched unless `name` is a folder, not a link, holding the marker as a
// plain file, and, when `identity` is given, the very folder made for the
// job. True when the folder is gone.
bool removeJobFolder(const std::string& jobsDir, const std::string& name,
                     const std::optional<FolderIdentity>& identity);

// "1024 MiB", "1.5 MiB": a size as the jobs' texts give it.
std::string mebibytes(std::uint64_t bytes);

struct Job;
struct JobLedger;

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
  // What the running jobs' files hold, shared with each job as it writes.
  std::shared_ptr<JobLedger> ledger_;
  // Jobs forgotten to keep the folder within its budget, so that asking
  // for one says why it is gone (the most recent ones).
  std::set<int> forgottenForBudget_;
  int nextId_ = 1;
  bool leftoversCleared_ = false;
};

void registerJobTools(mcp::ToolRegistry& registry, const Config& config, const paths::Confinement& confinement,
                      JobTable& jobs, cgroup::ToolGroups* groups);

}  // namespace brisk::tools
