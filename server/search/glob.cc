#include "search/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/text.h"

namespace brisk::glob {
namespace {

constexpr std::size_t kMaxAlternatives = 1024;

// Position of the brace that closes the one at `open`, or npos.
std::size_t closingBrace(std::string_view p, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '{') {
      ++depth;
    } else if (p[i] == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// Top-level comma-separated parts between braces, or one part when none.
std::vector<std::string_view> splitAlternatives(std::string_view inner) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\') {
      ++i;
    } else if (inner[i] == '{') {
      ++depth;
    } else if (inner[i] == '}') {
      --depth;
    } else if (inner[i] == ',' && depth == 0) {
      parts.push_back(inner.substr(from, i - from));
      from = i + 1;
    }
  }
  parts.push_back(inner.substr(from));
  return parts;
}

void expandInto(std::string_view p, std::vector<std::string>& out) {
  if (out.size() >= kMaxAlternatives) return;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] != '{') continue;
    std::size_t close = closingBrace(p, i);
    if (close == std::string_view::npos) break;
    auto parts = splitAlternatives(p.substr(i + 1, close - i - 1));
    if (parts.size() < 2) continue;  // "{a}" and "{}" stand for themselves
    std::string head(p.substr(0, i));
    std::string_view tail = p.substr(close + 1);
    for (auto part : parts) {
      std::string next = head;
      next += part;
      next += tail;
      expandInto(next, out);
    }
    return;
  }
  out.emplace_back(p);
}

// Decodes one code point of well-formed UTF-8 at i.
char32_t next(std::string_view s, std::size_t& i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// Matches a class starting after '[' at p[pi]; sets pi past ']'. Returns
// nothing when the class is not closed (then '[' is literal).
std::optional<bool> matchClass(std::string_view p, std::size_t& pi, char32_t c) {
  std::size_t i = pi;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false, first = true;
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    if (p[i] == '\\' && i + 1 < p.size()) ++i;
    char32_t lo = next(p, i), hi = lo;
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      if (p[i] == '\\' && i + 1 < p.size()) ++i;
      hi = next(p, i);
    }
    if (lo <= c && c <= hi) matched = true;
  }
  if (i >= p.size()) return std::nullopt;
  pi = i + 1;
  return matched != negate;
}

bool matchFrom(std::string_view p, std::size_t pi, std::string_view n, std::size_t ni) {
  // Iterative with one backtrack point for the last '*', as in classic
  // wildcard matching: linear in practice, no exponential blow-up.
  std::size_t starP = std::string_view::npos, starN = 0;
  while (ni < n.size() || pi < p.size()) {
    if (pi < p.size()) {
      char ch = p[pi];
      if (ch == '*') {
        while (pi < p.size() && p[pi] == '*') ++pi;
        starP = pi;
        starN = ni;
        continue;
      }
      if (ni < n.size()) {
        std::size_t save = ni;
        char32_t c = next(n, ni);
        if (ch == '?') {
          ++pi;
          continue;
        }
        if (ch == '[') {
          std::size_t q = pi + 1;
          if (auto r = matchClass(p, q, c)) {
            if (*r) {
              pi = q;
              continue;
            }
          } else if (c == '[') {  // unclosed: a literal '['
            ++pi;
            continue;
          }
        } else {
          std::size_t q = pi;
          if (ch == '\\' && q + 1 < p.size()) ++q;
          char32_t want = next(p, q);
          if (want == c) {
            pi = q;
            continue;
          }
        }
        ni = save;
      }
    }
    if (starP == std::string_view::npos || starN >= n.size()) return false;
    pi = starP;
    next(n, starN);
    ni = starN;
  }
  return true;
}

std::vector<std::string> split(std::string_view p) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      if (i > from) parts.emplace_back(p.substr(from, i - from));
      from = i + 1;
    }
  }
  return parts;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

struct Entry {
  std::string name;
  bool isDir;  // a real folder, not a link to one
};

std::vector<Entry> listFolder(const std::string& dir) {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat((dir + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), isDir});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return text::utf16Less(a.name, b.name); });
  return out;
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class Expander {
 public:
  Expander(const std::string& base, const std::function<bool(const std::string&)>& onMatch,
           const std::function<bool(std::string_view)>& skipFirstLevel)
      : base_(base), onMatch_(onMatch), skip_(skipFirstLevel) {}

  // rel: the path so far as reported ("" at the start); parts[i..] remain.
  bool walk(const std::vector<std::string>& parts, std::size_t i, const std::string& rel, bool absolute) {
    if (i == parts.size()) return emit(rel);
    const std::string& part = parts[i];
    const std::string here = fsPath(rel, absolute);
    if (part == "**") {
      // Zero levels first, then every folder below, depth first in name order.
      if (!walk(parts, i + 1, rel, absolute)) return false;
      const bool last = i + 1 == parts.size();
      for (const auto& e : listFolder(here)) {
        if (e.name[0] == '.' || skipHere(rel, absolute, e.name)) continue;
        if (e.isDir) {
          if (!walk(parts, i, join(rel, e.name), absolute)) return false;
        } else if (last && !emit(join(rel, e.name))) {
          return false;  // a trailing "**" also takes the files below it
        }
      }
      return true;
    }
    if (isLiteral(part)) {
      std::string name = unescape(part);
      std::string nextRel = join(rel, name);
      if (i + 1 == parts.size() && !exists(fsPath(nextRel, absolute))) return true;
      return walk(parts, i + 1, nextRel, absolute);
    }
    // A quoted leading dot (\.env) asks for a dot just as .env does.
    const bool dotAllowed = part[0] == '.' || part.rfind("\\.", 0) == 0;
    for (const auto& e : listFolder(here)) {
      if (e.name[0] == '.' && !dotAllowed) continue;
      if (!matchName(part, e.name)) continue;
      if (i + 1 < parts.size() && skipHere(rel, absolute, e.name)) continue;
      if (!walk(parts, i + 1, join(rel, e.name), absolute)) return false;
    }
    return true;
  }

 private:
  static std::string join(const std::string& rel, const std::string& name) {
    if (rel.empty()) return name;
    if (rel == "/") return "/" + name;
    return rel + "/" + name;
  }
  std::string fsPath(const std::string& rel, bool absolute) const {
    if (absolute) return rel.empty() ? "/" : rel;
    return rel.empty() ? base_ : base_ + "/" + rel;
  }
  bool skipHere(const std::string& rel, bool absolute, const std::string& name) const {
    return skip_ && !absolute && rel.empty() && skip_(name);
  }
  bool emit(const std::string& rel) {
    if (rel.empty() || rel == "/") return true;
    if (!seen_.insert(rel).second) return true;  // brace alternatives may overlap
    return onMatch_(rel);
  }

  const std::string& base_;
  const std::function<bool(const std::string&)>& onMatch_;
  const std::function<bool(std::string_view)>& skip_;
  std::set<std::string> seen_;
};

}  // namespace

std::vector<std::string> expandBraces(std::string_view pattern) {
  std::vector<std::string> all;
  expandInto(pattern, all);
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (auto& p : all)
    if (seen.insert(p).second) unique.push_back(std::move(p));
  return unique;
}

bool isLiteral(std::string_view c) { return c.find_first_of("*?[\\") == std::string_view::npos; }

bool matchName(std::string_view pattern, std::string_view name) { return matchFrom(pattern, 0, name, 0); }

void expand(std::string_view pattern, const std::string& base,
            const std::function<bool(const std::string&)>& onMatch,
            const std::function<bool(std::string_view)>& skipFirstLevel) {
  Expander expander(base, onMatch, skipFirstLevel);
  for (const auto& alternative : expandBraces(pattern)) {
    bool absolute = !alternative.empty() && alternative[0] == '/';
    auto parts = split(alternative);
    // Consecutive "**" are one.
    parts.erase(std::unique(parts.begin(), parts.end(),
                            [](const std::string& a, const std::string& b) { return a == "**" && b == "**"; }),
                parts.end());
    if (parts.empty()) continue;
    if (!expander.walk(parts, 0, absolute ? "/" : "", absolute)) return;
  }
}

}  // namespace brisk::glob
