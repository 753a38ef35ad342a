#pragma once

#include <optional>
#include <string_view>

namespace brisk {

// Reads a configuration number: surrounding white space is ignored, white
// space alone reads as 0, and the rest must be a decimal number with an
// optional sign, fraction and exponent. Anything else is not a number.
std::optional<double> readNumber(std::string_view text);

}  // namespace brisk
