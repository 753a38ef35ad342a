// The recent tool calls, as the management page shows them: kept in memory
// and, with a state folder, in its file `activity`, so that they outlive a
// restart. Each line of the file is one call as JSON, a tab and an
// HMAC-SHA256 under a key only the server holds; the account that runs the
// tools can delete or cut the file, never add a call to it or change one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/audit.h"

namespace brisk::manage {

// Calls kept, in memory and in the file (the oldest go first).
inline constexpr std::size_t kKeptCalls = 10'000;
inline constexpr const char* kActivityFileName = "activity";
// A larger file was not written by this server and is not read.
inline constexpr std::size_t kMaxActivityFileBytes = 32 * 1024 * 1024;

// One call as a sealed line (without its line feed), and back: nothing for
// a line that does not verify or does not parse.
std::string sealCall(const mcp::AuditRecord& call, std::string_view key);
std::optional<mcp::AuditRecord> readCall(std::string_view line, std::string_view key);

class Activity {
 public:
  // `key` seals the file's lines; `dir` empty: memory only. Reads back what
  // the file holds; lines that do not verify are skipped.
  Activity(std::string key, std::string dir);
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  void add(const mcp::AuditRecord& call);

  // Oldest first.
  const std::deque<mcp::AuditRecord>& calls() const { return calls_; }

  // Calls of a client (by client id; "" for the passphrase road, counted by
  // caller) that ended at or after `since`.
  std::size_t countSince(std::string_view clientId, bool passphrase, std::int64_t since) const;
  // When its last call ended; 0 when none is kept.
  std::int64_t lastCall(std::string_view clientId, bool passphrase) const;

  // What happened at start, for one line of the log.
  const std::string& openedLine() const { return opened_; }

 private:
  void load();
  void rewrite();
  bool matches(const mcp::AuditRecord& call, std::string_view clientId, bool passphrase) const;

  std::string key_;
  std::string path_;
  int fd_ = -1;
  std::size_t linesInFile_ = 0;
  std::int64_t lastTry_ = 0;  // when a failed file was last written again
  std::deque<mcp::AuditRecord> calls_;
  std::string opened_;
};

}  // namespace brisk::manage
