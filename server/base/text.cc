#include "base/text.h"

#include <cstdint>
#include <cstring>

namespace brisk::text {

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

namespace {
constexpr char32_t kReplacement = 0xFFFD;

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

std::string decodeUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  Utf8Decoder decoder;
  auto append = [&](char32_t c) { appendUtf8(out, c); };
  decoder.feed(bytes, append);
  decoder.finish(append);
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, the common case, eight bytes at a time.
    std::uint64_t word;
    while (i + 8 <= bytes.size() && (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080ull) == 0))
      i += 8;
    if (i >= bytes.size()) break;
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      return false;
    }
    if (i + len > bytes.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned c = static_cast<unsigned char>(bytes[i + k]);
      if (c < (k == 1 ? lower : 0x80) || c > (k == 1 ? upper : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

bool utf16Less(std::string_view a, std::string_view b) {
  // UTF-8 byte order equals code point order; UTF-16 order differs only
  // where a supplementary character (surrogates D800-DFFF) meets a
  // character from E000 to FFFF, so compare code points with that fix-up.
  auto key = [](char32_t c) -> std::uint32_t {
    if (c >= 0x10000) return 0xD800 + ((c - 0x10000) >> 10);
    return c;
  };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t la, lb;
    char32_t ca = charAt(a, i, la), cb = charAt(b, j, lb);
    if (ca != cb) {
      std::uint32_t ka = key(ca), kb = key(cb);
      if (ka != kb) return ka < kb;
      // Same high surrogate: the low surrogates order like the code points.
      return ca < cb;
    }
    i += la;
    j += lb;
  }
  return a.size() - i < b.size() - j;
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

std::string_view utf16Suffix(std::string_view utf8, std::size_t units) {
  std::size_t n = 0;
  std::size_t start = utf8.size();
  while (start > 0) {
    std::size_t i = start - 1;
    while (i > 0 && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) --i;
    std::size_t w = start - i == 4 ? 2 : 1;
    if (n + w > units) break;
    n += w;
    start = i;
  }
  return utf8.substr(start);
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}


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
