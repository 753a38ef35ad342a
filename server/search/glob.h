// Path patterns: "*" and "?" within one name, "**" for any number of
// folder levels (none included), character classes [abc], [a-z], [!a] and
// [^a], brace alternatives {a,b} (nested too), and "\" to quote the next
// character. Wildcards and classes do not match a leading dot of a name
// unless the pattern's name itself starts with a dot, and "**" does not
// enter folders whose names start with a dot.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brisk::glob {

// Expands the braces of a pattern into its alternatives, in order, without
// duplicates. A brace without a comma at its level is literal.
std::vector<std::string> expandBraces(std::string_view pattern);

// Matches one path component against one pattern component (no braces).
bool matchName(std::string_view pattern, std::string_view name);

// True when the component holds no wildcard, class or escape.
bool isLiteral(std::string_view component);

// Expands the pattern against the file system, calling onMatch with each
// path found (files and folders), relative to base, or absolute for an
// absolute pattern. Only folders that the pattern can reach are listed;
// links to folders are not entered by "**". Returning false from onMatch
// ends the expansion. `skipFirstLevel` names folders directly under the
// base that "**" and wildcards must not enter.
void expand(std::string_view pattern, const std::string& base,
            const std::function<bool(const std::string&)>& onMatch,
            const std::function<bool(std::string_view)>& skipFirstLevel = {});

}  // namespace brisk::glob
