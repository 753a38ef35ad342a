// Writing a syntax tree as a PCRE2 pattern with JavaScript's meaning.
#pragma once

#include <cstdint>
#include <string>

#include "search/regex_syntax.h"

namespace brisk::regex {

// Works out which back-references can see which captures and what PCRE2
// needs to give them JavaScript's meaning, and records it in the tree.
// Throws RegexUnsupported for what cannot be given that meaning.
void analyze(Tree& tree, std::string unsupportedPrefix);

struct Translation {
  std::string pattern;
  // Lines longer than this (in units) cannot be matched by the pattern.
  std::uint64_t lineLimit = UINT64_MAX;
};

// The pattern for an analysed tree: for lines in UTF-16 units, or for
// lines made only of ASCII in bytes. Throws RegexUnsupported.
Translation writePcre(const Tree& tree, bool ignoreCase, bool asciiOnly, std::string unsupportedPrefix);

}  // namespace brisk::regex
