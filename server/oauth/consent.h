// The consent page: the one step of the OAuth road that a person performs.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brisk::oauth {

// &, <, >, " and ' as character references; nothing else changes.
std::string htmlEscape(std::string_view value);

// Who a client known by its metadata document is: the host that serves the
// document (the one thing about it that was checked) and whether all its
// redirect URIs stay on this computer.
struct DocumentIdentity {
  std::string host;
  bool localRedirectsOnly = false;
};

// The eight authorization parameters in page order, as (name, value).
using AuthzFields = std::array<std::pair<std::string, std::string>, 8>;

// Where an approval sends the code, as the page names it: the host of the
// redirect URI (with its port), preceded by the scheme unless that is https.
// A URI without a host is named whole, without query and fragment; one that
// does not parse is named as it stands.
std::string codeDestination(std::string_view redirectUri);

// `destination` is what codeDestination gives for the redirect URI.
std::string consentPage(std::string_view clientName, std::string_view origin, std::string_view destination,
                        const AuthzFields& fields, std::optional<std::string_view> error = std::nullopt,
                        const std::optional<DocumentIdentity>& document = std::nullopt);

}  // namespace brisk::oauth
