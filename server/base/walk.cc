#include "base/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/text.h"

namespace brisk {

bool isIgnoredDir(std::string_view name) {
  return std::find(IGNORED_DIRS.begin(), IGNORED_DIRS.end(), name) != IGNORED_DIRS.end();
}

Walk::Walk(std::string start) { enter(std::move(start), 0); }

void Walk::enter(std::string path, int depth) {
  if (depth > kMaxDepth) return;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return;  // unreadable folders are skipped silently
  Level level{std::move(path), depth, {}, 0};
  while (dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems leave the type out; look without following links.
      struct stat st {};
      std::string full = level.path + "/" + std::string(name);
      if (::lstat(full.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (!isIgnoredDir(name)) level.entries.push_back({std::string(name), true});
    } else if (type == DT_REG) {
      level.entries.push_back({std::string(name), false});
    }
  }
  ::closedir(dir);
  std::sort(level.entries.begin(), level.entries.end(),
            [](const Entry& a, const Entry& b) { return text::utf16Less(a.name, b.name); });
  stack_.push_back(std::move(level));
}

std::optional<std::string> Walk::next() {
  while (!stack_.empty()) {
    Level& top = stack_.back();
    if (top.at == top.entries.size()) {
      stack_.pop_back();
      continue;
    }
    const Entry& e = top.entries[top.at++];
    std::string full = top.path == "/" ? "/" + e.name : top.path + "/" + e.name;
    if (!e.isDir) return full;
    enter(std::move(full), top.depth + 1);  // may invalidate `top`
  }
  return std::nullopt;
}

}  // namespace brisk
