// Who may see the management page: only a browser on this computer
// (a loopback Host), signed in by a one-time link that root asks for with
// the passphrase; a session then lives in a cookie, and every change needs
// its form token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brisk::manage {

// localhost, 127.0.0.1 or [::1], each with or without a port (letter case
// ignored). Anything else, the public host behind the tunnel included, is
// not this computer.
bool isLoopbackHost(std::string_view host);

inline constexpr std::int64_t kLinkTtlMs = 5 * 60 * 1000;         // a link works once, within 5 minutes
inline constexpr std::int64_t kSessionTtlMs = 8 * 60 * 60 * 1000;  // then the session lasts 8 hours
inline constexpr std::size_t kMaxLinks = 16;                       // beyond these the oldest give way
inline constexpr std::size_t kMaxSessions = 16;
inline constexpr const char* kCookieName = "tolvik_manage";

struct Session {
  std::string formToken;
  std::int64_t expiresAt = 0;
  std::string notice;  // shown once on the next page
};

class Access {
 public:
  using Clock = std::function<std::int64_t()>;
  explicit Access(Clock clock);

  // A fresh one-time code.
  std::string newLinkCode();
  // Exchanges a code for a session (the value of the cookie); nothing when
  // the code is unknown, used or expired.
  std::optional<std::string> redeem(std::string_view code);
  // The session a cookie value names, while it lives.
  Session* session(std::string_view cookie);

  std::int64_t now() const { return clock_(); }

 private:
  void sweep();
  Clock clock_;
  // Both by the SHA-256 of the secret: lookups do not compare secrets.
  std::map<std::string, std::int64_t> links_;  // digest -> expiry
  std::map<std::string, Session> sessions_;    // digest -> session
};

// The value of a cookie in a Cookie header; nothing when absent.
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name);

}  // namespace brisk::manage
