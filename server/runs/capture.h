// What a process prints, taken in pieces as the pipes give them: each stream
// apart, never cut inside a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.h"

namespace brisk::runs {

// One output stream as far as it is kept: its first and its last `capUnits`
// UTF-16 code units, decoded, while the length and the trailing white space
// of the whole stream are still counted exactly. Memory stays bounded however
// much the command prints.
class StreamCapture {
 public:
  explicit StreamCapture(std::size_t capUnits) : cap_(capUnits) {}
  void feed(std::string_view bytes);
  void finish();

  // Length of the whole stream once trailing white space is removed.
  std::size_t trimmedLength() const { return total_ - trailingWhiteSpace_; }
  // The kept beginning of the trimmed stream.
  std::string_view trimmedPrefix() const;
  // The last `units` code units of the trimmed stream (at most the cap); a
  // character outside the Basic Multilingual Plane cut in half is dropped.
  std::string_view trimmedSuffix(std::size_t units) const;
  bool hasContent() const { return trimmedLength() > 0; }

 private:
  void take(char32_t c);
  text::Utf8Decoder decoder_;
  std::size_t cap_;
  std::string head_;  // the stream's beginning, up to the cap
  std::size_t headUnits_ = 0;
  std::string tail_;  // the stream's end up to its last character that is not white space
  std::size_t tailUnits_ = 0;
  std::string pending_;  // the end of the white space run after it
  std::size_t pendingUnits_ = 0;
  std::size_t total_ = 0;
  std::size_t trailingWhiteSpace_ = 0;
};

// How many bytes from the start of `bytes` make at most `units` UTF-16 code
// units of text without cutting a character in two. Malformed bytes count
// one unit each (they read as U+FFFD). Unless `final`, an incomplete
// character at the end is left for later: more bytes may complete it.
std::size_t outputCut(std::string_view bytes, std::size_t units, bool final);

// The longest start of `bytes`, at most `limit` bytes long, that does not
// end inside a character (`bytes` itself starts on a character's boundary).
std::size_t wholeCharacterPrefix(std::string_view bytes, std::size_t limit);

// One stream's bytes handed on in whole characters, so that pieces of two
// streams can be interleaved in one file without breaking either: the end
// of a piece that a later one may still complete is held back until then.
// Malformed bytes pass as they are.
class WholeCharacters {
 public:
  // What `piece`, after the bytes held back, gives up to its last whole
  // character. Valid until the next call.
  std::string_view feed(std::string_view piece);
  // What is still held back, at the stream's end.
  std::string_view finish();

 private:
  std::string joined_;
  std::string held_;
};

}  // namespace brisk::runs
