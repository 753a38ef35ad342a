// The literals every match of an expression holds: the prefilter that
// hands only candidate lines to the expression.
#pragma once

#include <vector>

#include "search/literal_search.h"
#include "search/regex_syntax.h"

namespace brisk::regex {

// Byte patterns of which every matching line holds at least one (a literal,
// the case variants of one, the branches of an alternation); empty when
// there are none worth searching for.
std::vector<Needle> requiredNeedles(const Tree& tree, bool ignoreCase);

}  // namespace brisk::regex
