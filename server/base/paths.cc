#include "base/paths.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <stdexcept>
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

namespace brisk::paths {
namespace {

std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

}  // namespace

std::string realPathAllowingMissing(const std::string& abs) {
  std::string cur = abs;
  std::vector<std::string> missing;  // innermost name last
  std::set<std::string> followed;    // missing-target links already followed
  for (;;) {
    errno = 0;
    if (auto real = realPath(cur)) {
      std::string out = *real;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (out.back() != '/') out += '/';
        out += *it;
      }
      return out;
    }
    if (errno != ENOENT) return abs;

    struct stat st {};
    if (::lstat(cur.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (!followed.insert(cur).second) return abs;  // a cycle of dangling links
      std::vector<char> buf(PATH_MAX + 1);
      ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size() - 1);
      if (n < 0) return abs;
      std::string target(buf.data(), static_cast<std::size_t>(n));
      // A relative target counts from the folder the link really sits in,
      // not from the way there, which may pass through other links.
      std::string dir = parentOf(cur);
      cur = absoluteNormal(target, realPath(dir).value_or(dir));
      continue;
    }
    if (cur == "/") return abs;
    missing.push_back(cur.substr(cur.rfind('/') + 1));
    cur = parentOf(cur);
  }
}

bool isInside(std::string_view real, std::string_view realRoot) {
  if (realRoot == "/") return !real.empty() && real.front() == '/';
  if (real.size() < realRoot.size() || real.substr(0, realRoot.size()) != realRoot) return false;
  return real.size() == realRoot.size() || real[realRoot.size()] == '/';
}

std::string Confinement::resolvePath(std::optional<std::string_view> p) const {
  std::string abs = absoluteNormal(p.value_or("."), root_);
  if (allowOutside_) return abs;
  std::string real = realPathAllowingMissing(abs);
  if (!isInside(real, realRoot_))
    throw std::runtime_error("Path is outside the allowed directory (" + root_ + "): " + abs +
                             ". Set MCP_ALLOW_OUTSIDE_ROOT=1 to allow the whole disk.");
  return real;
}

}  // namespace brisk::paths
