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

// The same decoder fed in pieces: a character split across two pieces
// still arrives whole. `emit` receives each decoded code point.
class Utf8Decoder {
 public:
  template <typename Emit>
  void feed(std::string_view bytes, Emit&& emit);
  // Ends the input: an unfinished sequence becomes one U+FFFD.
  template <typename Emit>
  void finish(Emit&& emit) {
    if (needed_ != 0) emit(char32_t{0xFFFD});
    reset();
  }

 private:
  void reset() {
    cp_ = 0;
    needed_ = seen_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
  }
  char32_t cp_ = 0;
  int needed_ = 0, seen_ = 0;
  unsigned lower_ = 0x80, upper_ = 0xBF;
};

void appendUtf8(std::string& out, char32_t c);

// Number of UTF-16 code units of one code point.
inline std::size_t utf16Units(char32_t c) { return c >= 0x10000 ? 2 : 1; }

// Orders texts by their UTF-16 code units, as JavaScript compares strings.
bool utf16Less(std::string_view a, std::string_view b);

// True when the bytes are already well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// Length of a well-formed UTF-8 text counted in UTF-16 code units.
std::size_t utf16Length(std::string_view utf8);

// The longest prefix of a well-formed UTF-8 text that fits in `units`
// UTF-16 code units. A character outside the Basic Multilingual Plane that
// would be split in half is dropped whole.
std::string_view utf16Prefix(std::string_view utf8, std::size_t units);
// The same from the end: the longest suffix that fits in `units`.
std::string_view utf16Suffix(std::string_view utf8, std::size_t units);

// Code points that count as white space.
bool isWhiteSpace(char32_t c);

std::string_view trim(std::string_view utf8);
std::string_view trimStart(std::string_view utf8);
std::string_view trimEnd(std::string_view utf8);

// ASCII case folding, for protocol names (header fields, schemes) where
// the locale must not matter.
inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// Splits at line feeds; a carriage return directly before a line feed
// belongs to the break. The empty text yields one empty line.
std::vector<std::string_view> splitLines(std::string_view text);

template <typename Emit>
void Utf8Decoder::feed(std::string_view bytes, Emit&& emit) {
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned b = static_cast<unsigned char>(bytes[i]);
    if (needed_ == 0) {
      ++i;
      if (b < 0x80) {
        emit(static_cast<char32_t>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed_ = 1;
        cp_ = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower_ = 0xA0;
        if (b == 0xED) upper_ = 0x9F;
        needed_ = 2;
        cp_ = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower_ = 0x90;
        if (b == 0xF4) upper_ = 0x8F;
        needed_ = 3;
        cp_ = b & 0x07;
      } else {
        emit(char32_t{0xFFFD});
      }
      continue;
    }
    if (b < lower_ || b > upper_) {
      // The byte is not consumed: it starts the next character.
      reset();
      emit(char32_t{0xFFFD});
      continue;
    }
    lower_ = 0x80;
    upper_ = 0xBF;
    cp_ = (cp_ << 6) | (b & 0x3F);
    ++i;
    if (++seen_ == needed_) {
      char32_t done = cp_;
      reset();
      emit(done);
    }
  }
}

}  // namespace brisk::text
