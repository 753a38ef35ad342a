// The folder that keeps the gate's clients and grants across restarts. Each
// change a client depends on is on disk before the answer that hands it
// out: the file is replaced whole (a temporary file, flushed, renamed over
// it, the folder flushed), so a crash at any moment leaves the old state or
// the new one. Changes that arrive while a write is under way are saved
// together by the next one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oauth/change_set.h"
#include "oauth/gate.h"
#include "oauth/state_file.h"

namespace brisk::oauth {

// The file operations the folder needs, one call per step, so that a test
// can make any one of them fail. Each throws (SystemError for a failing
// call). The folder is opened once; every later call names a file inside
// it and works relative to that one handle, so a folder renamed or replaced
// by a link afterwards changes nothing.
class StateFiles {
 public:
  virtual ~StateFiles() = default;
  // Made with mode 0700 when missing; opened without following a link; it
  // must be a folder of this process's user that no group or other may
  // write to.
  virtual void openFolder(const std::string& dir) = 0;
  // At most maxBytes + 1 bytes of the file (more is refused by the caller);
  // nothing when there is no such file.
  virtual std::optional<std::string> read(const std::string& name, std::size_t maxBytes) = 0;
  virtual int create(const std::string& name) = 0;  // a new file, mode 0600, never through a link
  virtual void write(int fd, std::string_view bytes) = 0;
  virtual void sync(int fd) = 0;
  virtual void close(int fd) = 0;
  virtual void rename(const std::string& from, const std::string& to) = 0;  // replaces `to`
  // Renames only where `to` does not exist yet (whatever it is); false when it does.
  virtual bool renameNew(const std::string& from, const std::string& to) = 0;
  virtual void syncFolder() = 0;
  virtual void remove(const std::string& name) = 0;
  virtual std::vector<std::string> names() = 0;
};

std::shared_ptr<StateFiles> systemStateFiles();

// Replaces gate-state in the open folder with `bytes`, whole or not at all. Throws when the
// file was not replaced: the temporary file is removed and the old file stays
// as it was. Once the rename has happened the new file stands whatever
// follows: `commit`, called just before the rename, may still refuse it
// (false: nothing replaced, throws), and a folder that then fails to flush
// is reported through `unflushed` rather than thrown.
void replaceStateFile(StateFiles& files, std::string_view bytes,
                      const std::function<bool()>& commit = {}, std::string* unflushed = nullptr);

// How long a save may take before its requests are refused; past the
// rename it can no longer be refused, and the watchdog takes over.
constexpr std::chrono::milliseconds SAVE_DEADLINE{5'000};

class StateFolder : public std::enable_shared_from_this<StateFolder> {
 public:
  StateFolder(boost::asio::io_context& io, std::string dir, std::shared_ptr<StateFiles> files = systemStateFiles(),
              std::chrono::milliseconds deadline = SAVE_DEADLINE);
  ~StateFolder();

  struct Opened {
    bool usable = false;  // false: the gate keeps its state in memory only
    std::string line;     // what happened, for one "[oauth] " line
  };
  // At start, before any request: fills `state` from the folder (or leaves
  // it empty), then writes it back at once, so that a folder the server
  // cannot write is found now and not at the first sign-in. An unusable
  // file is set aside under a new name and kept for the user.
  // `clock` tells the time at each save (expired access tokens are left out).
  Opened open(GateState& state, std::string_view passphrase, std::function<std::int64_t()> clock);

  // Saves the state as it stands (the one `open` filled), `changes`
  // included, and resumes once it is on disk: nothing then, or why the
  // write failed. A failed write has taken back the changes of every
  // request it carried, the latest first, before any of them resumes.
  boost::asio::awaitable<std::optional<std::string>> save(ChangeSet& changes);

  // How long the write now under way has been running on the writer's
  // thread (zero when none is): a write that outlasts the watchdog's period
  // is a hung disk, and the watchdog must not be fed.
  std::chrono::milliseconds writeUnderWayFor() const;

  // At the drain's deadline: no write may replace the file from now on, so
  // an answer cut off by the shutdown never leaves a change on disk. Resumes
  // once a write already past that point has finished (or `patience` has
  // passed), its answers released; true when there were such answers.
  boost::asio::awaitable<bool> close(std::chrono::milliseconds patience);

  const std::string& dir() const { return dir_; }

 private:
  struct Waiter;
  struct Job;
  boost::asio::awaitable<void> writeLoop();
  void finish(std::uint64_t generation, const std::optional<std::string>& error);

  boost::asio::io_context& io_;
  std::string dir_;
  std::shared_ptr<StateFiles> files_;
  std::chrono::milliseconds deadline_;
  std::optional<StateKeys> keys_;
  const GateState* state_ = nullptr;
  std::function<std::int64_t()> clock_;
  std::unique_ptr<boost::asio::thread_pool> writer_;
  // When the writer's thread took up its write (steady clock, ns); 0: idle.
  std::shared_ptr<std::atomic<std::int64_t>> busySince_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<Job> current_;            // the write the loop waits for
  bool closed_ = false;
  std::uint64_t requested_ = 0;  // saves asked for
  std::uint64_t written_ = 0;    // saves answered (written or failed)
  bool writing_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// How many grants (approvals still holding a live token) the state holds.
std::size_t grantCount(const GateState& state, std::int64_t now);

}  // namespace brisk::oauth
