#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisk::paths {

// Makes p absolute against base and normalises it lexically: "." and ".."
// steps, repeated and trailing separators are removed. No file-system access.
std::string absoluteNormal(std::string_view p, std::string_view base);

// The path with every symbolic link resolved, or nothing when it cannot be
// resolved (missing, no permission, a loop).
std::optional<std::string> realPath(const std::string& p);

// The process's working directory.
std::string currentDirectory();

}  // namespace brisk::paths
