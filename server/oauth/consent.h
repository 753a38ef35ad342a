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

std::string consentPage(std::string_view clientName, std::string_view origin, const AuthzFields& fields,
                        std::optional<std::string_view> error = std::nullopt,
                        const std::optional<DocumentIdentity>& document = std::nullopt);

}  // namespace brisk::oauth
