// The glob matcher: brace expansion of any pattern, then each alternative's
// components matched against the components of a path.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "search/glob.h"

namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // A NUL separates the pattern from the path it is matched against.
  std::string_view pattern = in.substr(0, in.find('\0'));
  std::string_view path = pattern.size() < in.size() ? in.substr(pattern.size() + 1) : std::string_view{};
  auto names = components(path);
  for (const auto& alternative : brisk::glob::expandBraces(pattern)) {
    auto parts = components(alternative);
    for (std::size_t i = 0; i < parts.size() && i < names.size(); ++i) {
      (void)brisk::glob::isLiteral(parts[i]);
      (void)brisk::glob::matchName(parts[i], names[i]);
    }
  }
  return 0;
}
