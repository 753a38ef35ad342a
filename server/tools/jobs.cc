#include "tools/jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "mcp/tool_result.h"
#include "tools/shell.h"

namespace brisk::tools {
using mcp::ok;
using mcp::ToolResult;
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kDefaultTimeoutMs = 3'600'000;
constexpr long kDefaultWaitMs = 10'000;
// What job_start waits for the job's first output (or its end).
constexpr auto kFirstOutputWait = 2s;
// After SIGTERM, what is left gets SIGKILL this much later.
constexpr auto kKillGrace = 2s;
constexpr auto kPoll = 20ms;
// Room kept in every answer for the lines after the output.
constexpr std::size_t kTrailerUnits = 200;
constexpr std::size_t kListedCommandUnits = 80;
// Each job's folder holds this empty file: only folders that hold it are
// ever removed.
constexpr const char* kMarker = ".brisklet-job";
// Set in every job's environment: where the server has no cgroups, the
// processes that left the job's process group are found by it.
constexpr const char* kTagVariable = "BRISKLET_JOB";

enum Stream { kBoth = 0, kStdout = 1, kStderr = 2 };
constexpr std::array<const char*, 3> kStreamFiles = {"output", "stdout", "stderr"};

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
  line += ']';
  return line;
}

json::object jobStatusRecord(const JobStatus& s) {
  static constexpr const char* kStates[] = {"running", "exited", "killed", "timed_out"};
  json::object record{{"job_id", s.id}, {"state", kStates[static_cast<int>(s.state)]}};
  if (s.state == JobState::Exited) record["exit_code"] = s.code;
  if (s.state == JobState::Killed) record["signal"] = signalName(s.code);
  record["seconds"] = std::round(s.seconds * 10) / 10;  // as the line shows it
  return record;
}

std::size_t outputCut(std::string_view bytes, std::size_t units, bool final) {
  std::size_t i = 0, used = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  while (i < n) {
    const unsigned char b = p[i];
    std::size_t len = 1, cost = 1;
    if (b >= 0xC2 && b <= 0xF4) {
      const std::size_t want = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      // The bytes that may follow this lead byte (as a decoder checks them).
      std::size_t have = 1;
      while (have < want && i + have < n) {
        const unsigned char c = p[i + have];
        unsigned char lo = 0x80, hi = 0xBF;
        if (have == 1) {
          if (b == 0xE0) lo = 0xA0;
          if (b == 0xED) hi = 0x9F;
          if (b == 0xF0) lo = 0x90;
          if (b == 0xF4) hi = 0x8F;
        }
        if (c < lo || c > hi) break;
        ++have;
      }
      if (have == want) {
        len = want;
        cost = want == 4 ? 2 : 1;
      } else if (i + have == n && !final) {
        break;  // may still be completed by what comes next
      } else {
        len = have;  // the broken start of a character reads as one U+FFFD
      }
    }
    if (used + cost > units) break;
    used += cost;
    i += len;
  }
  return i;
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
  for (const char* file : kStreamFiles) ::unlinkat(dir.fd, file, 0);
  ::unlinkat(dir.fd, kMarker, 0);
  // Anything else in it is not the server's: then the folder stays.
  return ::unlinkat(base.fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// ---- One job -------------------------------------------------------------------

// The jobs folder's budget, and what the files of the jobs that may still
// write hold of it: each job adds what it writes until its process has
// ended and its pipes are closed (a process it left behind may hold them),
// or it is forgotten; from then on the forgetting answers for it.
struct JobLedger {
  std::uint64_t budget = 0;
  std::uint64_t writing = 0;
};

struct Job {
  Job(asio::any_io_executor ex, int outFd, int errFd) : pipes{{{ex, outFd}, {ex, errFd}}}, timeout(ex) {}
  ~Job() {
    leaveLedger();
    closeFiles();
  }

  int id = 0;
  std::string command;
  std::string cwd;
  std::string dir;
  FolderIdentity folder;
  std::string tag;
  std::time_t startedAt = 0;
  Clock::time_point started, ended;
  long timeoutMs = 0;
  JobState state = JobState::Running;
  int code = 0;
  bool timedOut = false;
  bool ending = false;  // being ended by job_stop or its time-out
  pid_t pid = -1;
  std::unique_ptr<cgroup::CallGroup> group;

  std::array<asio::posix::stream_descriptor, 2> pipes;
  int openPipes = 2;
  asio::steady_timer timeout;
  std::array<int, 3> files = {-1, -1, -1};  // output, stdout, stderr; read and written
  std::array<std::uint64_t, 3> sizes = {0, 0, 0};
  std::uint64_t kept = 0;  // bytes of output kept, both streams
  bool cut = false;
  std::shared_ptr<JobLedger> ledger;
  bool inLedger = false;  // its bytes count among those of the jobs still writing
  std::uint64_t markerReserve = 0;  // what the cut marker takes in the three files
  // Called once the job's process has ended.
  std::function<void()> onEnd;
  // Handlers waiting for more output or the end.
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;

  bool running() const { return state == JobState::Running; }
  bool quiet() const { return !running() && openPipes == 0; }

  JobStatus status() const {
    JobStatus s{id, state, code, 0};
    if (state == JobState::TimedOut) {
      s.seconds = static_cast<double>(timeoutMs) / 1000.0;
    } else {
      auto end = running() ? Clock::now() : ended;
      s.seconds = std::chrono::duration<double>(end - started).count();
    }
    return s;
  }

  // What its files hold.
  std::uint64_t bytes() const { return sizes[0] + sizes[1] + sizes[2]; }

  void leaveLedger() {
    if (!inLedger) return;
    inLedger = false;
    ledger->writing -= std::min(ledger->writing, bytes());
  }

  // Bytes its files may still grow by within the budget: what the jobs
  // still writing (this one among them) leave of it.
  std::uint64_t room() const {
    if (!ledger) return UINT64_MAX;
    const std::uint64_t used = ledger->writing + (inLedger ? 0 : bytes());
    return ledger->budget > used ? ledger->budget - used : 0;
  }

  void notify() {
    for (auto& w : waiters) w->cancel();
    waiters.clear();
  }

  void append(int file, std::string_view bytes) {
    if (files[file] < 0) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(files[file], bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses output, not the job
      done += static_cast<std::size_t>(n);
      sizes[file] += static_cast<std::uint64_t>(n);
      if (inLedger) ledger->writing += static_cast<std::uint64_t>(n);
    }
  }

  std::string cutMarker(bool byBudget) const {
    const std::string why = byBudget ? "the jobs folder is kept within " + mebibytes(ledger->budget)
                                     : "the job printed more than " + mebibytes(kMaxJobOutputBytes);
    return "\n[output cut here: " + why + "; it runs on, and what it prints now is dropped]\n";
  }

  // A piece of one stream: to the stream's own file and to the one of both,
  // until the job's output reaches its bound, or its files what the budget
  // leaves them; then one marker, and the rest is dropped (the job runs on).
  void take(Stream stream, std::string_view bytes) {
    if (cut) return;
    std::uint64_t allowed = kMaxJobOutputBytes - kept;
    bool byBudget = false;
    if (ledger) {
      // Every byte kept is written twice (its stream's file and the one of
      // both), and the marker three times; room is kept for the marker.
      if (markerReserve == 0) markerReserve = 3 * cutMarker(true).size();
      const std::uint64_t reserve = markerReserve;
      const std::uint64_t left = room();
      const std::uint64_t fits = left > reserve ? (left - reserve) / 2 : 0;
      if (fits < allowed) {
        allowed = fits;
        byBudget = true;
      }
    }
    std::string_view keep = bytes.substr(0, std::min<std::uint64_t>(bytes.size(), allowed));
    append(kBoth, keep);
    append(stream, keep);
    kept += keep.size();
    if (keep.size() < bytes.size()) {
      cut = true;
      const std::string marker = cutMarker(byBudget);
      for (int f = 0; f < 3; ++f) append(f, marker);
    }
    notify();
  }

  // Bytes [offset, offset + count) of one file as far as it was written.
  std::string read(int file, std::uint64_t offset, std::size_t count) const {
    std::string out;
    if (files[file] < 0 || offset >= sizes[file]) return out;
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizes[file] - offset));
    out.resize(count);
    std::size_t got = 0;
    while (got < count) {
      ssize_t n = ::pread(files[file], out.data() + got, count - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // shortened behind our back: what is there
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }

  void closeFiles() {
    for (int& fd : files) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
};

namespace {

// The processes outside the job's process group that carry its tag: those
// that left it with setsid. Only the server's own account's are readable.
std::vector<pid_t> taggedProcesses(const std::string& tag) {
  std::vector<pid_t> out;
  const std::string needle = std::string(kTagVariable) + "=" + tag;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream env(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    if (!env) continue;
    std::string entry;
    while (std::getline(env, entry, '\0')) {
      if (entry == needle) {
        out.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  ::closedir(proc);
  return out;
}

void signalEverything(const Job& job, int signal) {
  ::kill(-job.pid, signal);
  if (job.group) {
    if (signal == SIGKILL && job.group->populated()) job.group->kill();
  }
  for (pid_t p : taggedProcesses(job.tag)) ::kill(p, signal);
}

bool anythingLeft(const Job& job) {
  if (job.group) return job.group->populated();
  return ::kill(-job.pid, 0) == 0 || !taggedProcesses(job.tag).empty();
}

// TERM to everything the job started, so that programs can clean up; KILL
// to what is left once the grace period is over.
asio::awaitable<void> endTree(std::shared_ptr<Job> job) {
  job->ending = true;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  boost::system::error_code ec;
  signalEverything(*job, SIGTERM);
  const auto deadline = Clock::now() + kKillGrace;
  while (anythingLeft(*job) && Clock::now() < deadline) {
    timer.expires_after(kPoll);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (anythingLeft(*job)) signalEverything(*job, SIGKILL);
  // cgroup.kill works asynchronously; the shell's exit is seen by its own
  // waiter: give both a moment.
  for (int i = 0; i < 100 && (job->running() || anythingLeft(*job)); ++i) {
    timer.expires_after(kPoll);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  job->ending = false;
  job->notify();
}

asio::awaitable<void> readPipe(std::shared_ptr<Job> job, int which) {
  std::array<char, 65536> buf;
  auto& pipe = job->pipes[which];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) job->take(which == 0 ? kStdout : kStderr, std::string_view(buf.data(), n));
    if (ec) break;
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
  --job->openPipes;
  if (job->quiet()) job->leaveLedger();
  job->notify();
}

asio::awaitable<void> superviseExit(std::shared_ptr<Job> job) {
  int status = co_await process::waitForExit(job->pid);
  job->ended = Clock::now();
  if (job->timedOut) {
    job->state = JobState::TimedOut;
  } else if (WIFSIGNALED(status)) {
    job->state = JobState::Killed;
    job->code = WTERMSIG(status);
  } else {
    job->state = JobState::Exited;
    job->code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  }
  job->timeout.cancel();
  if (job->quiet()) job->leaveLedger();
  job->notify();
  if (job->group) job->group->removeIfEmpty();
  if (job->onEnd) job->onEnd();
}

asio::awaitable<void> enforceTimeout(std::shared_ptr<Job> job) {
  boost::system::error_code ec;
  job->timeout.expires_after(std::chrono::milliseconds(job->timeoutMs));
  co_await job->timeout.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !job->running() || job->ending) co_return;
  job->timedOut = true;
  co_await endTree(job);
}

// Waits until `done` holds or the time is up; the job wakes its waiters at
// each piece of output and at its end.
template <typename Done>
asio::awaitable<void> waitUntil(std::shared_ptr<Job> job, Done done, Clock::duration wait) {
  auto ex = co_await asio::this_coro::executor;
  const auto until = Clock::now() + wait;
  while (!done() && Clock::now() < until) {
    auto timer = std::make_shared<asio::steady_timer>(ex);
    timer->expires_at(until);
    job->waiters.push_back(timer);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::string utcTime(std::time_t t, const char* format = "%Y-%m-%d %H:%M:%S UTC") {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string oneLine(std::string_view command) {
  std::string s = text::decodeUtf8(command);
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  std::string_view t = text::trim(s);
  if (text::utf16Length(t) <= kListedCommandUnits) return std::string(t);
  return std::string(text::utf16Prefix(t, kListedCommandUnits - 1)) + "\xE2\x80\xA6";
}

}  // namespace

JobTable::JobTable() = default;
JobTable::~JobTable() = default;

void JobTable::endAll() {
  std::vector<std::shared_ptr<Job>> running;
  for (auto& [id, job] : jobs_)
    if (job->running()) running.push_back(job);
  if (running.empty()) return;
  for (auto& job : running) signalEverything(*job, SIGTERM);
  const auto deadline = Clock::now() + 500ms;
  auto left = [&] {
    return std::any_of(running.begin(), running.end(), [](const auto& j) { return anythingLeft(*j); });
  };
  while (left() && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
  for (auto& job : running)
    if (anythingLeft(*job)) signalEverything(*job, SIGKILL);
}

// ---- The tools -------------------------------------------------------------------

// Jobs forgotten for the budget whose numbers are remembered for the error.
constexpr std::size_t kRememberedForgotten = 10000;

struct JobTools {
  const Config& config;
  const paths::Confinement& confinement;
  JobTable& table;
  cgroup::ToolGroups* groups;
  std::weak_ptr<JobTools> self;

  // One budget for every job of the table, made before the first can start.
  void openLedger() {
    if (!table.ledger_) table.ledger_ = std::make_shared<JobLedger>();
    table.ledger_->budget = config.jobsMaxBytes;
  }

  std::size_t budget() const {
    return config.maxOutput > kTrailerUnits * 2 ? config.maxOutput - kTrailerUnits : config.maxOutput / 2 + 1;
  }

  std::shared_ptr<Job> find(const json::object& args) const {
    const auto id = args.at("job_id").to_number<std::int64_t>();
    const int key = static_cast<int>(std::clamp<std::int64_t>(id, 0, INT32_MAX));
    auto it = table.jobs_.find(key);
    if (it == table.jobs_.end()) {
      if (key == id && table.forgottenForBudget_.count(key))
        throw std::runtime_error("Job " + std::to_string(id) +
                                 " was forgotten: its output was removed to keep the jobs folder within " +
                                 mebibytes(config.jobsMaxBytes) +
                                 " (the oldest finished jobs go first). job_list shows the jobs there are.");
      throw std::runtime_error("No job " + std::to_string(id) + ": job_list shows the jobs there are.");
    }
    return it->second;
  }

  // Forgets the finished jobs past the newest ones kept or older than a
  // day, and the oldest ones while the finished jobs hold more than the
  // running ones leave of the budget. Running jobs are never touched.
  void prune() {
    std::vector<HeldJob> held;
    const auto now = Clock::now();
    for (auto& [id, job] : table.jobs_)
      held.push_back({id, job->running(), job->running() ? Clock::duration{} : now - job->ended, job->bytes()});
    KeepBounds bounds;
    bounds.bytes = table.ledger_->budget;
    for (const ForgottenJob& forgotten : jobsToForget(std::move(held), bounds)) {
      auto job = table.jobs_[forgotten.id];
      table.jobs_.erase(forgotten.id);
      if (forgotten.reason == ForgetReason::Bytes) {
        table.forgottenForBudget_.insert(forgotten.id);
        if (table.forgottenForBudget_.size() > kRememberedForgotten)
          table.forgottenForBudget_.erase(table.forgottenForBudget_.begin());
      }
      boost::system::error_code ec;
      for (auto& p : job->pipes) p.close(ec);  // a detached process may still hold them
      job->leaveLedger();
      job->closeFiles();
      removeJobFolder(config.jobsDir, std::to_string(job->id), job->folder);
    }
  }

  // What the jobs' files hold together.
  std::uint64_t bytesHeld() const {
    std::uint64_t total = 0;
    for (auto& [id, job] : table.jobs_) total += job->bytes();
    return total;
  }

  // The folders an earlier run of the server left: its jobs ended with it.
  void clearLeftovers() {
    if (table.leftoversCleared_) return;
    table.leftoversCleared_ = true;
    DIR* d = ::opendir(config.jobsDir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        names.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : names) removeJobFolder(config.jobsDir, name, std::nullopt);
  }

  struct Folder {
    int id = 0;
    std::string dir;
    FolderIdentity identity;
    std::array<int, 3> files = {-1, -1, -1};
  };

  // A fresh folder for the next job, with its three output files open.
  Folder makeFolder() {
    Folder job;
    std::error_code ec;
    std::filesystem::create_directories(config.jobsDir, ec);
    // Never through a link in its place: the folders made there could not
    // be removed again (removal follows no link), and would fill the disk.
    int base = ::open(config.jobsDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat link {};
    if (base < 0 && ::lstat(config.jobsDir.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      throw std::runtime_error("The jobs folder " + config.jobsDir +
                               " is a link: jobs keep their output only in a real folder there.");
    if (base < 0) throw std::runtime_error("Cannot open the jobs folder " + config.jobsDir + ": " + std::strerror(errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closeBase{base};
    for (int tries = 0;; ++tries) {
      job.id = table.nextId_++;
      const std::string name = std::to_string(job.id);
      if (::mkdirat(base, name.c_str(), 0750) == 0) break;
      // A folder of that name that is not ours: take the next number.
      if (errno != EEXIST || tries > 1000)
        throw std::runtime_error("Cannot create a folder in " + config.jobsDir + ": " + std::strerror(errno));
    }
    job.dir = config.jobsDir + "/" + std::to_string(job.id);
    int dir = ::openat(base, std::to_string(job.id).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) throw std::runtime_error("Cannot open " + job.dir + ": " + std::strerror(errno));
    Closer closeDir{dir};
    struct stat st {};
    if (::fstat(dir, &st) == 0) job.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int marker = ::openat(dir, kMarker, flags, 0640);
    if (marker >= 0) ::close(marker);
    for (int f = 0; f < 3; ++f) {
      job.files[f] = ::openat(dir, kStreamFiles[f], flags, 0640);
      if (job.files[f] < 0) {
        const int err = errno;
        for (int& fd : job.files)
          if (fd >= 0) ::close(fd);
        removeJobFolder(config.jobsDir, std::to_string(job.id), job.identity);
        throw std::runtime_error("Cannot create " + job.dir + "/" + kStreamFiles[f] + ": " + std::strerror(err));
      }
    }
    return job;
  }

  // Output of one file from `offset` on, as much as the answer holds, then
  // the next offset and the status line.
  std::string answer(const Job& job, int file, std::uint64_t offset, std::size_t reserved = 0,
                     std::uint64_t* next = nullptr) const {
    const std::size_t units = budget() > reserved + 1 ? budget() - reserved : 1;
    // A UTF-16 code unit takes at least one byte, so this many bytes hold
    // at least as many units as fit.
    std::string bytes = job.read(file, offset, units);
    const bool final = job.quiet() && offset + bytes.size() >= job.sizes[file];
    const std::size_t take = outputCut(bytes, units, final);
    std::string out = text::decodeUtf8(std::string_view(bytes).substr(0, take));
    std::string text = out.empty() ? std::string("(no new output)") : std::move(out);
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "[next offset: " + std::to_string(offset + take) + "]\n";
    if (next) *next = offset + take;
    text += jobStatusLine(job.status());
    return text;
  }

  asio::awaitable<ToolResult> start(const json::object& args) {
    prune();
    clearLeftovers();
    std::size_t running = 0;
    for (auto& [id, job] : table.jobs_) running += job->running();
    if (running >= kMaxRunningJobs)
      throw std::runtime_error("Too many jobs running: at most " + std::to_string(kMaxRunningJobs) +
                               " at once. Stop one with job_stop, or wait until one ends (job_list shows them).");

    std::optional<std::string_view> cwdArg;
    if (auto* v = args.if_contains("cwd")) cwdArg = v->get_string();
    std::string cwd = confinement.resolvePath(cwdArg.value_or("."));
    long timeoutMs = kDefaultTimeoutMs;
    if (auto* v = args.if_contains("timeout_ms")) timeoutMs = static_cast<long>(v->to_number<double>());
    std::string command(args.at("command").get_string());

    // The folder first: a job that cannot keep its output does not start.
    Folder folder = makeFolder();
    const int id = folder.id;
    const std::string dir = folder.dir;
    const std::array<int, 3> files = folder.files;
    auto discard = [&] {
      for (int fd : files) ::close(fd);
      removeJobFolder(config.jobsDir, std::to_string(id), folder.identity);
    };

    const std::string tag = std::to_string(::getpid()) + "." + std::to_string(id);
    ShellProcess started;
    try {
      started = startShell(config, groups, command, cwd, {std::string(kTagVariable) + "=" + tag});
    } catch (...) {
      discard();
      throw;
    }
    process::Child child = started.child;
    std::unique_ptr<cgroup::CallGroup> group = std::move(started.group);

    auto ex = co_await asio::this_coro::executor;
    auto job = std::make_shared<Job>(ex, child.stdoutFd, child.stderrFd);
    job->id = id;
    job->dir = dir;
    job->folder = folder.identity;
    job->files = files;
    job->ledger = table.ledger_;
    job->inLedger = true;
    job->onEnd = [weak = self] {
      if (auto tools = weak.lock()) tools->prune();
    };
    job->tag = tag;
    job->command = command;
    job->cwd = cwd;
    job->pid = child.pid;
    job->group = std::move(group);
    job->timeoutMs = timeoutMs;
    job->started = Clock::now();
    job->startedAt = std::time(nullptr);
    table.jobs_[id] = job;
    asio::co_spawn(ex, readPipe(job, 0), asio::detached);
    asio::co_spawn(ex, readPipe(job, 1), asio::detached);
    asio::co_spawn(ex, superviseExit(job), asio::detached);
    asio::co_spawn(ex, enforceTimeout(job), asio::detached);

    // What it prints in its first moments, or all of it if it ends first.
    co_await waitUntil(job, [&] { return job->quiet(); }, kFirstOutputWait);
    std::string text = "Started job " + std::to_string(id) + " in " + cwd + ". Its output is kept in " + dir +
                       "/ (output: both streams; stdout and stderr: each alone); read more with job_output.\n\n";
    std::uint64_t next = 0;
    text += answer(*job, kBoth, 0, text::utf16Length(text), &next);
    ToolResult result = ok(text, config.maxOutput);
    result.auditDetail = "job=" + std::to_string(id);
    result.structured = jobStatusRecord(job->status());
    (*result.structured)["cwd"] = cwd;
    (*result.structured)["folder"] = dir + "/";
    (*result.structured)["next_offset"] = next;
    co_return result;
  }

  asio::awaitable<ToolResult> output(const json::object& args) {
    auto job = find(args);
    std::uint64_t offset = 0;
    if (auto* v = args.if_contains("offset")) offset = v->to_number<std::uint64_t>();
    long waitMs = kDefaultWaitMs;
    if (auto* v = args.if_contains("wait_ms")) waitMs = static_cast<long>(v->to_number<double>());
    int file = kBoth;
    if (auto* v = args.if_contains("stream")) {
      std::string_view s = v->get_string();
      file = s == "stdout" ? kStdout : s == "stderr" ? kStderr : kBoth;
    }
    if (offset > job->sizes[file])
      throw std::runtime_error("Offset " + std::to_string(offset) + " is past the end of job " +
                               std::to_string(job->id) + "'s " + kStreamFiles[file] + " (" +
                               std::to_string(job->sizes[file]) + " bytes so far).");
    if (offset == job->sizes[file] && waitMs > 0)
      co_await waitUntil(
          job, [&] { return job->sizes[file] > offset || job->quiet(); }, std::chrono::milliseconds(waitMs));
    // Forgotten while it waited (its files are closed): say so, as for any later call.
    if (!table.jobs_.count(job->id)) find(args);
    std::uint64_t next = 0;
    ToolResult result = ok(answer(*job, file, offset, 0, &next), config.maxOutput);
    result.auditDetail = "job=" + std::to_string(job->id);
    result.structured = jobStatusRecord(job->status());
    (*result.structured)["next_offset"] = next;
    co_return result;
  }

  asio::awaitable<ToolResult> stop(const json::object& args) {
    auto job = find(args);
    if (job->ending) {
      // Another call (or the time-out) is ending it: wait for the end.
      co_await waitUntil(job, [&] { return !job->ending; }, kKillGrace + 3s);
    } else if (!job->running()) {
      throw std::runtime_error("Job " + std::to_string(job->id) + " has already ended: " + jobStatusLine(job->status()));
    } else {
      co_await endTree(job);
    }
    ToolResult result = ok(jobStatusLine(job->status()), config.maxOutput);
    result.auditDetail = "job=" + std::to_string(job->id);
    co_return result;
  }

  ToolResult list() {
    prune();
    std::string text;
    json::array listed;
    for (auto it = table.jobs_.rbegin(); it != table.jobs_.rend(); ++it) {
      const Job& job = *it->second;
      text += jobStatusLine(job.status()) + " started " + utcTime(job.startedAt) + ": " + oneLine(job.command) + '\n';
      json::object entry = jobStatusRecord(job.status());
      entry["started"] = utcTime(job.startedAt, "%Y-%m-%dT%H:%M:%SZ");
      entry["command"] = oneLine(job.command);
      listed.emplace_back(std::move(entry));
    }
    if (text.empty()) text = "No jobs.\n";
    const std::uint64_t heldBytes = bytesHeld();
    char held[32];
    std::snprintf(held, sizeof held, "%.1f MiB", static_cast<double>(heldBytes) / (1024 * 1024));
    text += "[jobs folder: " + std::string(held) + " of " + mebibytes(config.jobsMaxBytes) +
            " in use; the oldest finished jobs are forgotten to stay within it]";
    ToolResult result = ok(text, config.maxOutput);
    result.structured = json::object{
        {"jobs", std::move(listed)}, {"bytes_held", heldBytes}, {"budget_bytes", config.jobsMaxBytes}};
    return result;
  }
};

void registerJobTools(mcp::ToolRegistry& registry, const Config& config, const paths::Confinement& confinement,
                      JobTable& jobs, cgroup::ToolGroups* groups) {
  using mcp::Field;
  using mcp::FieldType;
  auto tools = std::make_shared<JobTools>(JobTools{config, confinement, jobs, groups, {}});
  tools->self = tools;
  tools->openLedger();
  const Field jobId{.name = "job_id", .type = FieldType::Integer, .required = true,
                    .description = "The job's number, as job_start gave it", .minimum = 1, .audited = true};
  // The record answers: the job's status, and what each tool adds to it.
  const std::vector<Field> status{
      Field{.name = "job_id", .type = FieldType::Integer, .required = true, .description = "The job's number"},
      Field{.name = "state", .type = FieldType::Enum, .required = true,
            .values = {"running", "exited", "killed", "timed_out"}},
      Field{.name = "exit_code", .type = FieldType::Integer, .description = "Its exit code, once it has exited"},
      Field{.name = "signal", .type = FieldType::Text, .description = "The signal that ended it, once killed"},
      Field{.name = "seconds", .type = FieldType::Number, .required = true,
            .description = "How long it has run, or ran"}};
  const Field nextOffset{.name = "next_offset", .type = FieldType::Integer, .required = true,
                         .description = "The offset to ask job_output for next"};
  auto with = [&status](std::vector<Field> more) {
    std::vector<Field> all = status;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };

  registry.add({"job_start", "Start a background job",
                "Starts a command in the machine's shell (" + config.shell +
                    ") as a background job and returns at once: the job's number, its first output and its "
                    "status. The job runs on when the client goes away; read its output with job_output. "
                    "Use it for builds, test runs and anything that takes more than a minute. The default "
                    "working directory is " + config.root + ".",
                {Field{.name = "command", .type = FieldType::Text, .required = true, .description = "Command to run",
                       .audited = true},
                 Field{.name = "cwd", .type = FieldType::Text, .description = "Working directory, relative to the root",
                       .audited = true},
                 Field{.name = "timeout_ms", .type = FieldType::Integer,
                       .description = "Timeout in milliseconds (default 3600000)", .minimum = 1000,
                       .maximum = 86'400'000}},
                [tools](const json::object& args) -> asio::awaitable<ToolResult> {
                  co_return co_await tools->start(args);
                },
                // Runs whatever command it is given: it can delete anything the account may, and reach the network.
                mcp::ToolHints{.readOnly = false, .destructive = true, .idempotent = false, .openWorld = true},
                with({Field{.name = "cwd", .type = FieldType::Text, .required = true,
                            .description = "The folder it started in"},
                      Field{.name = "folder", .type = FieldType::Text, .required = true,
                            .description = "Where its output files are kept"},
                      nextOffset})});

  registry.add({"job_output", "Read a job's output",
                "Returns a background job's output from an offset on, waiting up to wait_ms for new output or "
                "the job's end; then the offset to ask for next and the job's status.",
                {jobId,
                 Field{.name = "offset", .type = FieldType::Integer,
                       .description = "Where to read from, as the last answer's next offset gave it (default 0)",
                       .minimum = 0},
                 Field{.name = "wait_ms", .type = FieldType::Integer,
                       .description = "How long to wait for new output (default 10000)", .minimum = 0,
                       .maximum = 30'000},
                 Field{.name = "stream", .type = FieldType::Enum,
                       .description = "output: both streams as they came (default); stdout or stderr: one alone",
                       .values = {"output", "stdout", "stderr"}}},
                [tools](const json::object& args) -> asio::awaitable<ToolResult> {
                  co_return co_await tools->output(args);
                },
                // Reads a job's output files and changes nothing; it may wait, but never acts on the job.
                mcp::ToolHints{.readOnly = true, .destructive = false, .idempotent = true, .openWorld = false},
                with({nextOffset})});

  registry.add({"job_stop", "Stop a background job",
                "Stops a background job and every process it started, and returns its status.",
                {jobId},
                [tools](const json::object& args) -> asio::awaitable<ToolResult> {
                  co_return co_await tools->stop(args);
                },
                // Ends a job's processes (destructive); stopping an ended job changes nothing more.
                mcp::ToolHints{.readOnly = false, .destructive = true, .idempotent = true, .openWorld = false}});

  registry.add({"job_list", "List background jobs",
                "Lists the background jobs, newest first: number, status, when each started and its command; "
                "then how much of the jobs folder's budget their output uses.",
                {},
                [tools](const json::object&) -> asio::awaitable<ToolResult> { co_return tools->list(); },
                // Lists the jobs; all it may remove is what the retention rule already gave up (old finished jobs).
                mcp::ToolHints{.readOnly = true, .destructive = false, .idempotent = true, .openWorld = false},
                {Field{.name = "jobs", .type = FieldType::RecordList, .required = true,
                       .description = "Newest first",
                       .recordFields = with({Field{.name = "started", .type = FieldType::Text, .required = true,
                                                   .description = "When it started, in UTC (ISO 8601)"},
                                             Field{.name = "command", .type = FieldType::Text, .required = true,
                                                   .description = "Its command on one line, shortened"}})},
                 Field{.name = "bytes_held", .type = FieldType::Integer, .required = true,
                       .description = "What the jobs' files hold"},
                 Field{.name = "budget_bytes", .type = FieldType::Integer, .required = true,
                       .description = "What the jobs folder may hold"}}});
}

}  // namespace brisk::tools
