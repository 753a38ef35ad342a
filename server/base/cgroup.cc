#include "base/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "base/errors.h"
#include "base/number.h"

namespace brisk::cgroup {
namespace {

std::optional<std::string> readSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) break;
  }
  ::close(fd);
  return out;
}

// Writes one value into a control file; 0 or the errno of the failure.
int writeValue(const std::string& path, std::string_view value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, value.data(), value.size());
  int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

bool hasWord(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    auto space = list.find_first_of(" \n");
    if (list.substr(0, space) == word) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

// Undoes the octal escapes (\040 for a space and so on) of mountinfo fields.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

std::string_view nextField(std::string_view& line) {
  auto space = line.find(' ');
  std::string_view f = line.substr(0, space);
  line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  return f;
}

}  // namespace

std::optional<std::string> ownDirectory(std::string_view procCgroup, std::string_view mountinfo) {
  std::optional<std::string> relative;
  for (std::string_view rest = procCgroup; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.substr(0, 3) == "0::") relative = std::string(line.substr(3));
  }
  if (!relative || relative->empty() || (*relative)[0] != '/') return std::nullopt;
  for (std::string_view rest = mountinfo; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::string_view tail = line.substr(dash + 3);
    if (nextField(tail) != "cgroup2") continue;
    std::string_view head = line.substr(0, dash);
    nextField(head);
    nextField(head);
    nextField(head);
    std::string root = unescapeMountField(nextField(head));
    std::string point = unescapeMountField(nextField(head));
    // The mount shows the hierarchy from `root` down; the process's path
    // must lie beneath it.
    std::string rel = *relative;
    if (root != "/") {
      if (rel.compare(0, root.size(), root) != 0 || (rel.size() > root.size() && rel[root.size()] != '/')) continue;
      rel = rel.substr(root.size());
    }
    if (rel == "/") rel.clear();
    return point + rel;
  }
  return std::nullopt;
}

std::optional<std::string> delegatedDirectory(std::string& why) {
  auto procCgroup = readSmall("/proc/self/cgroup");
  auto mountinfo = readSmall("/proc/self/mountinfo");
  auto dir = procCgroup && mountinfo ? ownDirectory(*procCgroup, *mountinfo) : std::nullopt;
  if (!dir) {
    why = "no cgroup v2 hierarchy";
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0) {
    why = "cannot see the cgroup " + *dir + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (::geteuid() == 0 || st.st_uid != ::geteuid()) {
    why = "the cgroup " + *dir + " is not delegated to this account";
    return std::nullopt;
  }
  return dir;
}

CallGroup::~CallGroup() { closeProcsFd(); }

void CallGroup::closeProcsFd() {
  if (procsFd_ >= 0) ::close(procsFd_);
  procsFd_ = -1;
}

bool CallGroup::populated() const {
  auto events = readSmall(path_ + "/cgroup.events");
  if (!events) return false;  // gone
  return events->find("populated 1") != std::string::npos;
}

std::vector<pid_t> CallGroup::processes() const {
  std::vector<pid_t> out;
  auto procs = readSmall(path_ + "/cgroup.procs");
  if (!procs) return out;
  for (std::string_view rest = *procs; !rest.empty();) {
    auto nl = rest.find('\n');
    auto n = readNumber(rest.substr(0, nl));
    if (n && *n > 0) out.push_back(static_cast<pid_t>(*n));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

bool CallGroup::holds(pid_t pid) const {
  // "0::/path" relative to the hierarchy's root, which the mount point
  // in path_ stands for.
  auto lines = readSmall("/proc/" + std::to_string(pid) + "/cgroup");
  if (!lines) return false;
  for (std::string_view rest = *lines; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.substr(0, 3) == "0::") {
      std::string_view rel = line.substr(3);
      return !rel.empty() && rel != "/" && std::string_view(path_).ends_with(rel);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

bool CallGroup::kill() { return writeValue(path_ + "/cgroup.kill", "1") == 0; }

void CallGroup::removeIfEmpty() { ::rmdir(path_.c_str()); }

bool ToolGroups::killAll() { return writeValue(tools_ + "/cgroup.kill", "1") == 0; }

std::unique_ptr<ToolGroups> ToolGroups::setUp(const std::string& dir, const ToolLimits& limits, std::string& why) {
  auto controllers = readSmall(dir + "/cgroup.controllers");
  if (!controllers) {
    why = "no cgroup v2 directory at " + dir;
    return nullptr;
  }
  if (::access((dir + "/cgroup.procs").c_str(), W_OK) != 0 ||
      ::access((dir + "/cgroup.subtree_control").c_str(), W_OK) != 0 || ::access(dir.c_str(), W_OK) != 0) {
    why = "the cgroup " + dir + " is not delegated to this process";
    return nullptr;
  }
  // No cgroup.kill before Linux 5.14: a time-out could not end a whole call.
  if (::access((dir + "/cgroup.kill").c_str(), F_OK) != 0) {
    why = "the kernel has no cgroup.kill";
    return nullptr;
  }
  const std::string server = dir + "/server";
  if (::mkdir(server.c_str(), 0755) != 0 && errno != EEXIST) {
    why = "cannot create " + server + ": " + std::strerror(errno);
    return nullptr;
  }
  // cgroup.procs moves the whole process, every thread of it.
  if (int err = writeValue(server + "/cgroup.procs", "0")) {
    why = "cannot move the server into " + server + ": " + std::strerror(err);
    return nullptr;
  }

  auto groups = std::unique_ptr<ToolGroups>(new ToolGroups());
  groups->tools_ = dir + "/tools";
  std::string applied;
  auto note = [&](const std::string& s) { applied += (applied.empty() ? "" : ", ") + s; };
  // Controllers for the children, where the kernel offers them; without
  // them the calls are still contained and killed, only not bounded.
  for (const char* c : {"pids", "memory"}) {
    if (!hasWord(*controllers, c)) {
      note(std::string("no ") + c + " controller");
      continue;
    }
    if (int err = writeValue(dir + "/cgroup.subtree_control", std::string("+") + c)) {
      note(std::string("cannot enable ") + c + ": " + std::strerror(err));
    }
  }
  // The unit's own ceilings (set by root, out of the tools' reach) minus a
  // reserve for the server bound the tools' ones, so that the tools alone
  // can never use up what the server needs to start a thread or allocate.
  auto within = [&](const char* file, std::optional<std::size_t> wanted, std::size_t reserve) {
    auto raw = readSmall(dir + "/" + file);
    auto n = raw ? readNumber(std::string_view(*raw).substr(0, raw->find('\n'))) : std::nullopt;
    if (!n || *n <= static_cast<double>(reserve) * 2) return wanted;
    auto cap = static_cast<std::size_t>(*n) - reserve;
    return std::optional<std::size_t>(wanted ? std::min(*wanted, cap) : cap);
  };
  groups->limits_ = {within("pids.max", limits.tasks, 256), within("memory.max", limits.memoryBytes, 64u << 20)};
  std::string made = groups->makeTools();
  if (::access(groups->tools_.c_str(), F_OK) != 0) {
    why = made;
    return nullptr;
  }
  if (!made.empty()) note(made);
  groups->summary_ = applied;
  groups->sweep();
  return groups;
}

std::string ToolGroups::makeTools() {
  if (::mkdir(tools_.c_str(), 0755) != 0 && errno != EEXIST) {
    return "cannot create " + tools_ + ": " + std::strerror(errno);
  }
  std::string applied;
  auto apply = [&](const char* file, std::optional<std::size_t> value, const char* what) {
    const std::string path = tools_ + "/" + file;
    if (::access(path.c_str(), F_OK) != 0) return;  // no such controller here
    std::string v = value ? std::to_string(*value) : "max";
    int err = writeValue(path, v);
    applied += (applied.empty() ? "" : ", ") +
               (err ? std::string("cannot set ") + file + ": " + std::strerror(err) : std::string(what) + " " + v);
  };
  apply("pids.max", limits_.tasks, "tasks");
  apply("memory.max", limits_.memoryBytes, "memory");
  return applied;
}

std::unique_ptr<CallGroup> ToolGroups::newCall() {
  std::string path;
  for (int tries = 0;; ++tries) {
    path = tools_ + "/call-" + std::to_string(++next_);
    if (::mkdir(path.c_str(), 0755) == 0) break;
    // The tools' cgroup is gone (systemd trims empty cgroups of a unit it
    // restarts, and a command may remove it): make it again, with its
    // ceilings, and try once more.
    if (errno == ENOENT && tries == 0) {
      makeTools();
      continue;
    }
    // Left by an earlier run of the server in the same cgroup: try the next.
    if (errno != EEXIST || tries > 1000) {
      throw std::runtime_error("cannot create the call's cgroup: " + systemErrorText(errno, "mkdir", path));
    }
  }
  int fd = ::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    ::rmdir(path.c_str());
    throw std::runtime_error("cannot open the call's cgroup: " + systemErrorText(err, "open", path));
  }
  return std::make_unique<CallGroup>(path, fd);
}

void ToolGroups::sweep() {
  // rmdir refuses a cgroup that still holds processes, so this only takes
  // the empty ones.
  DIR* d = ::opendir(tools_.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, "call-", 5) == 0) ::rmdir((tools_ + "/" + e->d_name).c_str());
  }
  ::closedir(d);
}

std::optional<std::size_t> parseMemorySize(std::string_view text, std::size_t physicalBytes) {
  if (text.empty()) return std::nullopt;
  double factor = 1;
  bool percent = false;
  switch (text.back()) {
    case '%': percent = true; break;
    case 'K': case 'k': factor = 1024.0; break;
    case 'M': case 'm': factor = 1024.0 * 1024; break;
    case 'G': case 'g': factor = 1024.0 * 1024 * 1024; break;
    case 'T': case 't': factor = 1024.0 * 1024 * 1024 * 1024; break;
    default: break;
  }
  if (percent || factor != 1) text.remove_suffix(1);
  auto n = readNumber(text);
  if (!n || !std::isfinite(*n) || *n <= 0) return std::nullopt;
  double bytes = percent ? (*n > 100 ? std::nan("") : *n / 100 * static_cast<double>(physicalBytes)) : *n * factor;
  if (!std::isfinite(bytes) || bytes < 1 || bytes > 9.0e18) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

std::size_t physicalMemory() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return 0;
  return static_cast<std::size_t>(si.totalram) * si.mem_unit;
}

}  // namespace brisk::cgroup
