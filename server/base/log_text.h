// Text that came from a client, made safe to put inside one log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisk::text {

// Escapes everything that could end, forge or disguise a log line: control
// characters (C0, DEL, C1) as \n, \r, \t or \u{XX}; line and paragraph
// separators and bidirectional controls as \u{XXXX}; the backslash and the
// double quote with a backslash; each byte of malformed UTF-8 as \xHH. After
// `maxChars` characters of the value the rest is cut and "…" marks the cut.
std::string forLog(std::string_view value, std::size_t maxChars = 100);

}  // namespace brisk::text
