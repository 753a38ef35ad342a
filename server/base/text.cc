#include "base/text.h"

namespace brisk::text {
namespace {

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// Runs the WHATWG UTF-8 decoder over the bytes, calling emit(code point,
// byte offset where the character began) for each character.
template <typename Emit>
void decode(std::string_view bytes, Emit&& emit) {
  char32_t cp = 0;
  int needed = 0, seen = 0;
  unsigned lower = 0x80, upper = 0xBF;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      start = i;
      ++i;
      if (b < 0x80) {
        emit(static_cast<char32_t>(b), start);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        emit(kReplacement, start);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The byte is not consumed: it starts the next character.
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      emit(kReplacement, start);
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
    if (++seen == needed) {
      emit(cp, start);
      cp = 0;
      needed = seen = 0;
    }
  }
  if (needed != 0) emit(kReplacement, start);
}

}  // namespace

std::string decodeUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  decode(bytes, [&](char32_t c, std::size_t) { appendUtf8(out, c); });
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  bool valid = true;
  std::size_t i = 0;
  // Fast path over ASCII, then the full decoder for the rest.
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  if (i == bytes.size()) return true;
  std::string_view rest = bytes.substr(i);
  decode(rest, [&](char32_t c, std::size_t at) {
    if (c == kReplacement) {
      // A real U+FFFD in the input is EF BF BD; anything else is an error.
      if (rest.substr(at, 3) != "\xEF\xBF\xBD") valid = false;
    }
  });
  return valid;
}

std::size_t utf16Length(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char b : utf8) {
    if ((b & 0xC0) != 0x80) ++n;  // one unit per character start
    if (b >= 0xF0) ++n;           // and a second for four-byte characters
  }
  return n;
}

std::string_view utf16Prefix(std::string_view utf8, std::size_t units) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::size_t w = len == 4 ? 2 : 1;
    if (n + w > units) return utf8.substr(0, i);
    n += w;
    i += len;
  }
  return utf8;
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

namespace {

// Decodes the character starting at i (well-formed input assumed).
char32_t charAt(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) {
    len = 1;
    return kReplacement;
  }
  char32_t c = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

}  // namespace

std::string_view trimStart(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    if (!isWhiteSpace(charAt(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trimEnd(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    if (!isWhiteSpace(charAt(s, start, len))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trimEnd(trimStart(s)); }

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (true) {
    std::size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(from));
      return lines;
    }
    std::size_t end = (nl > from && text[nl - 1] == '\r') ? nl - 1 : nl;
    lines.push_back(text.substr(from, end - from));
    from = nl + 1;
  }
}

}  // namespace brisk::text
