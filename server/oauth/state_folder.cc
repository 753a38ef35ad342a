#include "oauth/state_folder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/crypto.h"
#include "base/errors.h"

namespace brisk::oauth {
namespace asio = boost::asio;

namespace {

class SystemStateFiles : public StateFiles {
 public:
  ~SystemStateFiles() override {
    if (dirFd_ >= 0) ::close(dirFd_);
  }

  void openFolder(const std::string& dir) override {
    dir_ = dir;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw SystemError(errno, "mkdir", dir);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw SystemError(errno == ELOOP ? ENOTDIR : errno, "open", dir);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      throw SystemError(err, "stat", dir);
    }
    std::string refused;
    if (!S_ISDIR(st.st_mode)) refused = "it is not a folder";
    else if (st.st_uid != ::geteuid())
      refused = "it belongs to user " + std::to_string(st.st_uid) + ", not to this server's " +
                std::to_string(::geteuid());
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
      refused = "its group or others may write to it";
    if (!refused.empty()) {
      ::close(fd);
      throw std::runtime_error(dir + ": " + refused);
    }
    if (dirFd_ >= 0) ::close(dirFd_);
    dirFd_ = fd;
  }

  std::optional<std::string> read(const std::string& name, std::size_t maxBytes) override {
    int fd = ::openat(dirFd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT) return std::nullopt;
      throw SystemError(errno, "open", path(name));
    }
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err != 0) {
      ::close(fd);
      throw SystemError(err, "open", path(name));
    }
    std::string out;
    char buf[65536];
    while (out.size() <= maxBytes) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        throw SystemError(err, "read", path(name));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  int create(const std::string& name) override {
    int fd = ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw SystemError(errno, "open", path(name));
    return fd;
  }

  void write(int fd, std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw SystemError(errno, "write", "the state file");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void sync(int fd) override {
    if (::fsync(fd) != 0) throw SystemError(errno, "fsync", "the state file");
  }

  void close(int fd) override {
    if (::close(fd) != 0 && errno != EINTR) throw SystemError(errno, "close", "the state file");
  }

  void rename(const std::string& from, const std::string& to) override {
    if (::renameat(dirFd_, from.c_str(), dirFd_, to.c_str()) != 0) throw SystemError(errno, "rename", path(from));
  }

  bool renameNew(const std::string& from, const std::string& to) override {
    if (::renameat2(dirFd_, from.c_str(), dirFd_, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    throw SystemError(errno, "rename", path(from));
  }

  void syncFolder() override {
    if (::fsync(dirFd_) != 0) throw SystemError(errno, "fsync", dir_);
  }

  void remove(const std::string& name) override {
    if (::unlinkat(dirFd_, name.c_str(), 0) != 0 && errno != ENOENT) throw SystemError(errno, "unlink", path(name));
  }

  std::vector<std::string> names() override {
    int fd = ::openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw SystemError(errno, "open", dir_);
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int err = errno;
      ::close(fd);
      throw SystemError(err, "opendir", dir_);
    }
    std::vector<std::string> out;
    while (const dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") out.emplace_back(n);
    }
    ::closedir(d);
    return out;
  }

 private:
  std::string path(const std::string& name) const { return dir_ + (dir_.ends_with('/') ? "" : "/") + name; }
  std::string dir_;
  int dirFd_ = -1;
};

// The temporary files of a write: any left at start were cut short by a kill.
constexpr std::string_view kTempPrefix = "gate-state.tmp-";

std::string pathIn(const std::string& dir, std::string_view name) {
  return dir + (dir.ends_with('/') ? "" : "/") + std::string(name);
}

// Local time as yyyyMMdd-HHmmss, for the name of a file set aside.
std::string stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::string plural(std::size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

}  // namespace

std::shared_ptr<StateFiles> systemStateFiles() { return std::make_shared<SystemStateFiles>(); }

void replaceStateFile(StateFiles& files, std::string_view bytes, const std::function<bool()>& commit,
                      std::string* unflushed) {
  const std::string target = STATE_FILE_NAME;
  const std::string temp = std::string(kTempPrefix) + crypto::randomHex(6);
  int fd = files.create(temp);
  try {
    try {
      files.write(fd, bytes);
      files.sync(fd);
    } catch (...) {
      try {
        files.close(fd);
      } catch (...) {
      }
      throw;
    }
    files.close(fd);
    if (commit && !commit()) throw std::runtime_error("the write was given up before it replaced the file");
    files.rename(temp, target);
  } catch (...) {
    try {
      files.remove(temp);
    } catch (...) {
    }
    throw;
  }
  // Until the folder is flushed the rename itself may not survive a power
  // cut; but the new file is the one every later reader sees, so a failure
  // here no longer refuses the save.
  try {
    files.syncFolder();
  } catch (const std::exception& e) {
    if (!unflushed) throw;
    *unflushed = e.what();
  }
}

std::size_t grantCount(const GateState& state, std::int64_t now) {
  std::set<std::string> families;
  for (const auto& [key, r] : state.refresh) families.insert(r.family);
  for (const auto& [key, a] : state.access)
    if (!isExpired(a.expiresAt, now)) families.insert(a.family);
  return families.size();
}

struct StateFolder::Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  std::uint64_t generation = 0;
  ChangeSet* changes = nullptr;
  bool done = false;
  std::optional<std::string> error;
  asio::steady_timer timer;
};

// One write on the writer's thread. The loop may give it up (at the save's
// deadline, or when the server stops) only until it reaches the rename.
struct StateFolder::Job {
  explicit Job(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}
  std::mutex m;
  bool abandoned = false;  // given up: it must not rename
  bool renaming = false;   // past the point of no return
  // Loop side, set when the writer's thread is done with it.
  bool finished = false;
  std::optional<std::string> error;
  std::string unflushed;
  asio::steady_timer wake;
};

StateFolder::StateFolder(asio::io_context& io, std::string dir, std::shared_ptr<StateFiles> files,
                         std::chrono::milliseconds deadline)
    : io_(io),
      dir_(std::move(dir)),
      files_(std::move(files)),
      deadline_(deadline),
      writer_(std::make_unique<asio::thread_pool>(1)) {}

StateFolder::~StateFolder() { writer_->join(); }

StateFolder::Opened StateFolder::open(GateState& state, std::string_view passphrase,
                                      std::function<std::int64_t()> clock) {
  Opened result;
  const std::int64_t now = clock();
  std::string said;
  try {
    files_->openFolder(dir_);
    // What a write cut short by a kill left behind.
    for (const auto& name : files_->names())
      if (name.starts_with(kTempPrefix)) files_->remove(name);
    std::optional<std::string> bytes;
    std::string unreadable;
    try {
      bytes = files_->read(STATE_FILE_NAME, MAX_STATE_FILE_BYTES);
    } catch (const std::exception& e) {
      unreadable = e.what();
    }
    DecodedState decoded;
    if (!unreadable.empty()) {
      decoded.why = "it could not be read (" + unreadable + ")";
    } else if (bytes) {
      decoded = decodeStateFile(*bytes, passphrase, now);
    }
    if (!bytes && unreadable.empty()) {
      said = "no saved clients or grants yet: keeping them in " + dir_;
    } else if (decoded.outcome == DecodedState::Outcome::Restored) {
      state = std::move(*decoded.state);
      keys_ = std::move(decoded.keys);
      said = "restored " + plural(state.clients.size(), "client") + " and " + plural(grantCount(state, now), "grant") +
             " from the state folder";
    } else if (decoded.outcome == DecodedState::Outcome::OtherPassphrase) {
      said = "the passphrase has changed: starting with no clients and no grants (the saved ones are ended)";
    } else {
      // Kept for the user to look at, never read again.
      // Whatever already holds a name (a file, a link, a FIFO) is left
      // alone: the next name is taken.
      const std::string base = std::string(STATE_FILE_NAME) + ".set-aside-" + stamp();
      std::string kept = base;
      for (int n = 2; !files_->renameNew(STATE_FILE_NAME, kept); ++n) {
        if (n > 100) throw std::runtime_error("no free name to set the state file aside");
        kept = base + "-" + std::to_string(n);
      }
      said = "the state file could not be used, as " + decoded.why + "; it was set aside as " + pathIn(dir_, kept) +
             ", and the server starts with no clients and no grants";
    }
    if (!keys_) keys_.emplace(StateKeys::fresh(passphrase));
    replaceStateFile(*files_, sealStateFile(*keys_, encodeStores(state, now)));
  } catch (const std::exception& e) {
    result.line = (said.empty() ? "" : said + "; but ") + "clients and grants cannot be kept in " + dir_ + " (" +
                  e.what() + "): keeping them in memory only, so a restart signs every client out";
    return result;
  }
  state_ = &state;
  clock_ = std::move(clock);
  result.usable = true;
  result.line = said;
  return result;
}

asio::awaitable<std::optional<std::string>> StateFolder::save(ChangeSet& changes) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiter->generation = ++requested_;
  waiter->changes = &changes;
  waiters_.push_back(waiter);
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(io_, [self = shared_from_this()]() { return self->writeLoop(); }, asio::detached);
  }
  while (!waiter->done) {
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return waiter->error;
}

namespace {

std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::chrono::milliseconds StateFolder::writeUnderWayFor() const {
  const std::int64_t since = busySince_->load();
  if (since == 0) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(steadyNs() - since));
}

asio::awaitable<void> StateFolder::writeLoop() {
  // Nothing in here may end the loop with `writing_` still set: every
  // failure fails the waiters of that write, and the loop goes on.
  while (written_ < requested_) {
    // Everything changed so far is in this snapshot: the state is touched on
    // this thread only, and each change asked for its save as it was made.
    const std::uint64_t generation = requested_;
    std::optional<std::string> error;
    try {
      if (closed_) throw std::runtime_error("the server is stopping");
      // Pointers to each entry's text, taken on the loop in about a
      // millisecond for a full state; the line is joined and sealed on the
      // writer's thread.
      StoresSnapshot stores = snapshotStores(*state_, clock_());
      auto job = std::make_shared<Job>(io_);
      current_ = job;
      // Sealing (a MAC over the whole file) is the writer's part too.
      // The job holds what it needs by value, never the folder itself: the
      // folder's end waits for the writer's thread, never on it.
      asio::post(*writer_, [files = files_, keys = *keys_, busy = busySince_, io = &io_, job,
                            stores = std::move(stores)] {
        busy->store(steadyNs());
        std::optional<std::string> failed;
        std::string unflushed;
        try {
          replaceStateFile(
              *files, sealStateFile(keys, joinStores(stores)),
              [&job] {
                std::lock_guard lock(job->m);
                if (job->abandoned) return false;
                job->renaming = true;
                return true;
              },
              &unflushed);
        } catch (const std::exception& e) {
          failed = e.what();
        } catch (...) {
          failed = "an unknown failure";
        }
        busy->store(0);
        asio::post(*io, [job, failed = std::move(failed), unflushed = std::move(unflushed)] {
          job->finished = true;
          job->error = failed;
          job->unflushed = unflushed;
          job->wake.cancel();
        });
      });
      auto until = std::chrono::steady_clock::now() + deadline_;
      while (!job->finished && !job->abandoned) {
        job->wake.expires_at(until);
        boost::system::error_code ec;
        co_await job->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (job->finished || std::chrono::steady_clock::now() < until) continue;
        std::lock_guard lock(job->m);
        if (job->renaming) {
          // It can no longer be refused: its answers wait for it, and a disk
          // that never finishes is the watchdog's to end.
          until = asio::steady_timer::time_point::max();
        } else {
          job->abandoned = true;
        }
      }
      if (!job->finished) {
        error = closed_ ? "the server is stopping"
                        : "the disk did not finish the write within " + std::to_string(deadline_.count() / 1000.0) + " s";
      } else {
        error = job->error;
        if (!job->unflushed.empty())
          std::cout << "[oauth] the state file was replaced, but its folder could not be flushed ("
                    << job->unflushed << "): a power cut may bring the previous state back" << std::endl;
      }
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "an unknown failure";
    }
    current_.reset();
    finish(generation, error);
    // Let the waiters answer before the next snapshot is made.
    co_await asio::post(io_, asio::use_awaitable);
  }
  writing_ = false;
}

void StateFolder::finish(std::uint64_t generation, const std::optional<std::string>& error) {
  written_ = generation;
  std::vector<std::shared_ptr<Waiter>> done;
  std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& w) {
    if (w->generation > generation) return false;
    done.push_back(w);
    return true;
  });
  // A failed write takes back the changes of all its requests, the latest
  // first, before any of them goes on.
  if (error) {
    for (auto w = done.rbegin(); w != done.rend(); ++w) (*w)->changes->undo();
  } else {
    for (auto& w : done) w->changes->forget();
  }
  for (auto& w : done) {
    w->done = true;
    w->error = error;
    w->timer.cancel();
  }
}

asio::awaitable<bool> StateFolder::close(std::chrono::milliseconds patience) {
  closed_ = true;
  auto job = current_;
  if (!job) co_return false;
  {
    std::lock_guard lock(job->m);
    if (!job->renaming) {
      job->abandoned = true;
      job->wake.cancel();
      co_return false;
    }
  }
  // Past its rename: the file holds what its requests were promised, so
  // their answers must go out before the connections are cut.
  asio::steady_timer tick(io_);
  const auto until = std::chrono::steady_clock::now() + patience;
  while (current_ == job && std::chrono::steady_clock::now() < until) {
    tick.expires_after(std::chrono::milliseconds(10));
    boost::system::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return current_ != job;
}

}  // namespace brisk::oauth
