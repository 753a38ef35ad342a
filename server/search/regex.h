// JavaScript regular expressions (the syntax and meaning of `new RegExp(p)`
// and `new RegExp(p, "i")`, without the `u` flag) for searching text lines.
//
// Patterns are translated to PCRE2 and run by its 16-bit library in non-UTF
// mode, so that every UTF-16 code unit is one character as in JavaScript
// ("." matches half of a surrogate pair). Case-insensitive matching follows
// JavaScript's canonicalization: subjects are mapped to canonical units and
// the pattern is rewritten in terms of them. Lines made only of ASCII run
// through an 8-bit compile of the same expression without conversion.
//
// A few patterns that JavaScript accepts cannot be given their JavaScript
// meaning with PCRE2; they are refused with RegexUnsupported, which names the
// limitation (never run with another meaning):
//  - a look-behind of unbounded length (a leading repetition is fine: it
//    shrinks to its minimum, which gives the same verdict), or with more
//    than 1024 combinations of lengths;
//  - inside a look-behind, a back-reference to a group on its right
//    (JavaScript matches look-behinds right to left), to a group that may
//    not take part, or to a group of variable length;
//  - captures made in a look-behind that holds a choice or repeats them,
//    when referenced elsewhere;
//  - a group that can match empty, holds referenced captures and repeats
//    other than from 0 or as {1,};
//  - repetition counts above 65535 on a group with referenced captures, or
//    too large for PCRE2 once spelled out; groups nested over 200 deep.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "search/literal_search.h"

namespace brisk::regex {

// The pattern is not a valid JavaScript regular expression. The message reads
// like JavaScript's, e.g. "Invalid regular expression: /(/: Unterminated group".
class RegexError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

// The pattern is valid JavaScript but cannot be run here (see above).
class RegexUnsupported : public RegexError {
 public:
  using RegexError::RegexError;
};

// A match ran into a limit that bounds the cost of one line: a few million
// backtracking steps from one start position, 50 million over a short line,
// half a second over a line of 1024 units or more; or the line is longer
// than a repetition count above about a million lets the expression cover.
class RegexTooExpensive : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

// Per-thread match state: PCRE2 match data, JIT stacks and a reusable UTF-16
// buffer. One Scratch serves any number of Regex objects, one call at a time.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(Scratch&&) noexcept;
  Scratch& operator=(Scratch&&) noexcept;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

 private:
  friend class Regex;
  struct State;
  std::unique_ptr<State> state_;
};

class Regex {
 public:
  // Throws RegexError (or RegexUnsupported) for a pattern it cannot run.
  static Regex compile(std::string_view patternUtf8, bool ignoreCase);

  // True when the expression matches anywhere in the line (well-formed UTF-8
  // without a line break; malformed bytes count as U+FFFD). Safe to call
  // concurrently with distinct Scratch objects. Throws RegexTooExpensive.
  bool search(std::string_view lineUtf8, Scratch& scratch) const;

  // Byte patterns of which every matching line holds at least one (the
  // prefilter of a search over whole buffers): a literal, the case variants
  // of one, the branches of an alternation. Empty when there are none.
  const std::vector<Needle>& prefilter() const;

  // The prefilter when it is one exact byte string (one needle, one byte at
  // each place); empty otherwise.
  const std::string& requiredLiteral() const;

  // The PCRE2 pattern run on UTF-16 lines, for diagnostics.
  const std::string& translation() const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace brisk::regex
