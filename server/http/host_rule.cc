#include "http/host_rule.h"

#include <algorithm>

#include "base/log_text.h"
#include "base/text.h"

namespace brisk::http {
namespace bhttp = boost::beast::http;

HostRule::HostRule(std::vector<std::string> publicHosts)
    : public_(std::move(publicHosts)),
      log_(std::make_shared<LogBurst>("[http] ", "requests for other hosts refused", 1, 60'000)) {}

bool HostRule::allows(const std::vector<std::string_view>& hosts,
                      const std::vector<std::string_view>& forwardedHosts) const {
  auto known = [this](std::string_view value) {
    auto parsed = hostname::parseHostValue(value);
    if (!parsed) return false;
    return hostname::isLoopbackName(parsed->host) || std::find(public_.begin(), public_.end(), parsed->host) != public_.end();
  };
  for (auto h : hosts)
    if (!text::trim(h).empty() && !known(h)) return false;
  for (auto h : forwardedHosts)
    if (!text::trim(h).empty() && !known(h)) return false;
  return true;
}

std::optional<Response> HostRule::check(const bhttp::fields& header) {
  std::vector<std::string_view> hosts, forwarded;
  for (const auto& f : header) {
    if (f.name() == bhttp::field::host) hosts.emplace_back(f.value().data(), f.value().size());
    else if (boost::beast::iequals(f.name_string(), "x-forwarded-host"))
      forwarded.emplace_back(f.value().data(), f.value().size());
  }
  if (allows(hosts, forwarded)) return std::nullopt;
  if (log_->admit(steadyMs())) {
    std::string named = "host \"" + text::forLog(hosts.empty() ? std::string_view() : hosts.front()) + "\"";
    if (!forwarded.empty()) named += ", forwarded host \"" + text::forLog(forwarded.front()) + "\"";
    log_->print("refused a request for " + named + " (421): not a name of this server");
  }
  return misdirected();
}

Response misdirected() {
  Response r;
  r.status = 421;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = "Misdirected request: this server does not answer for that host name.\n";
  return r;
}

}  // namespace brisk::http
