// The audit line of a tool call: who called which tool with what, how it
// ended and how long it took. One line in the server log for every
// tools/call, written where calls are dispatched.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "mcp/schema.h"

namespace brisk::mcp {

// "[tool] <caller> <tool> <name>=<value>... -> <outcome> (<n> ms)". Only
// the fields marked `audited` appear: a text escaped and cut, a list as its
// number of items, a number or a truth value as it is. `caller` and
// `outcome` are the server's own words; `tool` and every value are escaped
// as client text, so no argument can start a line or pass for another one.
std::string auditLine(std::string_view caller, std::string_view tool, const std::vector<Field>& fields,
                      const boost::json::value* args, std::string_view outcome, std::chrono::milliseconds elapsed);

// The arguments part of that line: " <name>=<value>" for each audited
// field given.
std::string auditArguments(const std::vector<Field>& fields, const boost::json::value* args);

// One tool call as the audit keeps it.
struct AuditRecord {
  std::int64_t atMs = 0;   // wall clock, when the call ended
  std::string caller;      // as the line names it
  std::string clientId;    // empty for the passphrase and unknown callers
  std::string tool;        // escaped
  std::string arguments;   // as auditArguments gives them, without the leading space
  std::string outcome;
  std::int64_t elapsedMs = 0;
};

// The longest text value shown, in characters.
inline constexpr std::size_t kAuditValueChars = 200;

// Where audit lines go: standard output (the journal), each sealed with a
// MAC under a key that only the server and root know, so that a reader can
// tell the server's lines from lines that other processes of its account
// wrote under the same unit (logger, systemd-cat, a copy of the server).
class AuditLog {
 public:
  explicit AuditLog(std::string_view key);
  void write(const std::string& line) const;
  // Writes the call's line and hands the record to the observer.
  void record(const AuditRecord& call) const;
  // Who else learns of each call (the management page's activity); set
  // once, before the server serves.
  void setObserver(std::function<void(const AuditRecord&)> observer) { observer_ = std::move(observer); }
  // The line as written: " mac=<hex>" appended when there is a key.
  std::string seal(const std::string& line) const;

 private:
  // The MAC's state is made by the first line: setting up the digest
  // brings in the crypto library's algorithm tables, which a server that
  // is never called has no use for.
  std::string key_;
  mutable std::once_flag made_;
  mutable std::unique_ptr<crypto::HmacSha256> mac_;
  std::function<void(const AuditRecord&)> observer_;
};

// The line without its MAC when the MAC is valid under `key`; nothing for
// any other line.
std::optional<std::string_view> verifiedLine(std::string_view line, std::string_view key);

inline constexpr std::size_t kAuditMacHex = 32;

}  // namespace brisk::mcp
