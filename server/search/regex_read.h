// Reading a JavaScript pattern (no u flag, with the web-compatibility
// grammar of Annex B) into its syntax tree.
#pragma once

#include <string>
#include <string_view>

#include "search/regex_syntax.h"

namespace brisk::regex {

// Throws RegexError, whose message starts with invalidPrefix, for a pattern
// JavaScript rejects, and RegexUnsupported (unsupportedPrefix) for one
// nested too deep to translate.
Tree readPattern(std::u16string_view pattern, bool ignoreCase, std::string invalidPrefix,
                 std::string unsupportedPrefix);

}  // namespace brisk::regex
