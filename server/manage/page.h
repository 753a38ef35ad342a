// The management page in Portuguese, in the installer's look: the clients
// holding a grant, the passphrase road, the recent tool calls and the
// background jobs. Every text that a client or the model chose is escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/audit.h"

namespace brisk::manage {

inline constexpr std::size_t kShownCalls = 100;
inline constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;

struct ClientRow {
  std::string clientId;
  std::string name;
  bool byDocument = false;
  std::int64_t approvedAt = 0;  // 0: not known
  std::int64_t lastUsedAt = 0;  // 0: not used
  std::size_t calls24h = 0;
};

struct PageData {
  std::vector<ClientRow> clients;
  std::int64_t passphraseLastUse = 0;
  std::size_t passphraseCalls24h = 0;
  std::vector<mcp::AuditRecord> recent;  // newest first
  std::string jobsText;                  // as job_list gives it
  std::string formToken;
  std::string notice;
  std::int64_t now = 0;
};

// "18/12/2026 11:08:06" in the server's local time; "—" for 0.
std::string localTime(std::int64_t ms);

std::string managePage(const PageData& data);

// The page without a session: how to open it, and nothing else. `why`
// (optional) says what was wrong with the link that was used.
std::string signedOutPage(std::string_view why = {});

// The page's style sheet and script, served beside it (the page allows no
// inline code).
std::string_view pageStyle();
std::string_view pageScript();

// The policy that every answer under /manage carries.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

}  // namespace brisk::manage
