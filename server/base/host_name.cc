#include "base/host_name.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

#include "base/text.h"

namespace brisk::hostname {

namespace {

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// A DNS name or dotted IPv4 address, already in lower case: labels of
// letters, digits, hyphens and underscores, none empty.
bool isName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t label = 0;
  for (char c : s) {
    if (!nameChar(c)) return false;
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (++label > 63) {
      return false;
    }
  }
  return label > 0;
}

std::optional<std::array<unsigned char, 16>> ipv6(std::string_view bracketed) {
  if (bracketed.size() < 4 || bracketed.front() != '[' || bracketed.back() != ']') return std::nullopt;
  std::string inner(bracketed.substr(1, bracketed.size() - 2));
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

bool loopbackV4(std::string_view host) {
  std::string s(host);
  unsigned char bytes[4];
  return ::inet_pton(AF_INET, s.c_str(), bytes) == 1 && bytes[0] == 127;
}

bool loopbackName(std::string_view host) {
  if (host.starts_with('[')) {
    auto a = ipv6(host);
    if (!a) return false;
    static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a->data(), kOne, 16) == 0 || (std::memcmp(a->data(), kMapped, 12) == 0 && (*a)[12] == 127);
  }
  return host == "localhost" || host.ends_with(".localhost") || loopbackV4(host);
}

}  // namespace

std::optional<HostPort> parseHostValue(std::string_view value) {
  value = text::trim(value);
  if (value.empty()) return std::nullopt;
  HostPort out;
  std::string_view host = value, port;
  if (value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(0, close + 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
    if (!ipv6(host)) return std::nullopt;
  } else if (auto colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (!port.empty()) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || port.size() > 5 || n > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(n);
  }
  out.host.reserve(host.size());
  for (char c : host) out.host += text::asciiLower(c);
  if (out.host.front() != '[') {
    if (out.host.size() > 1 && out.host.back() == '.') out.host.pop_back();
    if (!isName(out.host)) return std::nullopt;
  }
  return out;
}

bool isLoopbackHostValue(std::string_view value) {
  auto parsed = parseHostValue(value);
  return parsed && loopbackName(parsed->host);
}

std::optional<std::string> normaliseHostName(std::string_view name) {
  auto parsed = parseHostValue(name);
  if (!parsed || parsed->port) return std::nullopt;
  return parsed->host;
}

bool isLoopbackName(std::string_view host) { return loopbackName(host); }

}  // namespace brisk::hostname
