// Text rules shared by the whole server: UTF-8 decoding with replacement,
// lengths in UTF-16 code units, the white-space set and line splitting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brisk::text {

// Decodes bytes as UTF-8 and re-encodes them, replacing every invalid
// sequence with U+FFFD the way a WHATWG TextDecoder does. A leading
// byte-order mark is kept.
std::string decodeUtf8(std::string_view bytes);

// True when the bytes are already well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// Length of a well-formed UTF-8 text counted in UTF-16 code units.
std::size_t utf16Length(std::string_view utf8);

// The longest prefix of a well-formed UTF-8 text that fits in `units`
// UTF-16 code units. A character outside the Basic Multilingual Plane that
// would be split in half is dropped whole.
std::string_view utf16Prefix(std::string_view utf8, std::size_t units);

// Code points that count as white space.
bool isWhiteSpace(char32_t c);

std::string_view trim(std::string_view utf8);
std::string_view trimStart(std::string_view utf8);
std::string_view trimEnd(std::string_view utf8);

// Splits at line feeds; a carriage return directly before a line feed
// belongs to the break. The empty text yields one empty line.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace brisk::text
