// Background jobs: commands that outlast the call that started them. Each
// job's output goes to files in a folder of its own (both streams together,
// and each alone), within one budget for the files of all jobs; a job runs
// as long as anything it started is left, and is ended with all of it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runs/capture.h"
#include "runs/roster.h"

namespace brisk::runs {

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
  std::uint64_t lostBytes = 0;  // output that could not be written
  std::string lostReason;
};

// "[job 3: running for 12.3 s]", "[job 3: exited with code 2 after 95.0 s]",
// "[job 3: killed by SIGTERM after 3.1 s]", "[job 3: timed out after 3600.0 s]";
// output that could not be written is said before the closing bracket:
// "[job 3: running for 12.3 s; 4096 bytes of output lost: No space left on device]".
std::string jobStatusLine(const JobStatus& status);

// The same as a record: {"job_id":3,"state":"exited","exit_code":2,"seconds":95.0};
// "signal" ("SIGTERM") in place of "exit_code" for a killed job, neither
// while it runs or once it timed out. The states: running, exited, killed,
// timed_out. Output that could not be written adds "output_lost_bytes" and
// "output_lost" (the reason).
boost::json::object jobStatusRecord(const JobStatus& status);

// "SIGTERM" for 15; "signal N" for a number without a name.
std::string signalName(int signal);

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

// A job's files: both streams as they came, and each alone.
enum JobFile { kOutput = 0, kStdout = 1, kStderr = 2 };
inline constexpr std::array<const char*, 3> kJobFiles = {"output", "stdout", "stderr"};

class JobTable;

class Job {
 public:
  Job(boost::asio::any_io_executor ex, std::shared_ptr<Tree> tree);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  int id() const { return id_; }
  const std::string& command() const { return command_; }
  const std::string& dir() const { return dir_; }
  std::time_t startedAt() const { return startedAt_; }
  // Anything of it is left.
  bool running() const { return state_ == JobState::Running; }
  // Over, and both streams read to their end: its files grow no more.
  bool quiet() const { return !running() && openPipes_ == 0; }
  JobStatus status() const;
  std::uint64_t size(JobFile file) const { return sizes_[file]; }
  std::uint64_t bytes() const { return sizes_[0] + sizes_[1] + sizes_[2]; }
  // Bytes [offset, offset + count) of one file as far as it was written.
  std::string read(JobFile file, std::uint64_t offset, std::size_t count) const;

 private:
  friend class JobTable;
  void notify();
  void append(int file, std::string_view bytes);
  void emptyFiles();

  int id_ = 0;
  std::string command_, dir_;
  FolderIdentity folder_;
  std::time_t startedAt_ = 0;
  std::chrono::steady_clock::time_point started_, ended_;
  long timeoutMs_ = 0;
  JobState state_ = JobState::Running;
  int code_ = 0;
  std::optional<int> leaderStatus_;  // the shell's wait status, once reaped
  bool timedOut_ = false;
  bool ending_ = false;  // being ended by job_stop or its time-out
  std::shared_ptr<Tree> tree_;
  std::array<boost::asio::posix::stream_descriptor, 2> pipes_;
  int openPipes_ = 2;
  boost::asio::steady_timer timeout_;
  std::array<int, 3> files_ = {-1, -1, -1};
  std::array<std::uint64_t, 3> sizes_ = {0, 0, 0};
  std::array<WholeCharacters, 2> whole_;  // stdout's and stderr's pieces, for the file of both
  std::uint64_t kept_ = 0;  // bytes of output kept, both streams
  bool cut_ = false;
  std::uint64_t lostBytes_ = 0;
  std::string lostReason_;
  JobTable* table_ = nullptr;  // none once forgotten
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

struct JobSettings {
  std::string dir;              // where the jobs' folders are made
  std::uint64_t budget = 1ull << 30;  // what the files of all jobs may hold together
};

// Every job of this server run. Lives on the I/O thread.
class JobTable {
 public:
  JobTable(boost::asio::any_io_executor ex, Roster& roster, JobSettings settings);
  ~JobTable();
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  const JobSettings& settings() const { return settings_; }

  // Starts `launch` as job `command` in a fresh folder, ended at
  // `timeoutMs`. Throws std::runtime_error (too many running, no folder,
  // the command cannot start).
  std::shared_ptr<Job> start(const Launch& launch, std::string command, long timeoutMs);
  // The job of that number; throws std::runtime_error saying why there is
  // none (never was, or forgotten to keep the budget).
  std::shared_ptr<Job> find(std::int64_t id) const;
  bool holds(int id) const { return jobs_.count(id) > 0; }
  // Waits until `done` holds or the time is up; a job wakes its waiters at
  // each piece of output and at its end.
  boost::asio::awaitable<void> waitUntil(std::shared_ptr<Job> job, std::function<bool()> done,
                                         std::chrono::steady_clock::duration wait);
  // Ends the job and everything it started. Throws std::runtime_error when
  // it had already ended, or when something of it is still left.
  boost::asio::awaitable<void> stop(std::shared_ptr<Job> job);
  // Every job, newest first, after forgetting those past their bounds.
  std::vector<std::shared_ptr<Job>> list();
  // What the jobs' files hold together.
  std::uint64_t bytesHeld() const { return held_; }

 private:
  friend class Job;
  struct Folder;
  Folder makeFolder();
  void clearLeftovers();
  void prune();
  void forget(int id, ForgetReason reason);
  // Forgets the oldest finished jobs until `need` bytes fit, or none is left.
  void makeRoom(std::uint64_t need);
  std::uint64_t room() const { return settings_.budget > held_ ? settings_.budget - held_ : 0; }
  void take(Job& job, int stream, std::string_view piece);
  void keep(Job& job, int stream, std::string_view bytes);
  void finish(Job& job, std::optional<int> stoppedBy);
  boost::asio::awaitable<bool> end(std::shared_ptr<Job> job);
  boost::asio::awaitable<void> readPipe(std::shared_ptr<Job> job, int which);
  boost::asio::awaitable<void> supervise(std::shared_ptr<Job> job);
  boost::asio::awaitable<void> enforceTimeout(std::shared_ptr<Job> job);

  boost::asio::any_io_executor ex_;
  Roster& roster_;
  JobSettings settings_;
  std::map<int, std::shared_ptr<Job>> jobs_;
  std::uint64_t held_ = 0;
  // Jobs forgotten to keep the folder within its budget, so that asking
  // for one says why it is gone (the most recent ones).
  std::set<int> forgottenForBudget_;
  int nextId_ = 1;
  bool leftoversCleared_ = false;
};

}  // namespace brisk::runs
