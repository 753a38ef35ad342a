// Host names as the Host and X-Forwarded-Host headers carry them, and
// which of them name this computer's loopback interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisk::hostname {

// A Host (or X-Forwarded-Host) value taken apart: the name in lower case
// without a trailing dot (an IPv6 address in brackets, as sent), and the
// port when one is given. Nothing when the value is not a host and port:
// an IPv6 address without brackets, a user name, a path, a second host
// after a comma, a port that is not a number up to 65535.
struct HostPort {
  std::string host;
  std::optional<std::uint16_t> port;
};
std::optional<HostPort> parseHostValue(std::string_view value);

// True when a Host header value names this computer's loopback interface,
// on any port: "localhost" and names under it, 127.0.0.0/8 written as four
// decimal numbers, [::1] in any spelling and [::ffff:127.x.y.z].
bool isLoopbackHostValue(std::string_view value);

// The same for a name already taken apart (lower case, no port).
bool isLoopbackName(std::string_view host);

// A public host as a setting names it ("Mcp.Example.com." gives
// "mcp.example.com"); nothing when it is not a bare host name or address.
std::optional<std::string> normaliseHostName(std::string_view name);

}  // namespace brisk::hostname
