#include "base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "base/crypto.h"
#include "base/errors.h"
#include "base/paths.h"

namespace brisk::files {
namespace {

WriteFailure gFailure;

constexpr std::size_t kFlushSlice = 1 << 20;

std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// `before` bytes of the file were written by earlier calls (the failure
// seam counts from the start of the file).
void writeAll(int fd, std::string_view data, const std::string& path, std::uint64_t before = 0) {
  std::size_t written = 0;
  while (written < data.size()) {
    std::size_t chunk = data.size() - written;
    if (gFailure.err != 0) {
      if (before + written >= gFailure.afterBytes) throw SystemError(gFailure.err, "write", path);
      chunk = std::min<std::uint64_t>(chunk, gFailure.afterBytes - before - written);
    }
    ssize_t n = ::write(fd, data.data() + written, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError(errno, "write", path);
    }
    written += static_cast<std::size_t>(n);
  }
  if (gFailure.err != 0 && before + written >= gFailure.afterBytes) throw SystemError(gFailure.err, "write", path);
}

}  // namespace

void injectWriteFailure(WriteFailure failure) { gFailure = failure; }

InputFile::InputFile(const std::string& path, std::uint64_t maxBytes) : path_(path) {
  // Non-blocking, so that a named pipe without a writer cannot stall the
  // server's only thread; regular files ignore the flag.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) throw SystemError(errno, "open", path);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    int e = errno;
    ::close(fd_);
    throw SystemError(e, "fstat", path);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd_);
    throw SystemError(EISDIR, "read", path);
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  if (S_ISREG(st.st_mode) && size_ > maxBytes) {
    ::close(fd_);
    throw std::runtime_error("File too large: " + path + " is " + std::to_string(size_) +
                             " bytes; files of at most " + std::to_string(maxBytes) + " bytes can be read.");
  }
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw SystemError(errno, "read", path_);
  }
}

std::string InputFile::readAll() {
  // Straight into the string, which grows past the size the file gave (one
  // byte more, so that the end is seen without a second growth).
  std::string out;
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size_, kMaxFileBytes)) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 1 << 16));
    std::size_t n = read(out.data() + have, out.size() - have);
    if (n == 0) break;
    have += n;
    // Special files may grow without end; keep the same limit as regular ones.
    if (have > kMaxFileBytes)
      throw std::runtime_error("File too large: " + path_ + " has more than " + std::to_string(kMaxFileBytes) +
                               " bytes.");
  }
  out.resize(have);
  return out;
}

void makeDirectories(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw SystemError(ENOTDIR, "mkdir", path);
    return;
  }
  if (path != "/") makeDirectories(parentOf(path));
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) throw SystemError(errno, "mkdir", path);
}

void writeFileAtomically(const std::string& path, std::string_view content) {
  writeFileAtomically(path, std::span<const std::string_view>(&content, 1));
}

void writeFileAtomically(const std::string& requested, std::span<const std::string_view> pieces) {
  // Write through a link to its target, as writing to the link would.
  std::string path = paths::realPathAllowingMissing(paths::absoluteNormal(requested, "/"));

  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // Still a link after resolution: a loop or an unreadable target. Renaming
    // over it would replace the link instead of writing where it points.
    throw SystemError(ELOOP, "open", path);
  }
  struct stat old {};
  bool exists = ::stat(path.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) throw SystemError(EISDIR, "open", path);
  // A rename would replace a file the account may not write: refuse as an
  // ordinary write would.
  if (exists && ::access(path.c_str(), W_OK) != 0) throw SystemError(errno, "open", path);

  std::string dir = parentOf(path);
  std::string name = path.substr(path.rfind('/') + 1);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = dir + (dir == "/" ? "" : "/") + "." + name + "." + crypto::randomHex(6) + ".tmp";
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) throw SystemError(errno, "open", path);
  }
  if (fd < 0) throw SystemError(EEXIST, "open", temp);
  Fd file(fd);
  try {
    if (exists) {
      if (::fchmod(fd, old.st_mode & 07777) != 0) throw SystemError(errno, "chmod", path);
      if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        // Only a privileged account can hand a file to another owner; the
        // content matters more than keeping a foreign owner.
      }
    }
    std::uint64_t written = 0, started = 0;
    for (std::string_view piece : pieces) {
      // In slices, each handed to the disk as soon as it is written, so that
      // the flush below mostly waits for writes already under way.
      while (!piece.empty()) {
        std::string_view slice = piece.substr(0, kFlushSlice);
        writeAll(fd, slice, path, written);
        piece.remove_prefix(slice.size());
        written += slice.size();
        if (written - started >= kFlushSlice) {
          ::sync_file_range(fd, static_cast<off_t>(started), static_cast<off_t>(written - started),
                            SYNC_FILE_RANGE_WRITE);
          started = written;
        }
      }
    }
    // The data (and the size, which reading it needs) must be on disk
    // before the rename makes the file visible under its name.
    if (::fdatasync(fd) != 0) throw SystemError(errno, "fdatasync", path);
    if (::close(file.release()) != 0) throw SystemError(errno, "close", path);
    if (::rename(temp.c_str(), path.c_str()) != 0) throw SystemError(errno, "rename", path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace brisk::files
