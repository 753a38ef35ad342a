#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/message.h"

namespace brisk::http {

constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// The media type of a Content-Type value: lower-cased, parameters dropped.
std::string mediaType(std::string_view contentType);

// Parses the raw body by its media type, as far as the route reads it:
// JSON (objects and arrays only) when `json`, a flat form when `form`;
// other bodies are left raw. Returns the error answer (400) when the body
// is malformed.
std::optional<Response> parseBody(Request& req, bool json = true, bool form = true);

// application/x-www-form-urlencoded into name/value pairs ('+' is a space,
// percent escapes decoded, invalid ones kept as they stand).
Fields parseForm(std::string_view body);

}  // namespace brisk::http
