// The redirect URI rules that go with a client's application_type, as
// OpenID Connect registration defines them and MCP's 2026 clients declare.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"

namespace brisk::oauth {

// localhost, a name under .localhost, or a loopback address.
bool isLoopbackHost(std::string_view hostname);

// True when every member is a URL on a loopback host: any program on the
// user's computer could receive the code.
bool onlyLoopbackRedirects(const boost::json::array& uris);

// "web": https on a host that is not this computer. "native": http on a
// loopback host, or a private-use scheme of the app's own. Either way the
// URI is absolute and has no fragment. Returns why a URI is refused.
std::optional<std::string> refuseRedirectUris(std::string_view applicationType, const boost::json::array& uris);

struct RegistrationRefusal {
  std::string error;  // invalid_client_metadata or invalid_redirect_uri
  std::string description;
};

// Dynamic registration's rules for a client that declares its
// application_type: "web" or "native", with the redirect URIs that go with
// it. A client that declares none (the 2025 clients) is taken as before.
std::optional<RegistrationRefusal> refuseRegistration(const boost::json::object& body);

}  // namespace brisk::oauth
