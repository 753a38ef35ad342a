#include "manage/access.h"

#include <algorithm>
#include <cctype>

#include "base/crypto.h"
#include "base/text.h"

namespace brisk::manage {

bool isLoopbackHost(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view name = h;
  std::string_view port;
  if (name.starts_with("[")) {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    port = name.substr(close + 1);
    name = name.substr(0, close + 1);
  } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
    port = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!port.empty()) {
    if (port.size() < 2 || port.size() > 6 || port[0] != ':') return false;
    for (char c : port.substr(1))
      if (c < '0' || c > '9') return false;
  }
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

Access::Access(Clock clock) : clock_(std::move(clock)) {}

void Access::sweep() {
  const std::int64_t now = clock_();
  std::erase_if(links_, [now](const auto& kv) { return kv.second < now; });
  std::erase_if(sessions_, [now](const auto& kv) { return kv.second.expiresAt < now; });
}

std::string Access::newLinkCode() {
  sweep();
  while (links_.size() >= kMaxLinks) {
    auto oldest = std::min_element(links_.begin(), links_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    links_.erase(oldest);
  }
  std::string code = crypto::randomHex(32);
  links_[crypto::sha256Hex(code)] = clock_() + kLinkTtlMs;
  return code;
}

std::optional<std::string> Access::redeem(std::string_view code) {
  sweep();
  auto it = links_.find(crypto::sha256Hex(code));
  if (code.empty() || it == links_.end()) return std::nullopt;
  links_.erase(it);  // used up
  while (sessions_.size() >= kMaxSessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.expiresAt < b.second.expiresAt;
    });
    sessions_.erase(oldest);
  }
  std::string cookie = crypto::randomHex(32);
  sessions_[crypto::sha256Hex(cookie)] = Session{crypto::randomHex(32), clock_() + kSessionTtlMs, {}};
  return cookie;
}

Session* Access::session(std::string_view cookie) {
  sweep();
  if (cookie.empty()) return nullptr;
  auto it = sessions_.find(crypto::sha256Hex(cookie));
  return it == sessions_.end() ? nullptr : &it->second;
}

std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto end = header.find(';');
    std::string_view pair = text::trim(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && text::trim(pair.substr(0, eq)) == name) return text::trim(pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace brisk::manage
