#include "runs/jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace brisk::runs {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Each job's folder holds this empty file: only folders that hold it are
// ever removed.
constexpr const char* kMarker = ".brisklet-job";
// Set in the environment of every process of a job: where the server has
// no cgroups, what left the job's process group is found by it.
constexpr const char* kTagVariable = "BRISKLET_JOB";
// Jobs forgotten for the budget whose numbers are remembered for the error.
constexpr std::size_t kRememberedForgotten = 10000;
// How often a job whose shell has ended looks whether anything of it is left.
constexpr auto kLeftoverPoll = 200ms;
constexpr auto kLeftoverPollByTag = 500ms;

std::string cutMarker(bool byBudget, std::uint64_t budget) {
  const std::string why = byBudget ? "the jobs folder is kept within " + mebibytes(budget)
                                   : "the job printed more than " + mebibytes(kMaxJobOutputBytes);
  return "\n[output cut here: " + why + "; it runs on, and what it prints now is dropped]\n";
}

}  // namespace

// ---- Plain rules ---------------------------------------------------------------

std::string signalName(int signal) {
  if (const char* abbrev = ::sigabbrev_np(signal)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(signal);
}

std::string jobStatusLine(const JobStatus& s) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", s.seconds);
  std::string line = "[job " + std::to_string(s.id) + ": ";
  switch (s.state) {
    case JobState::Running:
      line += "running for ";
      break;
    case JobState::Exited:
      line += "exited with code " + std::to_string(s.code) + " after ";
      break;
    case JobState::Killed:
      line += "killed by " + signalName(s.code) + " after ";
      break;
    case JobState::TimedOut:
      line += "timed out after ";
      break;
  }
  line += seconds;
  if (s.lostBytes > 0)
    line += "; " + std::to_string(s.lostBytes) + " bytes of output lost: " +
            (s.lostReason.empty() ? std::string("not written") : s.lostReason);
  line += ']';
  return line;
}

boost::json::object jobStatusRecord(const JobStatus& s) {
  static constexpr const char* kStates[] = {"running", "exited", "killed", "timed_out"};
  boost::json::object record{{"job_id", s.id}, {"state", kStates[static_cast<int>(s.state)]}};
  if (s.state == JobState::Exited) record["exit_code"] = s.code;
  if (s.state == JobState::Killed) record["signal"] = signalName(s.code);
  record["seconds"] = std::round(s.seconds * 10) / 10;  // as the line shows it
  if (s.lostBytes > 0) {
    record["output_lost_bytes"] = s.lostBytes;
    record["output_lost"] = s.lostReason.empty() ? std::string("not written") : s.lostReason;
  }
  return record;
}

std::vector<ForgottenJob> jobsToForget(std::vector<HeldJob> jobs, const KeepBounds& bounds) {
  std::uint64_t room = bounds.bytes;
  std::vector<HeldJob> finished;
  for (const HeldJob& job : jobs) {
    if (job.running) {
      room -= std::min(room, job.bytes);
    } else {
      finished.push_back(job);
    }
  }
  std::sort(finished.begin(), finished.end(), [](const HeldJob& a, const HeldJob& b) {
    return a.sinceEnd != b.sinceEnd ? a.sinceEnd < b.sinceEnd : a.id > b.id;
  });
  std::vector<ForgottenJob> out;
  bool full = false;  // once one does not fit, no older one is kept
  for (std::size_t i = 0; i < finished.size(); ++i) {
    const HeldJob& job = finished[i];
    if (job.sinceEnd > bounds.lifetime) {
      out.push_back({job.id, ForgetReason::Age});
    } else if (i >= bounds.count) {
      out.push_back({job.id, ForgetReason::Count});
    } else if (full || job.bytes > room) {
      full = true;
      out.push_back({job.id, ForgetReason::Bytes});
    } else {
      room -= job.bytes;
    }
  }
  return out;
}

std::string mebibytes(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
  return text;
}

namespace {
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

bool removeJobFolder(const std::string& jobsDir, const std::string& name, const std::optional<FolderIdentity>& identity) {
  Fd base(::open(jobsDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (base.fd < 0) return false;
  // No link is followed: not in place of the folder, nor of a file in it.
  Fd dir(::openat(base.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return errno == ENOENT;
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0) return false;
  if (identity && (st.st_dev != identity->device || st.st_ino != identity->inode)) return false;
  if (::fstatat(dir.fd, kMarker, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  // Names in the folder the checks above found, whatever was renamed since;
  // unlinkat takes a link away, never what it points to.
  for (const char* file : kJobFiles) ::unlinkat(dir.fd, file, 0);
  ::unlinkat(dir.fd, kMarker, 0);
  // Anything else in it is not the server's: then the folder stays.
  return ::unlinkat(base.fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}


// ---- One job -------------------------------------------------------------------

Job::Job(asio::any_io_executor ex, std::shared_ptr<Tree> tree)
    : tree_(std::move(tree)), pipes_{{{ex, tree_->stdoutFd()}, {ex, tree_->stderrFd()}}}, timeout_(ex) {}

Job::~Job() {
  for (int& fd : files_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

JobStatus Job::status() const {
  JobStatus s{id_, state_, code_, 0, lostBytes_, lostReason_};
  if (state_ == JobState::TimedOut) {
    s.seconds = static_cast<double>(timeoutMs_) / 1000.0;
  } else {
    auto end = running() ? Clock::now() : ended_;
    s.seconds = std::chrono::duration<double>(end - started_).count();
  }
  return s;
}

void Job::notify() {
  for (auto& w : waiters_) w->cancel();
  waiters_.clear();
}

void Job::append(int file, std::string_view bytes) {
  if (files_[file] < 0) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(files_[file], bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A full disk loses output, not the job; its status says so.
      lostBytes_ += bytes.size() - done;
      if (lostReason_.empty()) lostReason_ = n < 0 ? std::strerror(errno) : "nothing written";
      return;
    }
    done += static_cast<std::size_t>(n);
    sizes_[file] += static_cast<std::uint64_t>(n);
    if (table_) table_->held_ += static_cast<std::uint64_t>(n);
  }
}

std::string Job::read(JobFile file, std::uint64_t offset, std::size_t count) const {
  std::string out;
  if (files_[file] < 0 || offset >= sizes_[file]) return out;
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizes_[file] - offset));
  out.resize(count);
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::pread(files_[file], out.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // shortened behind our back: what is there
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

void Job::emptyFiles() {
  // Through the server's own descriptors, whatever names the files have by
  // now (linked elsewhere, or their folder moved): the disk is freed too.
  for (int& fd : files_) {
    if (fd < 0) continue;
    while (::ftruncate(fd, 0) != 0 && errno == EINTR) {
    }
    ::close(fd);
    fd = -1;
  }
}

// ---- The table -----------------------------------------------------------------

struct JobTable::Folder {
  int id = 0;
  std::string dir;
  FolderIdentity identity;
  std::array<int, 3> files = {-1, -1, -1};
};

JobTable::JobTable(asio::any_io_executor ex, Roster& roster, JobSettings settings)
    : ex_(std::move(ex)), roster_(roster), settings_(std::move(settings)) {}

JobTable::~JobTable() {
  for (auto& [id, job] : jobs_) job->table_ = nullptr;
}

void JobTable::clearLeftovers() {
  if (leftoversCleared_) return;
  leftoversCleared_ = true;
  DIR* d = ::opendir(settings_.dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      names.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) removeJobFolder(settings_.dir, name, std::nullopt);
}


JobTable::Folder JobTable::makeFolder() {
  Folder job;
  std::error_code ec;
  std::filesystem::create_directories(settings_.dir, ec);
  // Never through a link in its place: the folders made there could not
  // be removed again (removal follows no link), and would fill the disk.
  int base = ::open(settings_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat link {};
  if (base < 0 && ::lstat(settings_.dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
    throw std::runtime_error("The jobs folder " + settings_.dir +
                             " is a link: jobs keep their output only in a real folder there.");
  if (base < 0) throw std::runtime_error("Cannot open the jobs folder " + settings_.dir + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeBase{base};
  for (int tries = 0;; ++tries) {
    job.id = nextId_++;
    const std::string name = std::to_string(job.id);
    if (::mkdirat(base, name.c_str(), 0750) == 0) break;
    // A folder of that name that is not ours: take the next number.
    if (errno != EEXIST || tries > 1000)
      throw std::runtime_error("Cannot create a folder in " + settings_.dir + ": " + std::strerror(errno));
  }
  job.dir = settings_.dir + "/" + std::to_string(job.id);
  int dir = ::openat(base, std::to_string(job.id).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) throw std::runtime_error("Cannot open " + job.dir + ": " + std::strerror(errno));
  Closer closeDir{dir};
  struct stat st {};
  if (::fstat(dir, &st) == 0) job.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // Without its marker the folder could never be removed again: no start.
  int marker = ::openat(dir, kMarker, flags, 0640);
  if (marker < 0) {
    const int err = errno;
    removeJobFolder(settings_.dir, std::to_string(job.id), std::nullopt);
    ::unlinkat(base, std::to_string(job.id).c_str(), AT_REMOVEDIR);
    throw std::runtime_error("Cannot create " + job.dir + "/" + kMarker + ": " + std::strerror(err));
  }
  ::close(marker);
  for (int f = 0; f < 3; ++f) {
    job.files[f] = ::openat(dir, kJobFiles[f], flags, 0640);
    if (job.files[f] < 0) {
      const int err = errno;
      for (int& fd : job.files)
        if (fd >= 0) ::close(fd);
      removeJobFolder(settings_.dir, std::to_string(job.id), job.identity);
      throw std::runtime_error("Cannot create " + job.dir + "/" + kJobFiles[f] + ": " + std::strerror(err));
    }
  }
  return job;
}

std::shared_ptr<Job> JobTable::start(const Launch& launch, std::string command, long timeoutMs) {
  prune();
  clearLeftovers();
  std::size_t running = 0;
  for (auto& [id, job] : jobs_) running += job->running();
  if (running >= kMaxRunningJobs)
    throw std::runtime_error("Too many jobs running: at most " + std::to_string(kMaxRunningJobs) +
                             " at once. Stop one with job_stop, or wait until one ends (job_list shows them).");

  // The folder first: a job that cannot keep its output does not start.
  Folder folder = makeFolder();
  std::shared_ptr<Tree> tree;
  try {
    tree = roster_.start(launch, kTagVariable);
  } catch (...) {
    for (int fd : folder.files) ::close(fd);
    removeJobFolder(settings_.dir, std::to_string(folder.id), folder.identity);
    throw;
  }
  auto job = std::make_shared<Job>(ex_, tree);
  job->id_ = folder.id;
  job->dir_ = folder.dir;
  job->folder_ = folder.identity;
  job->files_ = folder.files;
  job->command_ = std::move(command);
  job->timeoutMs_ = timeoutMs;
  job->started_ = Clock::now();
  job->startedAt_ = std::time(nullptr);
  job->table_ = this;
  jobs_[job->id_] = job;
  asio::co_spawn(ex_, readPipe(job, 0), asio::detached);
  asio::co_spawn(ex_, readPipe(job, 1), asio::detached);
  asio::co_spawn(ex_, supervise(job), asio::detached);
  asio::co_spawn(ex_, enforceTimeout(job), asio::detached);
  return job;
}

std::shared_ptr<Job> JobTable::find(std::int64_t id) const {
  const int key = static_cast<int>(std::clamp<std::int64_t>(id, 0, INT32_MAX));
  auto it = jobs_.find(key);
  if (it == jobs_.end()) {
    if (key == id && forgottenForBudget_.count(key))
      throw std::runtime_error("Job " + std::to_string(id) +
                               " was forgotten: its output was removed to keep the jobs folder within " +
                               mebibytes(settings_.budget) +
                               " (the oldest finished jobs go first). job_list shows the jobs there are.");
    throw std::runtime_error("No job " + std::to_string(id) + ": job_list shows the jobs there are.");
  }
  return it->second;
}

asio::awaitable<void> JobTable::waitUntil(std::shared_ptr<Job> job, std::function<bool()> done,
                                          Clock::duration wait) {
  const auto until = Clock::now() + wait;
  while (!done() && Clock::now() < until) {
    auto timer = std::make_shared<asio::steady_timer>(ex_);
    timer->expires_at(until);
    job->waiters_.push_back(timer);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> JobTable::stop(std::shared_ptr<Job> job) {
  if (job->ending_) {
    // Another call (or the time-out) is ending it: wait for the end.
    co_await waitUntil(job, [&] { return !job->ending_; }, kKillGrace + 3s);
  } else if (!job->running()) {
    throw std::runtime_error("Job " + std::to_string(job->id_) + " has already ended: " + jobStatusLine(job->status()));
  } else {
    co_await end(job);
  }
  if (job->running())
    throw std::runtime_error("Job " + std::to_string(job->id_) +
                             " could not be ended: processes of it are still left after SIGKILL. " +
                             jobStatusLine(job->status()));
}

std::vector<std::shared_ptr<Job>> JobTable::list() {
  prune();
  std::vector<std::shared_ptr<Job>> out;
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) out.push_back(it->second);
  return out;
}

void JobTable::prune() {
  std::vector<HeldJob> held;
  const auto now = Clock::now();
  for (auto& [id, job] : jobs_)
    held.push_back({id, job->running(), job->running() ? Clock::duration{} : now - job->ended_, job->bytes()});
  KeepBounds bounds;
  bounds.bytes = settings_.budget;
  for (const ForgottenJob& forgotten : jobsToForget(std::move(held), bounds)) forget(forgotten.id, forgotten.reason);
}

void JobTable::forget(int id, ForgetReason reason) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  auto job = it->second;
  jobs_.erase(it);
  if (reason == ForgetReason::Bytes) {
    forgottenForBudget_.insert(id);
    if (forgottenForBudget_.size() > kRememberedForgotten) forgottenForBudget_.erase(forgottenForBudget_.begin());
  }
  held_ -= std::min(held_, job->bytes());
  job->table_ = nullptr;
  boost::system::error_code ec;
  for (auto& p : job->pipes_) p.close(ec);  // a process that escaped may still hold them
  job->emptyFiles();
  removeJobFolder(settings_.dir, std::to_string(id), job->folder_);
  job->notify();
}

void JobTable::makeRoom(std::uint64_t need) {
  while (room() < need) {
    std::shared_ptr<Job> oldest;
    for (auto& [id, job] : jobs_) {
      if (job->running() || job->bytes() == 0) continue;
      if (!oldest || job->ended_ < oldest->ended_) oldest = job;
    }
    if (!oldest) return;
    forget(oldest->id_, ForgetReason::Bytes);
  }
}

void JobTable::take(Job& job, int stream, std::string_view piece) {
  if (job.cut_) return;
  keep(job, stream, job.whole_[stream - 1].feed(piece));
}

// A piece of one stream, in whole characters: to the stream's own file and
// to the one of both, until the job's output reaches its bound, or the
// files what the budget leaves them once the oldest finished jobs are
// forgotten; then one marker, and the rest is dropped (the job runs on).
void JobTable::keep(Job& job, int stream, std::string_view bytes) {
  if (bytes.empty() || job.cut_) return;
  std::uint64_t allowed = kMaxJobOutputBytes - job.kept_;
  bool byBudget = false;
  // Every byte kept is written twice, and the marker three times: room is
  // kept for the marker.
  const std::uint64_t reserve = 3 * cutMarker(true, settings_.budget).size();
  const std::uint64_t wanted = std::min<std::uint64_t>(bytes.size(), allowed);
  if (room() < 2 * wanted + reserve) makeRoom(2 * wanted + reserve);
  const std::uint64_t left = room();
  const std::uint64_t fits = left > reserve ? (left - reserve) / 2 : 0;
  if (fits < allowed) {
    allowed = fits;
    byBudget = true;
  }
  std::size_t take = bytes.size();
  if (take > allowed) take = wholeCharacterPrefix(bytes, static_cast<std::size_t>(allowed));
  const std::string_view kept = bytes.substr(0, take);
  job.append(kOutput, kept);
  job.append(stream, kept);
  job.kept_ += kept.size();
  if (take < bytes.size()) {
    job.cut_ = true;
    const std::string marker = cutMarker(byBudget, settings_.budget);
    for (int f = 0; f < 3; ++f) job.append(f, marker);
  }
  job.notify();
}

asio::awaitable<void> JobTable::readPipe(std::shared_ptr<Job> job, int which) {
  std::array<char, 65536> buf;
  auto& pipe = job->pipes_[which];
  const int stream = which == 0 ? kStdout : kStderr;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0 && job->table_) job->table_->take(*job, stream, std::string_view(buf.data(), n));
    if (ec) break;
  }
  // An unfinished character at the very end goes as it is.
  if (job->table_ && !job->cut_) job->table_->keep(*job, stream, job->whole_[which].finish());
  boost::system::error_code ignored;
  pipe.close(ignored);
  --job->openPipes_;
  job->notify();
}

// The shell's end, then whatever it left: the job runs while anything of it
// is left.
asio::awaitable<void> JobTable::supervise(std::shared_ptr<Job> job) {
  job->leaderStatus_ = co_await job->tree_->reap();
  job->notify();
  asio::steady_timer timer(ex_);
  const auto poll = job->tree_->contained() ? kLeftoverPoll : kLeftoverPollByTag;
  while (job->running()) {
    if (!job->ending_ && !job->tree_->anythingLeft()) {
      if (job->table_) {
        job->table_->finish(*job, std::nullopt);
      } else {
        job->state_ = JobState::Exited;  // forgotten meanwhile: nothing more to say
      }
      co_return;
    }
    timer.expires_after(poll);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> JobTable::enforceTimeout(std::shared_ptr<Job> job) {
  boost::system::error_code ec;
  job->timeout_.expires_after(std::chrono::milliseconds(job->timeoutMs_));
  co_await job->timeout_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !job->running() || job->ending_ || !job->table_) co_return;
  job->timedOut_ = true;
  co_await end(job);
}

// TERM to everything the job started, KILL to what is left after the grace
// period. True when nothing of it is left.
asio::awaitable<bool> JobTable::end(std::shared_ptr<Job> job) {
  job->ending_ = true;
  const bool shellRan = !job->leaderStatus_;
  int last = SIGTERM;
  const bool over = co_await job->tree_->end(kKillGrace, &last);
  job->ending_ = false;
  // Where the shell had ended before, what was ended is what it left.
  if (over && job->running()) finish(*job, shellRan ? std::nullopt : std::optional<int>(last));
  job->notify();
  co_return over;
}

// Nothing of the job is left: its state from the way it ended.
void JobTable::finish(Job& job, std::optional<int> stoppedBy) {
  job.ended_ = Clock::now();
  const int status = job.leaderStatus_.value_or(0);
  if (job.timedOut_) {
    job.state_ = JobState::TimedOut;
  } else if (stoppedBy) {
    job.state_ = JobState::Killed;
    job.code_ = *stoppedBy;
  } else if (WIFSIGNALED(status)) {
    job.state_ = JobState::Killed;
    job.code_ = WTERMSIG(status);
  } else {
    job.state_ = JobState::Exited;
    job.code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  }
  job.timeout_.cancel();
  job.tree_->tidy();
  job.notify();
  prune();
}

}  // namespace brisk::runs
