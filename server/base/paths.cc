#include "base/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace brisk::paths {

std::string absoluteNormal(std::string_view p, std::string_view base) {
  std::string joined;
  if (!p.empty() && p.front() == '/') {
    joined = p;
  } else {
    joined = base;
    joined += '/';
    joined += p;
  }
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> realPath(const std::string& p) {
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(p.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::string currentDirectory() {
  std::unique_ptr<char, decltype(&free)> cwd(::getcwd(nullptr, 0), &free);
  return cwd ? std::string(cwd.get()) : std::string("/");
}

}  // namespace brisk::paths
