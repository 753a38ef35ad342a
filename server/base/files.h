// File access for the tools: whole-file reads with a size limit, atomic
// replacement and creation of missing folders.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brisk::files {

// Files larger than this are refused by the tools that read whole files.
inline constexpr std::uint64_t kMaxFileBytes = 128ull * 1024 * 1024;

// An open regular file, closed on destruction.
class InputFile {
 public:
  // Opens for reading; throws SystemError for a missing file, a folder
  // (EISDIR) or no permission, and an error naming the limit when the
  // file is larger than maxBytes. Nothing is read yet.
  InputFile(const std::string& path, std::uint64_t maxBytes = kMaxFileBytes);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::uint64_t size() const { return size_; }
  // Reads up to n bytes into buf; 0 at the end. Throws SystemError.
  std::size_t read(char* buf, std::size_t n);
  std::string readAll();

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Creates the folder and every missing folder above it.
void makeDirectories(const std::string& path);

// Replaces (or creates) the file at path with content so that readers see
// either the old or the new content, never a part: a temporary file in the
// same folder is written, flushed and renamed over the target. The target's
// permission bits are kept; a new file gets the default permissions under
// the file-creation mask. On failure the temporary file is removed and the
// old content stays whole. A link at path is written through to its target.
void writeFileAtomically(const std::string& path, std::string_view content);
// The same with the content given as pieces written one after the other,
// so that an edit need not assemble the whole new text first.
void writeFileAtomically(const std::string& path, std::span<const std::string_view> pieces);

// Test seam: when set, writes fail with this errno after this many bytes.
struct WriteFailure {
  int err = 0;
  std::size_t afterBytes = 0;
};
void injectWriteFailure(WriteFailure failure);

}  // namespace brisk::files
