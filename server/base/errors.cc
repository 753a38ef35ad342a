#include "base/errors.h"

#include <cctype>
#include <cstring>

namespace brisk {

std::string systemErrorText(int err, std::string_view op, std::string_view path) {
  const char* name = strerrorname_np(err);
  std::string description = std::strerror(err);
  if (!description.empty()) description[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(description[0])));
  // Appended piece by piece: `"literal" + std::string`, and assigning a
  // one-character literal, draw a false -Wrestrict warning from GCC 12's
  // libstdc++.
  std::string out;
  if (name) {
    out = name;
  } else {
    out += 'E';
    out += std::to_string(err);
  }
  out += ": ";
  out += description;
  out += ", ";
  out += op;
  if (!path.empty()) {
    out += " '";
    out += path;
    out += '\'';
  }
  return out;
}

}  // namespace brisk
