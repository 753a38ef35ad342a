#include "base/log_text.h"

#include <cstdio>

#include "base/text.h"

namespace brisk::text {
namespace {

bool needsEscape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x200E && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void appendHex(std::string& out, const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

// Length of the well-formed UTF-8 sequence at the start of s, or 0.
std::size_t sequenceLength(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    if (isValidUtf8(s.substr(0, len))) {
      n = len;
      break;
    }
  }
  return n;
}

}  // namespace

std::string forLog(std::string_view value, std::size_t maxChars) {
  std::string out;
  out.reserve(value.size() < 2 * maxChars ? value.size() + 8 : 2 * maxChars);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < value.size();) {
    if (chars == maxChars) {
      out += "\xE2\x80\xA6";  // …
      break;
    }
    ++chars;
    std::size_t len = sequenceLength(value.substr(i));
    if (len == 0) {
      appendHex(out, "\\x%02X", static_cast<unsigned char>(value[i]));
      ++i;
      continue;
    }
    std::string_view seq = value.substr(i, len);
    i += len;
    char32_t c = 0;
    Utf8Decoder decoder;
    decoder.feed(seq, [&](char32_t cp) { c = cp; });
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (needsEscape(c)) {
      appendHex(out, c <= 0xFF ? "\\u{%02X}" : "\\u{%04X}", static_cast<unsigned>(c));
    } else {
      out += seq;
    }
  }
  return out;
}

}  // namespace brisk::text
