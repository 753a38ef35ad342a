#include "http/origin_policy.h"

#include <algorithm>
#include <cctype>

#include "base/url.h"

namespace brisk::http {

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
  auto url = url::parse(*originHeader);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
  if (url->host && isLoopbackHost(*url->host)) return true;
  const std::string origin = url->origin();
  if (origin == url::normaliseOrigin(requestOrigin)) return true;
  return std::find(trusted_.begin(), trusted_.end(), origin) != trusted_.end();
}

}  // namespace brisk::http
