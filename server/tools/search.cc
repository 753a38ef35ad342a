#include "tools/search.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/files.h"
#include "base/glob.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/walk.h"
#include "tools/result.h"

namespace brisk::tools {
namespace json = boost::json;

std::vector<std::string> findFiles(const std::string& pattern, const std::string& base,
                                   const std::optional<std::string>& realRoot) {
  struct Found {
    std::string path;
    double mtimeMs;
  };
  std::vector<Found> kept;
  glob::expand(
      pattern, base,
      [&](const std::string& match) {
        std::string abs = paths::absoluteNormal(match, base);
        // Only the first component below the base is checked for ignored names.
        if (paths::isInside(abs, base) && abs.size() > base.size()) {
          std::string_view rel = std::string_view(abs).substr(base == "/" ? 1 : base.size() + 1);
          if (isIgnoredDir(rel.substr(0, rel.find('/')))) return true;
        }
        if (realRoot && !paths::isInside(paths::realPathAllowingMissing(abs), *realRoot)) return true;
        struct stat st {};
        if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
        double ms = static_cast<double>(st.st_mtim.tv_sec) * 1000.0 + static_cast<double>(st.st_mtim.tv_nsec) / 1e6;
        kept.push_back({std::move(abs), ms});
        return kept.size() < kMaxGlobResults;
      },
      [](std::string_view name) { return isIgnoredDir(name); });
  std::stable_sort(kept.begin(), kept.end(), [](const Found& a, const Found& b) { return a.mtimeMs > b.mtimeMs; });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& f : kept) out.push_back(std::move(f.path));
  return out;
}

std::string nameFilterExpression(std::string_view glob) {
  std::string out = "^";
  for (char c : glob) {
    switch (c) {
      case '.': case '+': case '^': case '$': case '{': case '}': case '(': case ')':
      case '|': case '[': case ']': case '\\':
        out += '\\';
        out += c;
        break;
      case '*': out += ".*"; break;
      case '?': out += '.'; break;
      default: out += c;
    }
  }
  out += '$';
  return out;
}

namespace {

// Searches one file's bytes line by line; returns false once the limit is reached.
class FileSearcher {
 public:
  FileSearcher(const regex::Regex& rx, std::size_t limit, std::vector<std::string>& hits)
      : rx_(rx), literal_(rx.requiredLiteral()), limit_(limit), hits_(hits) {
    // A literal holding U+FFFD could stand for replaced bytes: no prefilter then.
    if (literal_.find("\xEF\xBF\xBD") != std::string::npos) literal_.clear();
  }

  bool search(const std::string& file, std::string_view data) {
    if (literal_.empty()) return scanAll(file, data);
    return scanLiteral(file, data);
  }

 private:
  bool scanAll(const std::string& file, std::string_view data) {
    std::size_t number = 0, pos = 0;
    for (;;) {
      ++number;
      const char* nl = static_cast<const char*>(std::memchr(data.data() + pos, '\n', data.size() - pos));
      std::size_t end = nl ? static_cast<std::size_t>(nl - data.data()) : data.size();
      if (!test(file, number, data.substr(pos, end - pos), nl != nullptr)) return false;
      if (!nl) return true;
      pos = end + 1;
    }
  }

  // Only lines holding the required literal can match: find them with
  // memmem over the whole buffer and count line feeds in between.
  bool scanLiteral(const std::string& file, std::string_view data) {
    std::size_t number = 1, counted = 0, from = 0;
    while (from <= data.size()) {
      const void* hit = ::memmem(data.data() + from, data.size() - from, literal_.data(), literal_.size());
      if (!hit) return true;
      std::size_t at = static_cast<const char*>(hit) - data.data();
      std::size_t lineStart = at;
      while (lineStart > from && data[lineStart - 1] != '\n') --lineStart;
      if (lineStart < from) lineStart = from;
      // The line may begin before `from` only when from is mid-line, which
      // never happens: from is always a line start.
      number += countLineFeeds(data.substr(counted, lineStart - counted));
      counted = lineStart;
      const char* nl = static_cast<const char*>(std::memchr(data.data() + at, '\n', data.size() - at));
      std::size_t end = nl ? static_cast<std::size_t>(nl - data.data()) : data.size();
      if (!test(file, number, data.substr(lineStart, end - lineStart), nl != nullptr)) return false;
      if (!nl) return true;
      from = end + 1;
    }
    return true;
  }

  // memchr skips ahead many bytes at a time where a byte loop would not.
  static std::size_t countLineFeeds(std::string_view s) {
    std::size_t n = 0;
    for (const char* p = s.data(), *end = s.data() + s.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p)
      ++n;
    return n;
  }

  bool test(const std::string& file, std::size_t number, std::string_view line, bool terminated) {
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only lines that are tested are checked, not whole files.
    std::string decoded;
    if (!text::isValidUtf8(line)) {
      decoded = text::decodeUtf8(line);
      line = decoded;
    }
    if (!rx_.search(line, scratch_)) return true;
    std::string hit = file;
    hit += ':';
    hit += std::to_string(number);
    hit += ": ";
    hit += text::utf16Prefix(text::trim(line), kMaxHitChars);
    hits_.push_back(std::move(hit));
    return hits_.size() < limit_;
  }

  const regex::Regex& rx_;
  std::string literal_;
  std::size_t limit_;
  std::vector<std::string>& hits_;
  regex::Scratch scratch_;
};

}  // namespace

std::vector<std::string> grepTree(const GrepRequest& req) {
  regex::Regex rx = regex::Regex::compile(req.pattern, req.ignoreCase);
  std::optional<regex::Regex> nameFilter;
  if (!req.nameGlob.empty()) nameFilter = regex::Regex::compile(nameFilterExpression(req.nameGlob), true);
  regex::Scratch nameScratch;

  std::vector<std::string> hits;
  if (req.maxResults == 0) return hits;
  FileSearcher searcher(rx, req.maxResults, hits);
  // One buffer for every file, grown but never cleared: filling it with
  // zeros before each read would cost as much as the search.
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
  Walk walk(req.base);
  while (auto file = walk.next()) {
    if (nameFilter) {
      std::string_view name = std::string_view(*file).substr(file->rfind('/') + 1);
      std::string decodedName = text::decodeUtf8(name);
      if (!nameFilter->search(decodedName, nameScratch)) continue;
    }
    std::size_t got = 0;
    try {
      files::InputFile in(*file, kMaxGrepFileBytes);
      std::size_t size = static_cast<std::size_t>(in.size());
      if (size > capacity) {
        capacity = std::max(size, capacity * 2);
        buffer = std::make_unique_for_overwrite<char[]>(capacity);
      }
      while (got < size) {
        std::size_t n = in.read(buffer.get() + got, size - got);
        if (n == 0) break;
        got += n;
      }
    } catch (const std::exception&) {
      continue;  // unreadable, vanished or too large: passed over silently
    }
    // An empty file still holds one (empty) line to test.
    std::string_view data = got ? std::string_view(buffer.get(), got) : std::string_view("", 0);
    if (std::memchr(data.data(), '\0', data.size())) continue;  // binary
    if (!searcher.search(*file, data)) break;
  }
  return hits;
}

namespace {

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

std::optional<std::string_view> optionalText(const json::object& args, std::string_view name) {
  if (auto* v = args.if_contains(name)) return std::string_view(v->get_string());
  return std::nullopt;
}

}  // namespace

void registerSearchTools(mcp::ToolRegistry& registry, const Config& config, const paths::Confinement& confinement,
                         WorkerPool& workers) {
  using mcp::Field;
  using mcp::FieldType;
  const std::size_t max = registry.maxOutput();
  const paths::Confinement* conf = &confinement;
  WorkerPool* pool = &workers;
  std::optional<std::string> realRoot;
  if (!config.allowOutsideRoot) realRoot = config.realRoot;

  registry.add(
      {"glob", "Find files by name",
       "Finds files matching a glob pattern (e.g. **/*.js, src/**/*.py). Returns paths sorted by modification time.",
       {Field{.name = "pattern", .type = FieldType::Text, .required = true, .description = "Glob pattern"},
        Field{.name = "dir_path", .type = FieldType::Text, .description = "Base directory (defaults to the root)"}},
       [conf, pool, max, realRoot](const json::object& args) -> boost::asio::awaitable<ToolResult> {
         std::string base = conf->resolvePath(optionalText(args, "dir_path"));
         std::string pattern(args.at("pattern").get_string());
         // A named job: g++ 12 mishandles temporaries inside a co_await operand.
         auto job = [pattern, base, realRoot] { return findFiles(pattern, base, realRoot); };
         std::vector<std::string> found = co_await pool->run(std::move(job));
         if (found.empty()) co_return ok("No matches for \"" + pattern + "\" in " + base, max);
         co_return ok(joinLines(found), max);
       }});

  registry.add(
      {"grep", "Search file contents",
       "Searches for a regular expression inside files. Returns file:line plus the matching text.",
       {Field{.name = "pattern", .type = FieldType::Text, .required = true, .description = "Regular expression"},
        Field{.name = "dir_path", .type = FieldType::Text, .description = "Base directory (defaults to the root)"},
        Field{.name = "glob", .type = FieldType::Text, .description = "Filename filter, e.g. *.ts"},
        Field{.name = "case_insensitive", .type = FieldType::Boolean},
        Field{.name = "max_results", .type = FieldType::Integer, .description = "Default 200", .minimum = 1,
              .maximum = 1000}},
       [conf, pool, max](const json::object& args) -> boost::asio::awaitable<ToolResult> {
         GrepRequest req;
         req.pattern = args.at("pattern").get_string();
         req.base = conf->resolvePath(optionalText(args, "dir_path"));
         req.nameGlob = optionalText(args, "glob").value_or("");
         req.ignoreCase = args.contains("case_insensitive") && args.at("case_insensitive").as_bool();
         if (args.contains("max_results")) req.maxResults = args.at("max_results").to_number<std::size_t>();
         auto job = [req] {
           try {
             return grepTree(req);
           } catch (const regex::RegexTooExpensive&) {
             throw std::runtime_error(
                 "The regular expression is too expensive to evaluate: it backtracks without bound on some line. "
                 "Simplify it (avoid nested quantifiers such as (a+)+).");
           }
         };
         std::vector<std::string> hits = co_await pool->run(std::move(job));
         if (hits.empty()) co_return ok("No matches for /" + req.pattern + "/ in " + req.base, max);
         co_return ok(joinLines(hits), max);
       }});
}

}  // namespace brisk::tools
