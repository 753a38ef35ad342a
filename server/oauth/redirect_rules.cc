#include "oauth/redirect_rules.h"

#include <boost/asio/ip/address.hpp>

namespace brisk::oauth {

bool isLoopbackHost(std::string_view hostname) {
  if (hostname == "localhost" || (hostname.size() > 10 && hostname.ends_with(".localhost"))) return true;
  std::string bare(hostname);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(bare, ec);
  if (ec) return false;
  return a.is_loopback() || (a.is_v4() && a.to_v4().to_bytes()[0] == 127);
}

bool onlyLoopbackRedirects(const boost::json::array& uris) {
  for (const auto& v : uris) {
    if (!v.is_string()) return false;
    auto u = url::parse(v.get_string());
    if (!u || !u->host || !isLoopbackHost(u->hostname())) return false;
  }
  return !uris.empty();
}

std::optional<std::string> refuseRedirectUris(std::string_view applicationType, const boost::json::array& uris) {
  for (const auto& v : uris) {
    if (!v.is_string()) return "redirect_uris holds a value that is not text";
    std::string_view text = v.get_string();
    auto u = url::parse(text);
    if (!u) return "redirect URI " + std::string(text) + " is not an absolute URL";
    if (u->fragment) return "redirect URI " + std::string(text) + " has a fragment";
    bool loopback = u->host && isLoopbackHost(u->hostname());
    if (applicationType == "web") {
      if (u->scheme != "https" || loopback)
        return "a web client's redirect URIs use https on a host other than this computer: " + std::string(text);
    } else {
      bool privateScheme = !u->isSpecial() && u->scheme != "javascript" && u->scheme != "data";
      if (!((u->scheme == "http" && loopback) || privateScheme))
        return "a native client's redirect URIs use http on localhost or a loopback address, or a private-use "
               "scheme: " +
               std::string(text);
    }
  }
  return std::nullopt;
}

std::optional<RegistrationRefusal> refuseRegistration(const boost::json::object& body) {
  const boost::json::value* type = body.if_contains("application_type");
  if (!type) return std::nullopt;
  if (!type->is_string() || (type->get_string() != "web" && type->get_string() != "native"))
    return RegistrationRefusal{"invalid_client_metadata", "application_type must be \"web\" or \"native\""};
  if (auto why = refuseRedirectUris(type->get_string(), body.at("redirect_uris").get_array()))
    return RegistrationRefusal{"invalid_redirect_uri", *why};
  return std::nullopt;
}

}  // namespace brisk::oauth
