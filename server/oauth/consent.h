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

// The eight authorization parameters in page order, as (name, value).
using AuthzFields = std::array<std::pair<std::string, std::string>, 8>;

std::string consentPage(std::string_view clientName, std::string_view origin, const AuthzFields& fields,
                        std::optional<std::string_view> error = std::nullopt);

}  // namespace brisk::oauth
