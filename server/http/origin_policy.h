// Which browser origins may call the MCP endpoint. A web page can make the
// user's browser send requests to the loopback port (or, by DNS rebinding,
// under a name of its own), and the browser then names the page's origin in
// the Origin header; server-side clients send none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisk::http {

// True for "localhost" and names under it, 127.0.0.0/8 and [::1], as
// serialised hosts.
bool isLoopbackHost(std::string_view host);

class OriginPolicy {
 public:
  // `trusted`: origins that may call besides loopback ones and the request
  // origin, each already normalised.
  explicit OriginPolicy(std::vector<std::string> trusted = {}) : trusted_(std::move(trusted)) {}

  // True when a request may go on: without an Origin header, or with one
  // naming a loopback origin, the request origin or a trusted origin.
  bool allows(std::optional<std::string_view> originHeader, std::string_view requestOrigin) const;

 private:
  std::vector<std::string> trusted_;
};

}  // namespace brisk::http
