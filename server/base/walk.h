// The recursive file walk of the content search: lazy, sorted by name,
// never following links, skipping the ignored folder names.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisk {

inline constexpr std::array<std::string_view, 12> IGNORED_DIRS = {
    "node_modules", ".git", ".venv", "venv", "__pycache__", "dist",
    "build",        ".next", ".cache", ".idea", ".gradle", "target"};

bool isIgnoredDir(std::string_view name);

// Yields the paths of the regular files beneath a folder. A folder is listed
// only when the walk reaches it; folders deeper than kMaxDepth below the
// start are not entered, and folders that cannot be listed yield nothing.
class Walk {
 public:
  static constexpr int kMaxDepth = 25;
  explicit Walk(std::string start);

  std::optional<std::string> next();

 private:
  struct Entry {
    std::string name;
    bool isDir;
  };
  struct Level {
    std::string path;
    int depth;
    std::vector<Entry> entries;
    std::size_t at = 0;
  };
  void enter(std::string path, int depth);

  std::vector<Level> stack_;
};

}  // namespace brisk
