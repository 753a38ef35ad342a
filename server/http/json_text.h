// JSON bodies read the way JavaScript clients write them.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brisk::http {

// Deeper than any JavaScript client can write (Node's JSON.stringify stops
// near 4,200 levels), yet small enough that parsing, copying, serialising and
// destroying a value of this depth stay far inside a thread's 8 MiB stack
// (about 2 MiB at the worst in a release build).
constexpr std::size_t kMaxJsonDepth = 10'000;

// The text with every \u escape of an unpaired surrogate replaced by \uFFFD,
// or nothing when there is none. JavaScript accepts such escapes and writes
// the lone surrogate as U+FFFD when it makes UTF-8; the JSON library refuses
// them. The replacement has the same length, so error offsets stay true.
std::optional<std::string> replaceLoneSurrogates(std::string_view text);

// Parses a JSON text with the rules above; `ec` tells why it failed.
boost::json::value parseJsonText(std::string_view text, boost::system::error_code& ec);

}  // namespace brisk::http
