#include "search/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/text.h"

namespace brisk {

bool isIgnoredDir(std::string_view name) {
  return std::find(IGNORED_DIRS.begin(), IGNORED_DIRS.end(), name) != IGNORED_DIRS.end();
}

WalkDir::~WalkDir() { ::close(fd_); }

Walk::Walk(std::string start) { enter(std::move(start), 0, nullptr, {}); }

void Walk::enter(std::string path, int depth, const WalkDir* parent, const std::string& name) {
  if (depth > kMaxDepth) return;
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
  int fd = parent ? ::openat(parent->fd(), name.c_str(), kFlags | O_NOFOLLOW) : ::open(path.c_str(), kFlags);
  if (fd < 0) return;  // unreadable folders are skipped silently
  auto dir = std::make_shared<const WalkDir>(fd);
  Level level{std::move(path), depth, {}, 0, dir};
  // The kernel's listing read straight into a buffer: opendir would look at
  // the folder once more for nothing.
  alignas(8) char buf[32768];
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n <= 0) break;  // the end, or a folder that vanished: what was read stays
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      at += d->d_reclen;
      std::string_view entry = d->d_name;
      if (entry == "." || entry == "..") continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        // Some file systems leave the type out; look without following links.
        struct stat st {};
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        if (!isIgnoredDir(entry)) level.entries.push_back({std::string(entry), true});
      } else if (type == DT_REG) {
        level.entries.push_back({std::string(entry), false});
      }
    }
  }
  std::sort(level.entries.begin(), level.entries.end(),
            [](const Entry& a, const Entry& b) { return text::utf16Less(a.name, b.name); });
  stack_.push_back(std::move(level));
}

std::optional<std::string> Walk::next() {
  auto file = nextFile();
  if (!file) return std::nullopt;
  return std::move(file->path);
}

std::optional<WalkFile> Walk::nextFile() {
  while (!stack_.empty()) {
    Level& top = stack_.back();
    if (top.at == top.entries.size()) {
      stack_.pop_back();
      continue;
    }
    const Entry& e = top.entries[top.at++];
    std::string full = top.path == "/" ? "/" + e.name : top.path + "/" + e.name;
    if (!e.isDir) {
      std::size_t nameAt = full.size() - e.name.size();
      return WalkFile{std::move(full), top.dir, nameAt};
    }
    auto dir = top.dir;  // `top` may move when the stack grows
    enter(std::move(full), top.depth + 1, dir.get(), e.name);
  }
  return std::nullopt;
}

}  // namespace brisk
