#include "base/errors.h"

#include <cctype>
#include <cstring>

namespace brisk {

std::string systemErrorText(int err, std::string_view op, std::string_view path) {
  const char* name = strerrorname_np(err);
  std::string description = std::strerror(err);
  if (!description.empty()) description[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(description[0])));
  std::string out = name ? name : ("E" + std::to_string(err));
  out += ": " + description + ", " + std::string(op);
  if (!path.empty()) out += " '" + std::string(path) + "'";
  return out;
}

}  // namespace brisk
