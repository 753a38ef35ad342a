// Which host names the front answers for. A page in the user's browser can
// make the browser send requests to the loopback port under a name of its
// own (DNS rebinding): the browser then treats the answers as that page's
// own. So a request is answered only when it names this computer's loopback
// interface or the installation's public host; any other gets 421 before it
// reaches a route.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host_name.h"
#include "base/log_burst.h"
#include "http/message.h"

namespace brisk::http {

class HostRule {
 public:
  // `publicHosts`: the names answered besides loopback ones, normalised.
  explicit HostRule(std::vector<std::string> publicHosts = {});

  // True when a request may go on: each of its Host values, and each
  // X-Forwarded-Host value that is not empty (the gate builds its URLs from
  // it), names loopback or a public host, on any port. A request without a
  // Host value (HTTP/1.0) is the listener's own, which is loopback.
  bool allows(const std::vector<std::string_view>& hosts, const std::vector<std::string_view>& forwardedHosts) const;

  // For the front, once a request's header is read: the 421 answer when the
  // request is refused (the first of a burst is logged), nothing otherwise.
  std::optional<Response> check(const boost::beast::http::fields& header);

  const std::vector<std::string>& publicHosts() const { return public_; }

 private:
  std::vector<std::string> public_;
  std::shared_ptr<LogBurst> log_;
};

// The answer to a request for another host: 421 with a one-line text body.
Response misdirected();

}  // namespace brisk::http
