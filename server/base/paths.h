#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brisk::paths {

// Makes p absolute against base and normalises it lexically: "." and ".."
// steps, repeated and trailing separators are removed. No file-system access.
std::string absoluteNormal(std::string_view p, std::string_view base);

// The path with every symbolic link resolved, or nothing when it cannot be
// resolved (missing, no permission, a loop).
std::optional<std::string> realPath(const std::string& p);

// The process's working directory.
std::string currentDirectory();

// The path with its links resolved as far as it exists: a path that does
// not exist yet resolves through its nearest existing ancestor, with the
// missing names appended; links whose target is missing are followed. On
// any other failure (no permission, a loop) the path comes back unchanged.
std::string realPathAllowingMissing(const std::string& abs);

// True when `real` is `realRoot` or lies beneath it, comparing whole path
// components (so "/root/..cache" is inside "/root", "/rootx" is not).
bool isInside(std::string_view real, std::string_view realRoot);

// Confines client paths to the allowed root unless outside access is on.
class Confinement {
 public:
  Confinement(std::string root, std::string realRoot, bool allowOutside)
      : root_(std::move(root)), realRoot_(std::move(realRoot)), allowOutside_(allowOutside) {}

  // The absolute path a tool uses and prints for the client's p (absent
  // counts as "."). Inside the root that is the resolved path; outside it
  // throws the outside-root error, unless outside access is allowed, in
  // which case the normalised path is returned unresolved.
  std::string resolvePath(std::optional<std::string_view> p) const;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::string realRoot_;
  bool allowOutside_;
};

}  // namespace brisk::paths
