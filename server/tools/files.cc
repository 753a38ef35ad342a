#include "tools/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "mcp/tool_result.h"

namespace brisk::tools {
namespace json = boost::json;
using mcp::clampKnownLength;
using mcp::ok;
using mcp::ToolResult;

namespace {

constexpr std::int64_t kDefaultLimit = 2000;
// An edit with more pieces than this is assembled in memory before writing.
constexpr std::size_t kMaxPieces = 64;

// Hands out a file's lines (without their line feed) one at a time, reading
// the file in chunks so that a large file is never held whole.
class LineScanner {
 public:
  LineScanner(files::InputFile& file, const std::string& path) : file_(file), path_(path) {}

  // False once every line was handed out. `terminated` tells whether the
  // line ended with a line feed (the last line never does).
  bool next(std::string_view& line, bool& terminated) {
    if (done_) return false;
    for (;;) {
      const char* start = buf_.data() + pos_;
      // Bytes of an unfinished line already searched are not searched again.
      const char* from = buf_.data() + std::max(pos_, scanned_);
      const void* nl = std::memchr(from, '\n', buf_.data() + buf_.size() - from);
      if (nl) {
        std::size_t len = static_cast<const char*>(nl) - start;
        line = std::string_view(start, len);
        pos_ += len + 1;
        terminated = true;
        return true;
      }
      scanned_ = buf_.size();
      if (eof_) {
        line = std::string_view(start, buf_.size() - pos_);
        pos_ = buf_.size();
        terminated = false;
        done_ = true;
        return true;
      }
      refill();
    }
  }

 private:
  void refill() {
    buf_.erase(0, pos_);
    scanned_ -= pos_;
    pos_ = 0;
    std::size_t old = buf_.size();
    buf_.resize(old + kChunk);
    std::size_t n = file_.read(buf_.data() + old, kChunk);
    buf_.resize(old + n);
    if (n == 0) eof_ = true;
    // A device may report no size and never end; hold it to the same limit.
    total_ += n;
    if (total_ > files::kMaxFileBytes)
      throw std::runtime_error("File too large: " + path_ + " has more than " + std::to_string(files::kMaxFileBytes) +
                               " bytes.");
  }

  static constexpr std::size_t kChunk = 1 << 20;
  files::InputFile& file_;
  const std::string& path_;
  std::uint64_t total_ = 0;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t scanned_ = 0;  // buf_ holds no line feed before this offset past pos_
  bool eof_ = false;
  bool done_ = false;
};

// A text built piece by piece of which only the first `cap` code units are
// kept, while its full length is still counted.
class BoundedText {
 public:
  explicit BoundedText(std::size_t cap) : cap_(cap) {}
  void append(std::string_view utf8, std::size_t units) {
    if (keptUnits_ < cap_) {
      std::string_view part = text::utf16Prefix(utf8, cap_ - keptUnits_ + 1);
      kept_ += part;
      keptUnits_ += text::utf16Length(part);
    }
    total_ += units;
  }
  void append(std::string_view ascii) { append(ascii, ascii.size()); }
  std::string clamped(std::size_t maxOutput) const { return clampKnownLength(kept_, total_, maxOutput); }

 private:
  std::size_t cap_;
  std::string kept_;
  std::size_t keptUnits_ = 0;
  std::size_t total_ = 0;
};

std::string lineNumber(std::int64_t n) {
  std::string digits = std::to_string(n);
  return digits.size() >= 5 ? digits : std::string(5 - digits.size(), ' ') + digits;
}

std::size_t countLines(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

// A validated whole number of any JSON form; values beyond the 64-bit
// range saturate, since they only ever lie past the end of a file.
std::int64_t wholeNumber(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                                   : static_cast<std::int64_t>(v.get_uint64());
  if (v.is_double()) {
    double d = v.get_double();
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  return v.to_number<std::int64_t>();
}

std::string plainText(const json::object& args, std::string_view name) {
  return std::string(args.at(name).get_string());
}

}  // namespace

std::string readNumbered(const std::string& path, std::int64_t offset, std::int64_t limit, std::size_t maxOutput) {
  files::InputFile file(path);
  LineScanner lines(file, path);
  BoundedText out(maxOutput + 1);
  // Last line number that may be shown; saturates instead of overflowing.
  const std::int64_t last = offset > INT64_MAX - limit ? INT64_MAX : offset + limit - 1;
  std::int64_t number = 0, lastShown = 0;
  std::string_view raw;
  bool terminated;
  while (lines.next(raw, terminated)) {
    ++number;
    if (number < offset || number > last) continue;
    // A carriage return belongs to the break only right before a line feed.
    if (terminated && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string decoded = text::decodeUtf8(raw);
    if (lastShown > 0) out.append("\n");
    out.append(lineNumber(number));
    out.append("\t");
    out.append(decoded, text::utf16Length(decoded));
    lastShown = number;
  }
  if (lastShown > 0 && lastShown < number) {
    out.append("\n\n... [" + std::to_string(number - lastShown) + " more lines, use offset=" +
               std::to_string(lastShown + 1) + "]");
  }
  return out.clamped(maxOutput);
}

std::string writeWhole(const std::string& path, std::string_view content) {
  std::string parent = path.substr(0, path.rfind('/'));
  files::makeDirectories(parent.empty() ? "/" : parent);
  struct stat st {};
  bool existed = ::stat(path.c_str(), &st) == 0;
  files::writeFileAtomically(path, content);
  return std::string(existed ? "Overwrote" : "Created") + ": " + path + " (" + std::to_string(countLines(content)) +
         " lines)";
}

std::string editExact(const std::string& path, std::string_view oldString, std::string_view newString,
                      bool replaceAll) {
  if (oldString.empty()) throw std::runtime_error("old_string must not be empty.");
  files::InputFile file(path);
  // The edit works on the bytes as they are, so a file that is not valid
  // UTF-8 keeps every byte outside the replaced text.
  std::string bytes = file.readAll();

  std::vector<std::size_t> hits;
  for (std::size_t from = 0; from + oldString.size() <= bytes.size();) {
    const void* hit = ::memmem(bytes.data() + from, bytes.size() - from, oldString.data(), oldString.size());
    if (!hit) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
    hits.push_back(at);
    from = at + oldString.size();
  }
  if (hits.empty()) throw std::runtime_error("old_string was not found in the file.");
  if (hits.size() > 1 && !replaceAll)
    throw std::runtime_error("old_string appears " + std::to_string(hits.size()) +
                             " times. Add more context or pass replace_all: true.");

  // The new content as pieces of the old bytes and the new text: written
  // as they are, with no second copy of the file in memory.
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * hits.size() + 1);
  const std::string_view all(bytes);
  std::size_t from = 0;
  for (std::size_t at : hits) {
    pieces.push_back(all.substr(from, at - from));
    pieces.push_back(newString);
    from = at + oldString.size();
  }
  pieces.push_back(all.substr(from));
  if (pieces.size() <= kMaxPieces) {
    files::writeFileAtomically(path, pieces);
  } else {
    // Many small pieces would cost a write each: one copy is cheaper.
    std::string edited;
    edited.reserve(bytes.size() + hits.size() * newString.size());
    for (std::string_view p : pieces) edited += p;
    files::writeFileAtomically(path, edited);
  }
  return "Edited " + path + " (" + std::to_string(replaceAll ? hits.size() : 1) + " replacement(s))";
}

std::string listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) throw SystemError(errno, "scandir", path);
  std::vector<std::string> rows;
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    std::string full = path == "/" ? "/" + name : path + "/" + name;
    bool isDir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat lst {};
      isDir = ::lstat(full.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode);
    }
    if (isDir) {
      rows.push_back("  dir   " + name + "/");
      continue;
    }
    std::string row = "  file  " + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0) row += "  (" + std::to_string(st.st_size) + " bytes)";
    rows.push_back(std::move(row));
  }
  ::closedir(dir);
  if (rows.empty()) return path + " (empty)";
  std::sort(rows.begin(), rows.end(), text::utf16Less);
  std::string out = path;
  for (const auto& r : rows) out += "\n" + r;
  return out;
}

void registerFileTools(mcp::ToolRegistry& registry, const paths::Confinement& confinement, WorkerPool& workers) {
  using mcp::Field;
  using mcp::FieldType;
  const std::size_t max = registry.maxOutput();
  const paths::Confinement* conf = &confinement;
  // File work (large reads, the flush of a replacement) runs on a worker so
  // that a slow disk holds up no other request.
  WorkerPool* pool = &workers;

  registry.add(
      {"read_file", "Read a file", "Reads a text file and returns it with line numbers. Use offset/limit for large files.",
       {Field{.name = "file_path", .type = FieldType::Text, .required = true,
              .description = "File path, relative to the root or absolute", .audited = true},
        Field{.name = "offset", .type = FieldType::Integer, .description = "First line to read (1-indexed)", .minimum = 1},
        Field{.name = "limit", .type = FieldType::Integer, .description = "Number of lines (default 2000)", .minimum = 1,
              .maximum = 5000}},
       [conf, pool, max](const json::object& args) -> boost::asio::awaitable<ToolResult> {
         std::string file = plainText(args, "file_path");
         std::int64_t offset = args.contains("offset") ? wholeNumber(args.at("offset")) : 1;
         std::int64_t limit = args.contains("limit") ? wholeNumber(args.at("limit")) : kDefaultLimit;
         auto job = [conf, file, offset, limit, max] {
           return ToolResult{readNumbered(conf->resolvePath(file), offset, limit, max), false};
         };
         co_return co_await pool->run(std::move(job));
       },
       // Reads one file and changes nothing.
       mcp::ToolHints{.readOnly = true, .destructive = false, .idempotent = true, .openWorld = false}});

  registry.add({"write_file", "Write a file",
                "Creates or overwrites a whole file. Prefer edit_file for partial changes. Missing directories are created.",
                {Field{.name = "file_path", .type = FieldType::Text, .required = true, .description = "File path",
                       .audited = true},
                 Field{.name = "content", .type = FieldType::Text, .required = true, .description = "Full file content"}},
                [conf, pool, max](const json::object& args) -> boost::asio::awaitable<ToolResult> {
                  std::string file = plainText(args, "file_path");
                  std::string content(args.at("content").get_string());
                  auto job = [conf, file, content = std::move(content), max] {
                    return ok(writeWhole(conf->resolvePath(file), content), max);
                  };
                  co_return co_await pool->run(std::move(job));
                },
                // Replaces a whole file (destructive); writing the same content again leaves the same file.
                mcp::ToolHints{.readOnly = false, .destructive = true, .idempotent = true, .openWorld = false}});

  registry.add(
      {"edit_file", "Edit a file",
       "Exact string replacement inside a file. old_string must appear exactly once (or pass replace_all). Read the "
       "file first so you copy the exact text, including indentation.",
       {Field{.name = "file_path", .type = FieldType::Text, .required = true, .description = "File path",
                       .audited = true},
        Field{.name = "old_string", .type = FieldType::Text, .required = true, .description = "Exact text to replace"},
        Field{.name = "new_string", .type = FieldType::Text, .required = true, .description = "Replacement text"},
        Field{.name = "replace_all", .type = FieldType::Boolean, .description = "Replace every occurrence"}},
       [conf, pool, max](const json::object& args) -> boost::asio::awaitable<ToolResult> {
         std::string file = plainText(args, "file_path");
         std::string oldString(args.at("old_string").get_string());
         std::string newString(args.at("new_string").get_string());
         bool all = args.contains("replace_all") && args.at("replace_all").as_bool();
         auto job = [conf, file, oldString = std::move(oldString), newString = std::move(newString), all, max] {
           return ok(editExact(conf->resolvePath(file), oldString, newString, all), max);
         };
         co_return co_await pool->run(std::move(job));
       },
       // Rewrites part of a file (destructive); a second call may replace again, where new_string holds old_string.
       mcp::ToolHints{.readOnly = false, .destructive = true, .idempotent = false, .openWorld = false}});

  registry.add({"list_dir", "List a directory", "Lists the files and folders in a directory.",
                {Field{.name = "dir_path", .type = FieldType::Text, .description = "Directory (defaults to the root)",
                       .audited = true}},
                [conf, pool, max](const json::object& args) -> boost::asio::awaitable<ToolResult> {
                  std::optional<std::string> dir;
                  if (args.contains("dir_path")) dir = plainText(args, "dir_path");
                  auto job = [conf, dir, max] {
                    auto path = conf->resolvePath(dir ? std::optional<std::string_view>(*dir) : std::nullopt);
                    return ok(listDirectory(path), max);
                  };
                  co_return co_await pool->run(std::move(job));
                },
                // Lists one folder and changes nothing.
                mcp::ToolHints{.readOnly = true, .destructive = false, .idempotent = true, .openWorld = false}});
}

}  // namespace brisk::tools
