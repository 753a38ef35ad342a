// The recursive file walk of the content search: lazy, sorted by name,
// never following links, skipping the ignored folder names.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisk {

inline constexpr std::array<std::string_view, 12> IGNORED_DIRS = {
    "node_modules", ".git", ".venv", "venv", "__pycache__", "dist",
    "build",        ".next", ".cache", ".idea", ".gradle", "target"};

bool isIgnoredDir(std::string_view name);

// A folder the walk has open. The files found in it hold it, so that they
// can be opened by name relative to it: no lookup of the whole path, and no
// link swapped in above them can redirect the open.
class WalkDir {
 public:
  explicit WalkDir(int fd) : fd_(fd) {}
  ~WalkDir();
  WalkDir(const WalkDir&) = delete;
  WalkDir& operator=(const WalkDir&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One regular file of the walk: its whole path, and its folder and name.
struct WalkFile {
  std::string path;
  std::shared_ptr<const WalkDir> dir;
  std::size_t nameAt = 0;  // the name is path.c_str() + nameAt
  const char* name() const { return path.c_str() + nameAt; }
};

// Yields the paths of the regular files beneath a folder. A folder is listed
// only when the walk reaches it; folders deeper than kMaxDepth below the
// start are not entered, and folders that cannot be listed yield nothing.
class Walk {
 public:
  static constexpr int kMaxDepth = 25;
  explicit Walk(std::string start);

  std::optional<std::string> next();
  std::optional<WalkFile> nextFile();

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
    std::shared_ptr<const WalkDir> dir;
  };
  // Opens and lists a folder: the start by its path, the others by name in
  // their parent, never through a link.
  void enter(std::string path, int depth, const WalkDir* parent, const std::string& name);

  std::vector<Level> stack_;
};

}  // namespace brisk
