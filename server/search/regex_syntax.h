// The syntax tree of a JavaScript regular expression, shared by the three
// passes over it: reading the pattern (regex_read), writing it for PCRE2
// (regex_write) and finding the literals every match holds
// (regex_literals). Only the regex_*.cc files of this folder include it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brisk::regex {

// JavaScript counts saturate here (as V8 does); an upper bound at or above it
// is unbounded.
constexpr std::uint32_t kMaxCount = 0x7FFFFFFF;
constexpr std::uint32_t kInf = 0xFFFFFFFF;
// Deeper group nesting is refused (the translation recurses on it).
constexpr int kMaxNesting = 200;
// ---- Case canonicalization ---------------------------------------------------

struct CaseData {
  std::array<std::uint16_t, 65536> canon;
  // Units whose canonical form differs from themselves, ascending.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> mapped;
  // How many units share each canonical form.
  std::array<std::uint8_t, 65536> classSize;
};

// The canonical form of every UTF-16 unit, made on first use.
const CaseData& caseData();

// ---- Sets of UTF-16 units ------------------------------------------------------

struct Range {
  std::uint32_t lo, hi;  // inclusive
};

struct UnitSet {
  std::vector<Range> r;  // sorted, disjoint, not adjacent once normalized

  void add(std::uint32_t lo, std::uint32_t hi) { r.push_back({lo, hi}); }
  void add(std::uint32_t u) { r.push_back({u, u}); }
  void addSet(const UnitSet& o) { r.insert(r.end(), o.r.begin(), o.r.end()); }
  void normalize() {
    std::sort(r.begin(), r.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
    std::vector<Range> out;
    for (const Range& x : r) {
      if (!out.empty() && x.lo <= out.back().hi + 1)
        out.back().hi = std::max(out.back().hi, x.hi);
      else
        out.push_back(x);
    }
    r = std::move(out);
  }
  UnitSet complement() const {  // of a normalized set
    UnitSet c;
    std::uint32_t next = 0;
    for (const Range& x : r) {
      if (x.lo > next) c.add(next, x.lo - 1);
      next = x.hi + 1;
    }
    if (next <= 0xFFFF) c.add(next, 0xFFFF);
    return c;
  }
  bool contains(std::uint32_t u) const {
    auto it = std::upper_bound(r.begin(), r.end(), u, [](std::uint32_t v, const Range& x) { return v < x.lo; });
    return it != r.begin() && std::prev(it)->hi >= u;
  }
};

// ---- Syntax tree ---------------------------------------------------------------

enum class K : std::uint8_t { Empty, Alt, Seq, Set, Group, Look, Bol, Eol, WordB, NotWordB, Backref, Repeat };

struct Node {
  K kind = K::Empty;
  int parent = -1;
  std::vector<int> kids;
  // Set: matches unit u when set.contains(u) != negated. `literal` is the
  // pattern unit when the set came from a single literal character.
  UnitSet set;
  bool negated = false;
  int literal = -1;
  int capture = 0;  // Group: capture number, 0 when not capturing
  bool behind = false, negative = false;  // Look
  std::uint32_t min = 0, max = 0;         // Repeat
  bool greedy = true;
  int ref = 0;  // Backref: capture number
  std::u32string refName;
  // Analysis results. A back-reference matches empty (the group cannot have
  // run before it), reads the group, or reads it inside a look-behind, where
  // PCRE2 only takes the plain form.
  enum class RefMode : std::uint8_t { Empty, Live, LivePlain } refMode = RefMode::Empty;
  bool pad = false;       // Alt / optional Repeat that must set every live capture
  bool hasLive = false;   // subtree holds a live capture
  bool fixedLook = false;  // look-behind emitted as written (it holds live captures)
  // Repeat whose empty iterations must fail as in JavaScript (they would
  // leave captures behind): on every iteration, or on all but the first.
  enum class EmptyCheck : std::uint8_t { None, Every, AfterFirst } emptyCheck = EmptyCheck::None;
};

struct Tree {
  std::vector<Node> nodes;
  int root = -1;
  int captureCount = 0;
  std::vector<int> groupNode;  // by capture number; -1 when dropped
  std::vector<std::u32string> groupNames;
  std::vector<char> liveCapture;  // by capture number: some back-reference reads it
  bool usesBranchReset = false;
  bool hasLookbehindRef = false;
};

// True when the subtree can match the empty string.
bool nullable(const Tree& t, int id);

inline bool isDigit(int c) { return c >= '0' && c <= '9'; }
inline bool isOctal(int c) { return c >= '0' && c <= '7'; }
inline bool isAsciiLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
inline bool isLead(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool isTrail(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace brisk::regex
