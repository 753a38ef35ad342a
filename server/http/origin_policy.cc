#include "http/origin_policy.h"

#include <algorithm>
#include <cctype>

#include "base/url.h"

namespace brisk::http {
namespace {

// An http or https URL; nothing for other schemes and text that does not parse.
std::optional<url::Url> webUrl(std::string_view text) {
  auto url = url::parse(text);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  return url;
}

}  // namespace

std::optional<std::string> normaliseOrigin(std::string_view text) {
  auto url = webUrl(text);
  if (!url) return std::nullopt;
  return url->origin();
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  if (host == "[::1]") return true;
  // A serialised IPv4 address is four decimal parts; a domain such as
  // 127.example.org is not one.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

bool OriginPolicy::allows(std::optional<std::string_view> originHeader, std::string_view requestOrigin) const {
  if (!originHeader) return true;
  auto url = webUrl(*originHeader);
  if (!url) return false;
  if (url->host && isLoopbackHost(*url->host)) return true;
  const std::string origin = url->origin();
  if (origin == normaliseOrigin(requestOrigin)) return true;
  return std::find(trusted_.begin(), trusted_.end(), origin) != trusted_.end();
}

}  // namespace brisk::http
