#include "base/regex.h"

// Width 0: both the 8-bit and the 16-bit library, by their suffixed names.
#define PCRE2_CODE_UNIT_WIDTH 0
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/regex_tables.h"
#include "base/text.h"

namespace brisk::regex {
namespace {

// Bounds on the work for one line. PCRE2 counts backtracking steps afresh
// at each start position, so the count alone lets a long line cost its
// length times the limit. Short lines share a step budget between their
// start positions; long lines run a variant that checks a clock at each
// start instead (its callout costs too much on every line). The stacks
// bound recursion.
constexpr std::uint32_t kMatchLimit = 5'000'000;  // per start position
constexpr std::uint64_t kLineSteps = 50'000'000;  // per short line
constexpr std::size_t kLongLine = 1024;           // units
constexpr std::chrono::milliseconds kLongLineTime{500};
constexpr std::uint32_t kDepthLimit = 250'000;
constexpr std::uint32_t kHeapLimitKib = 64 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 4 * 1024 * 1024;

// PCRE2 repeat counts stop here; larger JavaScript counts are split.
constexpr std::uint32_t kPcreMaxRepeat = 65535;
// Counts above this are not spelled out for PCRE2 (see Emitter::repeat).
constexpr std::uint32_t kBigCount = 16 * kPcreMaxRepeat;
// JavaScript counts saturate here (as V8 does); an upper bound at or above it
// is unbounded.
constexpr std::uint32_t kMaxCount = 0x7FFFFFFF;
constexpr std::uint32_t kInf = 0xFFFFFFFF;
// Deeper group nesting is refused (the translation recurses on it).
constexpr int kMaxNesting = 200;
// Expanding a look-behind into fixed-length alternatives stops here.
constexpr std::size_t kMaxLookbehindPaths = 1024;
constexpr std::size_t kMaxLookbehindText = 64 * 1024;

// ---- Case canonicalization ---------------------------------------------------

struct CaseData {
  std::array<std::uint16_t, 65536> canon;
  // Units whose canonical form differs from themselves, ascending.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> mapped;
  // How many units share each canonical form.
  std::array<std::uint8_t, 65536> classSize;
};

const CaseData& caseData() {
  static const CaseData* data = [] {
    auto* d = new CaseData;
    for (std::uint32_t u = 0; u < 65536; ++u) d->canon[u] = static_cast<std::uint16_t>(u);
    for (std::size_t i = 0; i < tables::kCaseRunCount; ++i) {
      const auto& r = tables::kCaseRuns[i];
      for (std::uint32_t u = r.first; u <= r.last; u += r.step)
        d->canon[u] = static_cast<std::uint16_t>(static_cast<std::int32_t>(u) + r.delta);
    }
    d->classSize.fill(0);
    for (std::uint32_t u = 0; u < 65536; ++u) {
      if (d->canon[u] != u) d->mapped.emplace_back(u, d->canon[u]);
      ++d->classSize[d->canon[u]];
    }
    return d;
  }();
  return *data;
}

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

UnitSet rangesSet(std::initializer_list<Range> list) {
  UnitSet s;
  for (const Range& x : list) s.add(x.lo, x.hi);
  s.normalize();
  return s;
}

const UnitSet& digitSet() {
  static const UnitSet s = rangesSet({{'0', '9'}});
  return s;
}
const UnitSet& wordSet() {
  static const UnitSet s = rangesSet({{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}});
  return s;
}
const UnitSet& spaceSet() {
  static const UnitSet s = rangesSet({{0x09, 0x0D},
                                      {0x20, 0x20},
                                      {0xA0, 0xA0},
                                      {0x1680, 0x1680},
                                      {0x2000, 0x200A},
                                      {0x2028, 0x2029},
                                      {0x202F, 0x202F},
                                      {0x205F, 0x205F},
                                      {0x3000, 0x3000},
                                      {0xFEFF, 0xFEFF}});
  return s;
}
const UnitSet& lineTerminatorSet() {
  static const UnitSet s = rangesSet({{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}});
  return s;
}

// Under the i flag a set stands for the canonical forms of its members. The
// subject is canonicalized too, so adding each member's canonical form is
// enough; the non-canonical members left in never meet a subject unit.
UnitSet withCanonicalForms(const UnitSet& s) {
  UnitSet out = s;
  for (const auto& [u, c] : caseData().mapped)
    if (s.contains(u)) out.add(c);
  out.normalize();
  return out;
}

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

bool inRanges(const tables::CodeRange* table, std::size_t n, char32_t c) {
  auto end = table + n;
  auto it = std::upper_bound(table, end, c, [](char32_t v, const tables::CodeRange& r) { return v < r.first; });
  return it != table && std::prev(it)->last >= c;
}
bool isIdStart(char32_t c) {
  return c == '$' || c == '_' || inRanges(tables::kIdStart, tables::kIdStartCount, c);
}
bool isIdPart(char32_t c) {
  return c == '$' || c == 0x200C || c == 0x200D || inRanges(tables::kIdContinue, tables::kIdContinueCount, c);
}

bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isOctal(int c) { return c >= '0' && c <= '7'; }
bool isAsciiLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool isLead(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isTrail(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// ---- Parser: JavaScript syntax without the u flag, with the web-compatibility
// grammar (Annex B of ECMA-262) ------------------------------------------------------

class Parser {
 public:
  Parser(std::u16string_view src, bool icase, std::string prefix, std::string limitPrefix)
      : src_(src), icase_(icase), prefix_(std::move(prefix)), limitPrefix_(std::move(limitPrefix)) {}

  Tree parse() {
    prescan();
    t_.groupNode.assign(captureTotal_ + 1, -1);
    t_.groupNames.assign(captureTotal_ + 1, {});
    t_.captureCount = captureTotal_;
    t_.root = parseDisjunction();
    if (pos_ < src_.size()) fail("Unmatched ')'");  // only ')' stops a disjunction early
    std::map<std::u32string, int> byName;
    for (int i = 1; i <= captureTotal_; ++i)
      if (!t_.groupNames[i].empty()) byName.emplace(t_.groupNames[i], i);
    for (Node& n : t_.nodes) {
      if (n.kind != K::Backref || n.refName.empty()) continue;
      auto it = byName.find(n.refName);
      if (it == byName.end()) fail("Invalid named capture referenced");
      n.ref = it->second;
    }
    return std::move(t_);
  }

 private:
  [[noreturn]] void fail(const char* message) { throw RegexError(prefix_ + message); }

  int at(std::size_t i) const { return i < src_.size() ? src_[i] : -1; }

  int add(Node n) {
    t_.nodes.push_back(std::move(n));
    return static_cast<int>(t_.nodes.size()) - 1;
  }
  int simple(K kind) {
    Node n;
    n.kind = kind;
    return add(std::move(n));
  }
  int setNode(UnitSet s, bool negated, int literal = -1) {
    Node n;
    n.kind = K::Set;
    s.normalize();
    n.set = icase_ ? withCanonicalForms(s) : std::move(s);
    n.negated = negated;
    n.literal = literal;
    return add(std::move(n));
  }
  int literal(std::uint32_t u) {
    UnitSet s;
    s.add(u);
    return setNode(std::move(s), false, static_cast<int>(u));
  }

  // Counts capturing groups and notes named ones before parsing: decimal
  // escapes and \k depend on them.
  void prescan() {
    const std::size_t n = src_.size();
    for (std::size_t i = 0; i < n; ++i) {
      char16_t c = src_[i];
      if (c == '\\') {
        ++i;
      } else if (c == '[') {
        for (++i; i < n && src_[i] != ']'; ++i)
          if (src_[i] == '\\') ++i;
      } else if (c == '(') {
        if (at(i + 1) != '?') {
          ++captureTotal_;
        } else if (at(i + 2) == '<' && at(i + 3) != '=' && at(i + 3) != '!') {
          ++captureTotal_;
          namedGroups_ = true;
        }
      }
    }
  }

  int parseDisjunction() {
    std::vector<int> alts{parseAlternative()};
    while (at(pos_) == '|') {
      ++pos_;
      alts.push_back(parseAlternative());
    }
    if (alts.size() == 1) return alts[0];
    Node n;
    n.kind = K::Alt;
    n.kids = std::move(alts);
    return add(std::move(n));
  }

  int parseAlternative() {
    Node seq;
    seq.kind = K::Seq;
    while (pos_ < src_.size() && at(pos_) != '|' && at(pos_) != ')') {
      int term = parseTerm();
      if (term >= 0) seq.kids.push_back(term);
    }
    return add(std::move(seq));
  }

  struct Braced {
    std::uint64_t min = 0, max = 0;
    bool open = false;  // {n,}
    std::size_t end = 0;
  };

  // A braced quantifier starting at i: {n}, {n,} or {n,m}.
  bool scanBraced(std::size_t i, Braced& b) const {
    if (at(i) != '{') return false;
    ++i;
    auto number = [&](std::uint64_t& v) {
      if (!isDigit(at(i))) return false;
      v = 0;
      while (isDigit(at(i))) {
        v = std::min<std::uint64_t>(v * 10 + (at(i) - '0'), std::uint64_t{1} << 53);
        ++i;
      }
      return true;
    };
    if (!number(b.min)) return false;
    b.max = b.min;
    b.open = false;
    if (at(i) == ',') {
      ++i;
      if (!number(b.max)) b.open = true;
    }
    if (at(i) != '}') return false;
    b.end = i + 1;
    return true;
  }

  struct Quant {
    std::uint32_t min, max;
    bool greedy;
  };

  std::optional<Quant> parseQuantifier(bool quantifiable, bool lookbehind) {
    Quant q{0, 0, true};
    int c = at(pos_);
    Braced b;
    if (c == '*') {
      q = {0, kInf, true};
      ++pos_;
    } else if (c == '+') {
      q = {1, kInf, true};
      ++pos_;
    } else if (c == '?') {
      q = {0, 1, true};
      ++pos_;
    } else if (scanBraced(pos_, b)) {
      if (!quantifiable && !lookbehind) fail("Nothing to repeat");
      if (!b.open && b.min > b.max) fail("numbers out of order in {} quantifier");
      q.min = static_cast<std::uint32_t>(std::min<std::uint64_t>(b.min, kMaxCount));
      q.max = b.open || b.max >= kMaxCount ? kInf : static_cast<std::uint32_t>(b.max);
      pos_ = b.end;
    } else {
      return std::nullopt;
    }
    if (!quantifiable) fail(lookbehind ? "Invalid quantifier" : "Nothing to repeat");
    if (at(pos_) == '?') {
      q.greedy = false;
      ++pos_;
    }
    return q;
  }

  // Returns the term's node, or -1 when it vanishes (a look-ahead repeated
  // from zero times never counts).
  int parseTerm() {
    int c = at(pos_);
    int atom = -1;
    bool quantifiable = true, lookbehind = false;
    switch (c) {
      case '^':
        ++pos_;
        atom = simple(K::Bol);
        quantifiable = false;
        break;
      case '$':
        ++pos_;
        atom = simple(K::Eol);
        quantifiable = false;
        break;
      case '\\':
        if (at(pos_ + 1) == 'b' || at(pos_ + 1) == 'B') {
          atom = simple(at(pos_ + 1) == 'b' ? K::WordB : K::NotWordB);
          pos_ += 2;
          quantifiable = false;
        } else {
          atom = parseAtomEscape();
        }
        break;
      case '(':
        atom = parseGroup();
        if (t_.nodes[atom].kind == K::Look && t_.nodes[atom].behind) {
          quantifiable = false;
          lookbehind = true;
        }
        break;
      case '[':
        atom = parseClass();
        break;
      case '.': {
        ++pos_;
        atom = setNode(lineTerminatorSet(), true);
        break;
      }
      case '*':
      case '+':
      case '?':
        fail("Nothing to repeat");
      case '{': {
        Braced b;
        if (scanBraced(pos_, b)) fail("Nothing to repeat");
        ++pos_;
        atom = literal('{');
        break;
      }
      default:
        ++pos_;
        atom = literal(static_cast<std::uint32_t>(c));
    }
    auto q = parseQuantifier(quantifiable, lookbehind);
    if (!q) return atom;
    Node& a = t_.nodes[atom];
    if (a.kind == K::Look) {
      // A repeated look-ahead: from zero times it never takes effect (its
      // empty iteration is rejected), otherwise it is the look-ahead once.
      return q->min == 0 ? -1 : atom;
    }
    Node r;
    r.kind = K::Repeat;
    r.min = q->min;
    r.max = q->max;
    r.greedy = q->greedy;
    r.kids = {atom};
    return add(std::move(r));
  }

  int parseGroup() {
    if (++nesting_ > kMaxNesting) throw RegexUnsupported(limitPrefix_ + "groups nested this deep are not supported");
    Node n;
    if (at(pos_ + 1) == '?') {
      int c2 = at(pos_ + 2);
      if (c2 == '=' || c2 == '!') {
        n.kind = K::Look;
        n.negative = c2 == '!';
        pos_ += 3;
      } else if (c2 == ':') {
        n.kind = K::Group;
        pos_ += 3;
      } else if (c2 == '<' && (at(pos_ + 3) == '=' || at(pos_ + 3) == '!')) {
        n.kind = K::Look;
        n.behind = true;
        n.negative = at(pos_ + 3) == '!';
        pos_ += 4;
      } else if (c2 == '<') {
        pos_ += 3;
        n.kind = K::Group;
        n.capture = ++captureSeen_;
        std::u32string name = parseGroupName();
        if (!names_.insert(name).second) fail("Duplicate capture group name");
        t_.groupNames[n.capture] = std::move(name);
      } else {
        fail("Invalid group");
      }
    } else {
      ++pos_;
      n.kind = K::Group;
      n.capture = ++captureSeen_;
    }
    int body = parseDisjunction();
    if (at(pos_) != ')') fail("Unterminated group");
    ++pos_;
    --nesting_;
    n.kids = {body};
    int id = add(std::move(n));
    if (t_.nodes[id].capture) t_.groupNode[t_.nodes[id].capture] = id;
    return id;
  }

  // A group name up to and including '>': identifier characters, surrogate
  // pairs, and \u escapes (also \u{...}).
  std::u32string parseGroupName() {
    std::u32string name;
    auto bad = [&]() { fail("Invalid capture group name"); };
    auto hex4 = [&](std::size_t i) -> int {
      int v = 0;
      for (int k = 0; k < 4; ++k) {
        int h = hexValue(at(i + k));
        if (h < 0) return -1;
        v = v * 16 + h;
      }
      return v;
    };
    for (;;) {
      int c = at(pos_);
      if (c < 0) bad();
      if (c == '>') {
        if (name.empty()) bad();
        ++pos_;
        return name;
      }
      char32_t cp;
      if (c == '\\') {
        if (at(pos_ + 1) != 'u') bad();
        pos_ += 2;
        if (at(pos_) == '{') {
          std::uint32_t v = 0;
          std::size_t i = pos_ + 1;
          if (hexValue(at(i)) < 0) bad();
          while (hexValue(at(i)) >= 0) {
            v = v * 16 + static_cast<std::uint32_t>(hexValue(at(i)));
            if (v > 0x10FFFF) bad();
            ++i;
          }
          if (at(i) != '}') bad();
          pos_ = i + 1;
          cp = v;
        } else {
          int v = hex4(pos_);
          if (v < 0) bad();
          pos_ += 4;
          cp = static_cast<char32_t>(v);
          if (isLead(cp) && at(pos_) == '\\' && at(pos_ + 1) == 'u') {
            int w = hex4(pos_ + 2);
            if (w >= 0 && isTrail(static_cast<std::uint32_t>(w))) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(w) - 0xDC00);
              pos_ += 6;
            }
          }
        }
      } else {
        cp = static_cast<char32_t>(c);
        ++pos_;
        if (isLead(cp) && pos_ < src_.size() && isTrail(src_[pos_])) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (src_[pos_] - 0xDC00);
          ++pos_;
        }
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) bad();
      if (name.empty() ? !isIdStart(cp) : !isIdPart(cp)) bad();
      name += cp;
    }
  }

  int classEscapeSet(int c) {
    switch (c) {
      case 'd': return setNode(digitSet(), false);
      case 'D': return setNode(digitSet(), true);
      case 's': return setNode(spaceSet(), false);
      case 'S': return setNode(spaceSet(), true);
      case 'w': return setNode(wordSet(), false);
      default: return setNode(wordSet(), true);
    }
  }

  static bool isClassEscapeLetter(int c) {
    return c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W';
  }

  std::uint32_t parseLegacyOctal() {
    int d0 = at(pos_);
    std::uint32_t v = static_cast<std::uint32_t>(d0 - '0');
    ++pos_;
    if (isOctal(at(pos_))) {
      v = v * 8 + static_cast<std::uint32_t>(at(pos_) - '0');
      ++pos_;
      if (d0 <= '3' && isOctal(at(pos_))) {
        v = v * 8 + static_cast<std::uint32_t>(at(pos_) - '0');
        ++pos_;
      }
    }
    return v;
  }

  // CharacterEscape at pos_ (just after the backslash), for the escapes
  // common to atoms and classes.
  std::uint32_t parseCharacterEscape() {
    int c = at(pos_);
    switch (c) {
      case 'f': ++pos_; return 0x0C;
      case 'n': ++pos_; return 0x0A;
      case 'r': ++pos_; return 0x0D;
      case 't': ++pos_; return 0x09;
      case 'v': ++pos_; return 0x0B;
      case 'x':
        if (hexValue(at(pos_ + 1)) >= 0 && hexValue(at(pos_ + 2)) >= 0) {
          std::uint32_t v = static_cast<std::uint32_t>(hexValue(at(pos_ + 1)) * 16 + hexValue(at(pos_ + 2)));
          pos_ += 3;
          return v;
        }
        ++pos_;
        return 'x';
      case 'u': {
        std::uint32_t v = 0;
        for (int k = 1; k <= 4; ++k) {
          int h = hexValue(at(pos_ + k));
          if (h < 0) {
            ++pos_;
            return 'u';
          }
          v = v * 16 + static_cast<std::uint32_t>(h);
        }
        pos_ += 5;
        return v;
      }
      default:
        ++pos_;
        return static_cast<std::uint32_t>(c);  // identity escape
    }
  }

  int parseAtomEscape() {
    ++pos_;  // the backslash
    int c = at(pos_);
    if (c < 0) fail("\\ at end of pattern");
    if (isClassEscapeLetter(c)) {
      ++pos_;
      return classEscapeSet(c);
    }
    if (c >= '1' && c <= '9') {
      std::size_t save = pos_;
      std::uint64_t v = 0;
      while (isDigit(at(pos_))) {
        v = std::min<std::uint64_t>(v * 10 + (at(pos_) - '0'), 1u << 30);
        ++pos_;
      }
      if (v <= static_cast<std::uint64_t>(captureTotal_)) {
        Node n;
        n.kind = K::Backref;
        n.ref = static_cast<int>(v);
        return add(std::move(n));
      }
      pos_ = save;
      if (c >= '8') {
        ++pos_;
        return literal(static_cast<std::uint32_t>(c));
      }
      return literal(parseLegacyOctal());
    }
    if (c == '0') {
      if (!isDigit(at(pos_ + 1))) {
        ++pos_;
        return literal(0);
      }
      return literal(parseLegacyOctal());
    }
    if (c == 'k' && namedGroups_) {
      ++pos_;
      if (at(pos_) != '<') fail("Invalid named reference");
      ++pos_;
      Node n;
      n.kind = K::Backref;
      n.refName = parseGroupName();
      return add(std::move(n));
    }
    if (c == 'c') {
      if (isAsciiLetter(at(pos_ + 1))) {
        std::uint32_t v = static_cast<std::uint32_t>(at(pos_ + 1)) % 32;
        pos_ += 2;
        return literal(v);
      }
      return literal('\\');  // "\c" without a letter: the backslash itself
    }
    return literal(parseCharacterEscape());
  }

  struct ClassAtom {
    bool isSet = false;
    UnitSet set;  // when isSet
    std::uint32_t unit = 0;
  };

  ClassAtom parseClassAtom() {
    ClassAtom a;
    int c = at(pos_);
    if (c != '\\') {
      ++pos_;
      a.unit = static_cast<std::uint32_t>(c);
      return a;
    }
    ++pos_;
    c = at(pos_);
    if (c < 0) fail("\\ at end of pattern");
    if (isClassEscapeLetter(c)) {
      ++pos_;
      a.isSet = true;
      const UnitSet& base = (c == 'd' || c == 'D') ? digitSet() : (c == 's' || c == 'S') ? spaceSet() : wordSet();
      a.set = (c >= 'A' && c <= 'Z') ? base.complement() : base;
      return a;
    }
    if (c == 'b') {
      ++pos_;
      a.unit = 0x08;
    } else if (c == 'c') {
      int next = at(pos_ + 1);
      if (isAsciiLetter(next) || isDigit(next) || next == '_') {
        a.unit = static_cast<std::uint32_t>(next) % 32;
        pos_ += 2;
      } else {
        a.unit = '\\';
      }
    } else if (isOctal(c)) {
      if (c == '0' && !isDigit(at(pos_ + 1))) {
        ++pos_;
        a.unit = 0;
      } else {
        a.unit = parseLegacyOctal();
      }
    } else if (c == 'k' && namedGroups_) {
      fail("Invalid escape");
    } else {
      a.unit = parseCharacterEscape();  // also \8, \9, \B, \- as themselves
    }
    return a;
  }

  int parseClass() {
    ++pos_;
    bool negated = false;
    if (at(pos_) == '^') {
      negated = true;
      ++pos_;
    }
    UnitSet set;
    auto addAtom = [&](const ClassAtom& a) {
      if (a.isSet)
        set.addSet(a.set);
      else
        set.add(a.unit);
    };
    for (;;) {
      if (pos_ >= src_.size()) fail("Unterminated character class");
      if (at(pos_) == ']') {
        ++pos_;
        break;
      }
      ClassAtom a = parseClassAtom();
      if (at(pos_) == '-' && pos_ + 1 < src_.size() && at(pos_ + 1) != ']') {
        ++pos_;
        ClassAtom b = parseClassAtom();
        if (a.isSet || b.isSet) {
          // Web-compatible: a range with a class escape at either end is
          // the union of both ends and the dash.
          addAtom(a);
          addAtom(b);
          set.add('-');
        } else {
          if (a.unit > b.unit) fail("Range out of order in character class");
          set.add(a.unit, b.unit);
        }
      } else {
        addAtom(a);
      }
    }
    return setNode(std::move(set), negated);
  }

  std::u16string_view src_;
  bool icase_;
  std::string prefix_, limitPrefix_;
  std::size_t pos_ = 0;
  int captureTotal_ = 0, captureSeen_ = 0;
  int nesting_ = 0;
  bool namedGroups_ = false;
  std::set<std::u32string> names_;
  Tree t_;
};

bool nullable(const Tree& t, int id) {
  const Node& n = t.nodes[id];
  switch (n.kind) {
    case K::Set:
      return false;
    case K::Seq:
      return std::all_of(n.kids.begin(), n.kids.end(), [&](int k) { return nullable(t, k); });
    case K::Alt:
      return std::any_of(n.kids.begin(), n.kids.end(), [&](int k) { return nullable(t, k); });
    case K::Group:
      return nullable(t, n.kids[0]);
    case K::Repeat:
      return n.min == 0 || nullable(t, n.kids[0]);
    default:
      return true;  // assertions and back-references can match empty
  }
}

// ---- Analysis: which back-references can see a capture, and what PCRE2
// needs to give them JavaScript's meaning ----------------------------------------

class Analyzer {
 public:
  Analyzer(Tree& t, std::string prefix) : t_(t), prefix_(std::move(prefix)) {}

  void run() {
    link(t_.root, -1);
    for (int i = 1; i <= t_.captureCount; ++i)
      if (t_.groupNode[i] >= 0 && !reachable_[t_.groupNode[i]]) t_.groupNode[i] = -1;
    t_.liveCapture.assign(t_.captureCount + 1, 0);
    for (std::size_t i = 0; i < t_.nodes.size(); ++i) {
      if (!reachable_[i] || t_.nodes[i].kind != K::Backref) continue;
      classify(static_cast<int>(i));
      if (t_.nodes[i].refMode != Node::RefMode::Empty) t_.liveCapture[t_.nodes[i].ref] = 1;
    }
    markLive(t_.root);
    for (std::size_t i = 0; i < t_.nodes.size(); ++i) {
      if (!reachable_[i]) continue;
      Node& n = t_.nodes[i];
      if (n.kind == K::Look && n.behind && n.hasLive) checkFixedLook(static_cast<int>(i));
      if ((n.kind == K::Alt || (n.kind == K::Repeat && n.min == 0 && n.max > 0)) && n.hasLive &&
          insideLoop(static_cast<int>(i))) {
        n.pad = true;
        t_.usesBranchReset = true;
      }
      // JavaScript rejects an iteration past the minimum that matches empty;
      // PCRE2 accepts it (then stops), keeping the captures it made.
      if (n.kind == K::Repeat && n.max > n.min && n.hasLive && nullable(t_, n.kids[0])) {
        if (n.min == 0)
          n.emptyCheck = Node::EmptyCheck::Every;
        else if (n.min == 1 && n.max == kInf)
          n.emptyCheck = Node::EmptyCheck::AfterFirst;
        else
          unsupported(
              "a repeated group that can match empty and holds referenced captures must repeat from 0 or 1 times "
              "without an upper bound here");
      }
    }
    if (t_.usesBranchReset && t_.hasLookbehindRef)
      unsupported("a back-reference inside a look-behind cannot be combined with captures that a repeated group may skip");
    trimEdges();
  }

 private:
  [[noreturn]] void unsupported(const std::string& why) { throw RegexUnsupported(prefix_ + why); }

  void link(int id, int parent) {
    if (reachable_.size() < t_.nodes.size()) {
      reachable_.resize(t_.nodes.size(), 0);
      depth_.resize(t_.nodes.size(), 0);
    }
    reachable_[id] = 1;
    depth_[id] = parent >= 0 ? depth_[parent] + 1 : 0;
    t_.nodes[id].parent = parent;
    for (int kid : t_.nodes[id].kids) link(kid, id);
  }

  bool isAncestor(int a, int n) const {
    for (int p = n; p >= 0; p = t_.nodes[p].parent)
      if (p == a) return true;
    return false;
  }

  // Decides what a back-reference sees when JavaScript evaluates it: the
  // capture is unset (so it matches empty) unless the group ran earlier in
  // the same iteration of every loop around both.
  void classify(int b) {
    Node& ref = t_.nodes[b];
    int g = t_.groupNode[ref.ref];
    ref.refMode = Node::RefMode::Empty;
    if (g < 0 || isAncestor(g, b)) return;
    // The lowest common ancestor, and its children towards each side.
    int a = b, c = g, fromRef = -1, fromGroup = -1;
    while (depth_[a] > depth_[c]) a = t_.nodes[fromRef = a].parent;
    while (depth_[c] > depth_[a]) c = t_.nodes[fromGroup = c].parent;
    while (a != c) {
      a = t_.nodes[fromRef = a].parent;
      c = t_.nodes[fromGroup = c].parent;
    }
    const int lca = a;
    const Node& l = t_.nodes[lca];
    if (l.kind != K::Seq) return;  // different alternatives
    auto index = [&](int kid) { return std::find(l.kids.begin(), l.kids.end(), kid) - l.kids.begin(); };
    bool backward = false;
    for (int p = lca; p >= 0; p = t_.nodes[p].parent) {
      if (t_.nodes[p].kind == K::Look) {
        backward = t_.nodes[p].behind;
        break;
      }
    }
    bool groupFirst = backward ? index(fromGroup) > index(fromRef) : index(fromGroup) < index(fromRef);
    if (!groupFirst) return;
    if (backward)
      unsupported(
          "a back-reference inside a look-behind to a group on its right (JavaScript matches look-behinds right to "
          "left) is not supported");
    bool inLookbehind = false;
    for (int p = b; p != lca; p = t_.nodes[p].parent)
      if (t_.nodes[p].kind == K::Look && t_.nodes[p].behind) inLookbehind = true;
    if (!inLookbehind) {
      ref.refMode = Node::RefMode::Live;
      return;
    }
    // PCRE2 allows a back-reference in a look-behind only in its plain form,
    // which fails on an unset capture: the group must always have matched.
    for (int p = g; p != fromGroup; p = t_.nodes[p].parent) {
      const Node& n = t_.nodes[t_.nodes[p].parent];
      if (n.kind == K::Alt || (n.kind == K::Repeat && n.min == 0) || (n.kind == K::Look && n.negative))
        unsupported("a back-reference inside a look-behind to a group that may not take part is not supported");
    }
    ref.refMode = Node::RefMode::LivePlain;
    t_.hasLookbehindRef = true;
  }

  bool markLive(int id) {
    Node& n = t_.nodes[id];
    bool live = n.kind == K::Group && n.capture && t_.liveCapture[n.capture];
    for (int kid : n.kids) live = markLive(kid) || live;
    n.hasLive = live;
    return live;
  }

  // Only whether a line matches counts, so a repeat at either end of a
  // top-level branch can shrink to its minimum: a match of X{2,}Y starting
  // anywhere holds one of X{2}Y starting further on. This spares PCRE2 the
  // quadratic retries of a leading .* over long lines.
  void trimEdges() {
    std::vector<int> branches;
    const Node& root = t_.nodes[t_.root];
    if (root.kind == K::Alt)
      branches = root.kids;
    else
      branches.push_back(t_.root);
    for (int b : branches) {
      auto& kids = t_.nodes[b].kids;
      if (t_.nodes[b].kind != K::Seq) continue;
      auto shrink = [&](bool front) {
        while (!kids.empty()) {
          Node& x = t_.nodes[front ? kids.front() : kids.back()];
          if (x.kind != K::Repeat || x.hasLive) return;
          if (x.min > 0) {
            x.max = x.min;
            return;
          }
          if (front)
            kids.erase(kids.begin());
          else
            kids.pop_back();
        }
      };
      shrink(true);
      shrink(false);
    }
  }

  bool insideLoop(int id) const {
    for (int p = t_.nodes[id].parent; p >= 0; p = t_.nodes[p].parent)
      if (t_.nodes[p].kind == K::Repeat && t_.nodes[p].max > 1) return true;
    return false;
  }

  // Captures made in a look-behind and used later must be the ones
  // JavaScript makes matching right to left. With no choice inside there is
  // one way to match, so PCRE2's left-to-right run agrees, as long as no
  // capture repeats (JavaScript's last iteration is the leftmost one).
  void checkFixedLook(int id) {
    t_.nodes[id].fixedLook = true;
    std::vector<int> stack{t_.nodes[id].kids[0]};
    bool top = true;
    while (!stack.empty()) {
      int n = stack.back();
      stack.pop_back();
      const Node& x = t_.nodes[n];
      if ((x.kind == K::Alt && !top) || (x.kind == K::Repeat && (x.min != x.max || (x.max > 1 && x.hasLive))))
        unsupported("captures from a look-behind that contains a choice or repeats them cannot be referenced");
      top = false;
      for (int kid : x.kids) stack.push_back(kid);
    }
  }

  Tree& t_;
  std::string prefix_;
  std::vector<char> reachable_;
  std::vector<int> depth_;
};

// ---- Emitting PCRE2 syntax -------------------------------------------------------

class Emitter {
 public:
  Emitter(const Tree& t, bool icase, bool ascii, std::string prefix)
      : t_(t), icase_(icase), ascii_(ascii), prefix_(std::move(prefix)), pcreGroup_(t.captureCount + 1, 0) {
    // Children are created before their parents, so one pass counts.
    slots_.assign(t_.nodes.size(), 0);
    for (std::size_t id = 0; id < t_.nodes.size(); ++id) {
      const Node& n = t_.nodes[id];
      int count = n.kind == K::Group && n.capture && isLive(n.capture) ? 1 : 0;
      if (n.emptyCheck == Node::EmptyCheck::Every) count += 1;
      if (n.emptyCheck == Node::EmptyCheck::AfterFirst) count += 2;
      for (int kid : n.kids) count += slots_[kid];
      slots_[id] = count;
    }
  }

  std::string emit() {
    std::string out;
    inside(t_.root, out);
    return out;
  }

  // Lines longer than this (in units) cannot be matched by the translation.
  std::uint64_t lineLimit() const { return lineLimit_; }

 private:
  [[noreturn]] void unsupported(const std::string& why) { throw RegexUnsupported(prefix_ + why); }

  static void hex(std::string& out, std::uint32_t u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%x}", u);
    out += buf;
  }

  void emitRanges(std::string& out, const std::vector<Range>& r, bool negated) {
    out += negated ? "[^" : "[";
    for (const Range& x : r) {
      hex(out, x.lo);
      if (x.hi != x.lo) {
        if (x.hi > x.lo + 1) out += '-';
        hex(out, x.hi);
      }
    }
    out += ']';
  }

  void emitSet(const Node& n, std::string& out) {
    if (ascii_) {
      // ASCII lines only: keep the units below 128 whose key (canonical
      // form under the i flag) the set matches.
      const auto& canon = caseData().canon;
      std::vector<Range> r;
      for (std::uint32_t x = 0; x < 128; ++x) {
        std::uint32_t key = icase_ ? canon[x] : x;
        if (n.set.contains(key) == n.negated) continue;
        if (!r.empty() && r.back().hi + 1 == x)
          r.back().hi = x;
        else
          r.push_back({x, x});
      }
      if (r.empty()) {
        out += "[^\\x{0}-\\x{ff}]";
      } else if (r.size() == 1 && r[0].lo == r[0].hi) {
        hex(out, r[0].lo);
      } else if (r.size() == 2 && r[0].lo == r[0].hi && r[1].lo == r[1].hi && isAsciiLetter(static_cast<int>(r[0].lo)) &&
                 r[1].lo == r[0].lo + 32) {
        out += "(?i:";
        hex(out, r[1].lo);
        out += ')';
      } else {
        emitRanges(out, r, false);
      }
      return;
    }
    const UnitSet& s = n.set;
    if (s.r.empty()) {
      out += n.negated ? "[\\x{0}-\\x{ffff}]" : "[^\\x{0}-\\x{ffff}]";
      return;
    }
    if (!n.negated && s.r.size() == 1 && s.r[0].lo == s.r[0].hi) {
      hex(out, s.r[0].lo);
      return;
    }
    UnitSet c = s.complement();
    if (c.r.empty()) {
      out += n.negated ? "[^\\x{0}-\\x{ffff}]" : "[\\x{0}-\\x{ffff}]";
      return;
    }
    if (n.negated && c.r.size() == 1 && c.r[0].lo == c.r[0].hi) {
      hex(out, c.r[0].lo);
      return;
    }
    if (c.r.size() < s.r.size())
      emitRanges(out, c.r, !n.negated);
    else
      emitRanges(out, s.r, n.negated);
  }

  // Capturing parentheses emitted for a subtree: live captures and the
  // helpers of empty-iteration checks.
  int slots(int id) const { return slots_[id]; }
  bool isLive(int capture) const { return t_.groupNode[capture] >= 0 && t_.liveCapture[capture]; }

  static std::string quantifier(std::uint32_t min, std::uint32_t max, bool greedy) {
    std::string q;
    if (min == 1 && max == 1) return q;
    if (min == 0 && max == 1)
      q = "?";
    else if (min == 0 && max == kInf)
      q = "*";
    else if (min == 1 && max == kInf)
      q = "+";
    else if (min == max)
      q = "{" + std::to_string(min) + "}";
    else if (max == kInf)
      q = "{" + std::to_string(min) + ",}";
    else
      q = "{" + std::to_string(min) + "," + std::to_string(max) + "}";
    if (!greedy) q += '?';
    return q;
  }

  // body{min,max}, splitting counts above PCRE2's limit. A single-unit body
  // goes bare: PCRE2 counts it in one instruction, where it copies a group
  // once per repetition.
  void repeat(std::string body, bool bare, bool nullable, std::uint32_t min, std::uint32_t max, bool greedy,
              bool bodyHasCaptures, std::string& out) {
    if (!bare) body = "(?:" + body + ")";
    if (min <= kPcreMaxRepeat && (max == kInf || max <= kPcreMaxRepeat)) {
      out += body + quantifier(min, max, greedy);
      return;
    }
    if (bodyHasCaptures) unsupported("a repetition count above 65535 on a group with referenced captures is not supported");
    if (max != kInf && max > kBigCount) {
      // No line holds more repetitions than units, so up to its length the
      // bound is the same as none; longer lines are refused at match time.
      lineLimit_ = std::min<std::uint64_t>(lineLimit_, max);
      max = kInf;
    }
    if (min > kBigCount) {
      if (nullable) unsupported("a repetition count this large on a group that can match empty is not supported");
      // Likewise no line shorter than `min` can match.
      lineLimit_ = std::min<std::uint64_t>(lineLimit_, min - 1);
      out += "[^\\x{0}-\\x{ffff}]";
      return;
    }
    auto piece = [&](std::uint32_t lo, std::uint32_t hi) {
      if (hi == 0) return;
      out += body + quantifier(lo, hi, greedy);
    };
    // The mandatory part: min = q * 65535 + rest.
    std::uint32_t q = min / kPcreMaxRepeat, rest = min % kPcreMaxRepeat;
    if (q) out += "(?:" + body + "{65535})" + quantifier(q, q, true);
    piece(rest, rest);
    if (max == kInf) {
      piece(0, kInf);
      return;
    }
    std::uint32_t extra = max - min;
    if (extra <= kPcreMaxRepeat) {
      piece(0, extra);
      return;
    }
    // Up to `extra` more: blocks of at most 65535, then the remainder.
    std::uint32_t blocks = extra / kPcreMaxRepeat, tail = extra % kPcreMaxRepeat;
    out += "(?:" + body + "{0,65535})" + quantifier(0, blocks, greedy);
    piece(0, tail);
  }

  void backref(const Node& n, std::string& out) {
    if (n.refMode == Node::RefMode::Empty) return;
    int num = pcreGroup_[n.ref];
    std::string g = "\\g{" + std::to_string(num) + "}";
    if (ascii_ && icase_) g = "(?i:" + g + ")";
    if (n.refMode == Node::RefMode::LivePlain)
      out += g;
    else
      out += "(?(" + std::to_string(num) + ")" + g + ")";  // an unset capture matches empty
  }

  void pads(int count, std::string& out) {
    for (int i = 0; i < count; ++i) {
      out += "()";
      ++nextGroup_;
    }
  }

  void node(int id, std::string& out) {
    const Node& n = t_.nodes[id];
    switch (n.kind) {
      case K::Empty:
        return;
      case K::Seq:
        for (int kid : n.kids) node(kid, out);
        return;
      case K::Set:
        emitSet(n, out);
        return;
      case K::Bol:
        out += '^';
        return;
      case K::Eol:
        out += '$';
        return;
      case K::WordB:
        out += "\\b";
        return;
      case K::NotWordB:
        out += "\\B";
        return;
      case K::Backref:
        backref(n, out);
        return;
      case K::Group:
        if (n.capture && isLive(n.capture)) {
          pcreGroup_[n.capture] = ++nextGroup_;
          out += '(';
        } else {
          out += "(?:";
        }
        inside(n.kids[0], out);
        out += ')';
        return;
      case K::Look:
        if (n.behind && !n.fixedLook) {
          lookbehind(n, out);
        } else {
          out += n.behind ? (n.negative ? "(?<!" : "(?<=") : (n.negative ? "(?!" : "(?=");
          inside(n.kids[0], out);  // a look-behind's branches stay top-level
          out += ')';
        }
        return;
      case K::Alt:
        alternation(n, out);
        return;
      case K::Repeat:
        repetition(n, out);
        return;
    }
  }

  // The body of a group: an alternation needs no parentheses of its own.
  void inside(int id, std::string& out) {
    const Node& n = t_.nodes[id];
    if (n.kind != K::Alt || n.pad) {
      node(id, out);
      return;
    }
    for (std::size_t i = 0; i < n.kids.size(); ++i) {
      if (i) out += '|';
      node(n.kids[i], out);
    }
  }

  // In a loop, JavaScript clears the captures inside at each iteration. A
  // branch that skips a live capture therefore sets it to empty here (empty
  // and unset match the same), with a branch-reset group keeping numbers.
  void alternation(const Node& n, std::string& out) {
    if (!n.pad) {
      out += "(?:";
      for (std::size_t i = 0; i < n.kids.size(); ++i) {
        if (i) out += '|';
        node(n.kids[i], out);
      }
      out += ')';
      return;
    }
    std::vector<int> counts;
    int total = 0;
    for (int kid : n.kids) {
      counts.push_back(slots(kid));
      total += counts.back();
    }
    int base = nextGroup_;
    out += "(?|";
    int before = 0;
    for (std::size_t i = 0; i < n.kids.size(); ++i) {
      if (i) out += '|';
      nextGroup_ = base;
      pads(before, out);
      node(n.kids[i], out);
      pads(total - before - counts[i], out);
      before += counts[i];
    }
    out += ')';
    nextGroup_ = base + total;
  }

  void repetition(const Node& n, std::string& out) {
    const int bodySlots = slots(n.kids[0]);
    const int base = nextGroup_;
    int inner = n.kids[0];
    const bool check = n.emptyCheck != Node::EmptyCheck::None;
    const bool bare = bodySlots == 0 && singleSet(inner);
    if (bare)
      while (t_.nodes[inner].kind != K::Set) inner = t_.nodes[inner].kids[0];
    // The empty-iteration check: a helper group marks where the iteration
    // (and, for AfterFirst, the whole loop) started; a callout compares.
    std::string loopStart, body, callout;
    if (n.emptyCheck == Node::EmptyCheck::AfterFirst) {
      loopStart = "()";
      callout = "," + std::to_string(++nextGroup_);
    }
    if (check) {
      int h = ++nextGroup_;
      body = "()";
      callout = "(?C\"" + std::to_string(h) + callout + "\")";
    }
    node(inner, body);
    body += callout;
    const bool bodyNullable = nullable(t_, n.kids[0]);
    if (!n.pad) {
      out += loopStart;
      repeat(body, bare, bodyNullable, n.min, n.max, n.greedy, bodySlots > 0 || check, out);
      return;
    }
    // Zero iterations inside a loop: the skipped captures read as empty.
    std::string some;
    repeat(body, bare, bodyNullable, 1, n.max, n.greedy, true, some);
    std::string none;
    nextGroup_ = base;
    pads(bodySlots + (check ? 1 : 0), none);
    out += "(?|" + (n.greedy ? some + "|" + none : none + "|" + some) + ")";
  }

  // ---- look-behind without live captures: PCRE2 wants each top-level branch
  // of fixed length, so choices are spread into branches, bounded repeats
  // into counts, and a leading repeat shrinks to its minimum (a match of
  // X{n,} ending here contains one of X{n} ending here).

  using Path = std::vector<int>;

  void paths(int id, std::vector<Path>& out) {
    const Node& n = t_.nodes[id];
    switch (n.kind) {
      case K::Alt:
        for (int kid : n.kids) {
          std::vector<Path> sub;
          paths(kid, sub);
          out.insert(out.end(), sub.begin(), sub.end());
          limit(out);
        }
        return;
      case K::Seq: {
        std::vector<Path> acc{Path{}};
        for (int kid : n.kids) {
          std::vector<Path> sub;
          paths(kid, sub);
          acc = product(acc, sub);
        }
        out.insert(out.end(), acc.begin(), acc.end());
        limit(out);
        return;
      }
      case K::Group:
        paths(n.kids[0], out);
        return;
      case K::Empty:
        out.push_back({});
        return;
      case K::Backref:
        out.push_back(n.refMode == Node::RefMode::Empty ? Path{} : Path{id});
        return;
      default:
        out.push_back({id});
    }
  }

  std::vector<Path> product(const std::vector<Path>& a, const std::vector<Path>& b) {
    std::vector<Path> out;
    for (const Path& x : a)
      for (const Path& y : b) {
        Path p = x;
        p.insert(p.end(), y.begin(), y.end());
        out.push_back(std::move(p));
        limit(out);
      }
    return out;
  }

  void limit(const std::vector<Path>& p) {
    if (p.size() > kMaxLookbehindPaths)
      unsupported("a look-behind with this many combinations of lengths is not supported");
  }

  bool singleSet(int id) const {
    const Node& n = t_.nodes[id];
    if (n.kind == K::Set) return true;
    if (n.kind == K::Group) return singleSet(n.kids[0]);
    if (n.kind == K::Seq && n.kids.size() == 1) return singleSet(n.kids[0]);
    return false;
  }

  // Expands the repeats of a path; `leading` allows shrinking the first one.
  void expand(const Path& p, bool leading, std::vector<Path>& out) {
    std::vector<Path> acc{Path{}};
    for (std::size_t i = 0; i < p.size(); ++i) {
      const Node& n = t_.nodes[p[i]];
      bool first = leading && i == 0;
      if (n.kind != K::Repeat || (n.min == n.max && singleSet(n.kids[0]))) {
        for (Path& a : acc) a.push_back(p[i]);
        continue;
      }
      std::uint32_t lo = n.min, hi = first ? n.min : n.max;
      if (hi == kInf)
        unsupported("a look-behind containing an unbounded repetition (other than at its start) is not supported");
      std::vector<Path> body;
      paths(n.kids[0], body);
      std::vector<Path> choices;
      std::vector<Path> power{Path{}};
      for (std::uint32_t k = 0; k <= hi; ++k) {
        if (k >= lo) {
          choices.insert(choices.end(), power.begin(), power.end());
          limit(choices);
        }
        if (k < hi) power = product(power, body);
      }
      // The new elements may hold repeats of their own.
      std::vector<Path> expanded;
      for (const Path& c : choices) {
        std::vector<Path> sub;
        expand(c, first, sub);
        expanded.insert(expanded.end(), sub.begin(), sub.end());
        limit(expanded);
      }
      acc = product(acc, expanded);
      if (first && lo == 0) {
        // The shrunk repeat vanished: the next element leads now.
        std::vector<Path> rest;
        Path tail(p.begin() + static_cast<std::ptrdiff_t>(i) + 1, p.end());
        expand(tail, true, rest);
        out = product(acc, rest);
        return;
      }
    }
    out.insert(out.end(), acc.begin(), acc.end());
  }

  void lookbehind(const Node& n, std::string& out) {
    std::vector<Path> raw;
    paths(n.kids[0], raw);
    std::vector<std::string> branches;
    std::size_t size = 0;
    for (const Path& p : raw) {
      std::vector<Path> done;
      expand(p, true, done);
      for (const Path& q : done) {
        std::string text;
        for (int id : q) node(id, text);
        if (std::find(branches.begin(), branches.end(), text) != branches.end()) continue;
        size += text.size();
        if (size > kMaxLookbehindText || branches.size() >= kMaxLookbehindPaths)
          unsupported("a look-behind with this many combinations of lengths is not supported");
        branches.push_back(std::move(text));
      }
    }
    out += n.negative ? "(?<!" : "(?<=";
    for (std::size_t i = 0; i < branches.size(); ++i) {
      if (i) out += '|';
      out += branches[i];
    }
    out += ')';
  }

  const Tree& t_;
  bool icase_, ascii_;
  std::string prefix_;
  std::vector<int> pcreGroup_;
  std::vector<int> slots_;
  int nextGroup_ = 0;
  std::uint64_t lineLimit_ = UINT64_MAX;
};

// ---- What every match contains: the grep prefilter -------------------------------

// The units that one place of a match may hold, ascending.
using UnitClass = std::vector<char16_t>;

// The needles every matching line holds one of, and their estimated cost.
struct Choice {
  std::vector<Needle> needles;
  double cost = std::numeric_limits<double>::infinity();
};

// Under the i flag: for each canonical unit, the other units mapped to it.
const std::vector<std::pair<std::uint16_t, std::uint16_t>>& byCanonical() {
  static const auto* list = [] {
    auto* l = new std::vector<std::pair<std::uint16_t, std::uint16_t>>;
    for (const auto& [u, c] : caseData().mapped) l->emplace_back(c, u);
    std::sort(l->begin(), l->end());
    return l;
  }();
  return *list;
}

class PrefilterFinder {
 public:
  PrefilterFinder(const Tree& t, bool icase, int depth = 0) : t_(t), icase_(icase), depth_(depth) {}

  Choice find(int id) {
    walk(id);
    flush();
    return std::move(best_);
  }

 private:
  // A class of more units than this is no use as a place of a needle.
  static constexpr std::size_t kMaxClass = 16;
  // Each needle costs a little on its own: fewer needles win a tie.
  static constexpr double kNeedleCost = 1e-7;
  static constexpr std::size_t kMaxRun = 256;

  // The units a set node matches, when they are few.
  bool classOf(int id, UnitClass& out) const {
    const Node& n = t_.nodes[id];
    if (n.kind != K::Set || n.negated) return false;
    std::size_t raw = 0;
    for (const Range& r : n.set.r) raw += r.hi - r.lo + 1;
    if (raw > 4 * kMaxClass) return false;
    std::set<char16_t> units;
    for (const Range& r : n.set.r) {
      for (std::uint32_t u = r.lo; u <= r.hi; ++u) {
        if (!icase_) {
          units.insert(static_cast<char16_t>(u));
          continue;
        }
        // The subject is canonicalized: a unit matches when its canonical
        // form is in the set.
        const auto& canon = caseData().canon;
        if (n.set.contains(canon[u])) units.insert(static_cast<char16_t>(u));
        auto [lo, hi] = std::equal_range(byCanonical().begin(), byCanonical().end(),
                                         std::pair<std::uint16_t, std::uint16_t>(static_cast<std::uint16_t>(u), 0),
                                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto it = lo; it != hi; ++it)
          if (n.set.contains(canon[it->second])) units.insert(static_cast<char16_t>(it->second));
      }
    }
    if (units.empty() || units.size() > kMaxClass) return false;
    out.assign(units.begin(), units.end());
    return true;
  }

  void walk(int id) {
    const Node& n = t_.nodes[id];
    switch (n.kind) {
      case K::Seq:
        for (int kid : n.kids) walk(kid);
        return;
      case K::Group:
        walk(n.kids[0]);
        return;
      case K::Set: {
        UnitClass c;
        if (classOf(id, c))
          run_.push_back(std::move(c));
        else
          flush();
        return;
      }
      case K::Empty:
      case K::Bol:
      case K::Eol:
      case K::WordB:
      case K::NotWordB:
      case K::Look:  // takes no room: what surrounds it stays adjacent
        return;
      case K::Backref:
        if (n.refMode != Node::RefMode::Empty) flush();
        return;
      case K::Repeat: {
        std::vector<UnitClass> s;
        if (n.min == 0) {
          flush();
          return;
        }
        if (!classString(n.kids[0], s) || s.empty()) {
          // At least one iteration runs: what it holds is held by the match.
          flush();
          consider(nested(n.kids[0]));
          return;
        }
        std::vector<UnitClass> rep;
        std::uint32_t copies = 0;
        for (; copies < n.min && rep.size() < kMaxRun; ++copies) rep.insert(rep.end(), s.begin(), s.end());
        run_.insert(run_.end(), rep.begin(), rep.end());
        if (n.max != n.min || copies < n.min) {
          // More copies may follow (or were left out); the last ones still
          // lead into what comes next.
          flush();
          run_ = rep;
        }
        return;
      }
      case K::Alt: {
        flush();
        Choice all;
        all.cost = 0;
        for (int kid : n.kids) {
          Choice c = nested(kid);
          if (c.needles.empty() || all.needles.size() + c.needles.size() > LiteralSearcher::kMaxNeedles) return;
          all.cost += c.cost;
          for (auto& needle : c.needles) all.needles.push_back(std::move(needle));
        }
        consider(std::move(all));
        return;
      }
    }
  }

  Choice nested(int id) const {
    if (depth_ > kMaxNesting) return {};
    return PrefilterFinder(t_, icase_, depth_ + 1).find(id);
  }

  bool classString(int id, std::vector<UnitClass>& s) const {
    const Node& n = t_.nodes[id];
    if (n.kind == K::Set) {
      UnitClass c;
      if (!classOf(id, c)) return false;
      s.push_back(std::move(c));
      return true;
    }
    if (n.kind == K::Group || n.kind == K::Seq) {
      for (int kid : n.kids)
        if (!classString(kid, s)) return false;
      return true;
    }
    return false;
  }

  void consider(Choice c) {
    if (!c.needles.empty() && c.cost < best_.cost) best_ = std::move(c);
  }

  // Turns the current run into needles of UTF-8 bytes, one per stretch
  // that bytes can stand for: a place whose units differ in UTF-8 length,
  // an unpaired surrogate (a well-formed line has none) or U+FFFD (which
  // may stand for malformed bytes) ends a stretch.
  void flush() {
    Needle piece;
    auto done = [&]() {
      if (!piece.empty()) consider(Choice{{piece}, needleCost(piece) + kNeedleCost});
      piece.clear();
    };
    for (std::size_t i = 0; i < run_.size(); ++i) {
      const UnitClass& c = run_[i];
      if (c.size() == 1 && isLead(c[0]) && i + 1 < run_.size() && run_[i + 1].size() == 1 && isTrail(run_[i + 1][0])) {
        std::string bytes;
        text::appendUtf8(bytes, 0x10000 + ((c[0] - 0xD800u) << 10) + (run_[i + 1][0] - 0xDC00u));
        for (char b : bytes) piece.emplace_back(1, b);
        ++i;
        continue;
      }
      std::vector<std::string> forms;
      bool usable = true;
      for (char16_t u : c) {
        if (isLead(u) || isTrail(u) || u == 0xFFFD) usable = false;
        std::string bytes;
        text::appendUtf8(bytes, u);
        if (!forms.empty() && forms[0].size() != bytes.size()) usable = false;
        forms.push_back(std::move(bytes));
      }
      if (!usable) {
        done();
        continue;
      }
      for (std::size_t k = 0; k < forms[0].size(); ++k) {
        std::string place;
        for (const auto& f : forms)
          if (place.find(f[k]) == std::string::npos) place += f[k];
        piece.push_back(std::move(place));
      }
    }
    done();
    run_.clear();
  }

  const Tree& t_;
  bool icase_;
  int depth_;
  std::vector<UnitClass> run_;
  Choice best_;
};

std::u16string toUnits(std::string_view utf8Text) {
  std::u16string out;
  text::Utf8Decoder d;
  auto emit = [&](char32_t c) {
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  };
  d.feed(utf8Text, emit);
  d.finish(emit);
  return out;
}

std::string pcreMessage16(int code) {
  PCRE2_UCHAR16 buf[256];
  int n = pcre2_get_error_message_16(code, buf, 256);
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(buf[i] < 128 ? buf[i] : '?');
  return s;
}

constexpr std::uint32_t kCompileOptions = PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP;

bool jitAvailable() {
  static const bool ok = [] {
    std::uint32_t jit = 0;
    pcre2_config_16(PCRE2_CONFIG_JIT, &jit);
    return jit != 0;
  }();
  return ok;
}

// Index of the first byte at or above 0x80, or the size.
std::size_t asciiPrefix(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < n && !(static_cast<unsigned char>(p[i]) & 0x80)) ++i;
  return i;
}

// When a long line's match must give up.
struct Deadline {
  std::chrono::steady_clock::time_point until;
  std::uint32_t starts = 0;
};

// Callouts. A numbered one opens the long-line variant and runs at every
// start position: it reads the clock now and then. A text one is the
// empty-iteration check (see Emitter::repetition): "H" or "H,S", the
// iteration started where group H did; it may be empty only if the loop
// itself started there too (group S).
template <typename Block>
int callout(Block* b, void* data) {
  if (b->callout_string == nullptr) {
    auto* deadline = static_cast<Deadline*>(data);
    if (++deadline->starts % 64 == 0 && std::chrono::steady_clock::now() > deadline->until)
      return PCRE2_ERROR_CALLOUT;  // abandons the match
    return 0;
  }
  std::size_t h = 0, s = 0, i = 0;
  const auto* text = b->callout_string;
  const std::size_t len = b->callout_string_length;
  for (; i < len && text[i] != ','; ++i) h = h * 10 + static_cast<std::size_t>(text[i] - '0');
  for (++i; i < len; ++i) s = s * 10 + static_cast<std::size_t>(text[i] - '0');
  if (b->offset_vector[2 * h] != b->current_position) return 0;
  if (s && b->offset_vector[2 * s] == b->current_position) return 0;
  return 1;  // fail here, so the iteration backtracks
}

}  // namespace

// ---- Compiled expression and scratch space -------------------------------------

struct Regex::Impl {
  // Plain and long-line variants; the 8-bit ones may be missing.
  pcre2_code_16* code16[2] = {nullptr, nullptr};
  pcre2_code_8* code8[2] = {nullptr, nullptr};
  bool jit16[2] = {false, false}, jit8[2] = {false, false};
  bool icase = false;
  std::uint64_t lineLimit = UINT64_MAX;
  std::vector<Needle> prefilter;
  std::string literal;
  std::string translation;

  ~Impl() {
    for (int v = 0; v < 2; ++v) {
      pcre2_code_free_16(code16[v]);
      pcre2_code_free_8(code8[v]);
    }
  }
};

struct Scratch::State {
  pcre2_match_data_16* md16 = nullptr;
  pcre2_match_context_16* mc16 = nullptr;
  pcre2_jit_stack_16* js16 = nullptr;
  pcre2_match_data_8* md8 = nullptr;
  pcre2_match_context_8* mc8 = nullptr;
  pcre2_jit_stack_8* js8 = nullptr;
  std::vector<std::uint16_t> units;
  Deadline deadline;

  ~State() {
    pcre2_match_data_free_16(md16);
    pcre2_match_context_free_16(mc16);
    pcre2_jit_stack_free_16(js16);
    pcre2_match_data_free_8(md8);
    pcre2_match_context_free_8(mc8);
    pcre2_jit_stack_free_8(js8);
  }

  void ready16() {
    if (md16) return;
    md16 = pcre2_match_data_create_16(1, nullptr);
    mc16 = pcre2_match_context_create_16(nullptr);
    js16 = pcre2_jit_stack_create_16(kJitStackStart, kJitStackMax, nullptr);
    if (!md16 || !mc16 || !js16) throw std::bad_alloc();
    pcre2_set_match_limit_16(mc16, kMatchLimit);
    pcre2_set_depth_limit_16(mc16, kDepthLimit);
    pcre2_set_heap_limit_16(mc16, kHeapLimitKib);
    pcre2_jit_stack_assign_16(mc16, nullptr, js16);
    pcre2_set_callout_16(mc16, &callout<pcre2_callout_block_16>, &deadline);
  }
  void ready8() {
    if (md8) return;
    md8 = pcre2_match_data_create_8(1, nullptr);
    mc8 = pcre2_match_context_create_8(nullptr);
    js8 = pcre2_jit_stack_create_8(kJitStackStart, kJitStackMax, nullptr);
    if (!md8 || !mc8 || !js8) throw std::bad_alloc();
    pcre2_set_match_limit_8(mc8, kMatchLimit);
    pcre2_set_depth_limit_8(mc8, kDepthLimit);
    pcre2_set_heap_limit_8(mc8, kHeapLimitKib);
    pcre2_jit_stack_assign_8(mc8, nullptr, js8);
    pcre2_set_callout_8(mc8, &callout<pcre2_callout_block_8>, &deadline);
  }
};

Scratch::Scratch() : state_(std::make_unique<State>()) {}
Scratch::~Scratch() = default;
Scratch::Scratch(Scratch&&) noexcept = default;
Scratch& Scratch::operator=(Scratch&&) noexcept = default;

Regex Regex::compile(std::string_view patternUtf8, bool ignoreCase) {
  std::string prefix = "Invalid regular expression: /" + std::string(patternUtf8) + "/" + (ignoreCase ? "i" : "") + ": ";
  std::string limitPrefix =
      "Unsupported regular expression: /" + std::string(patternUtf8) + "/" + (ignoreCase ? "i" : "") + ": ";
  std::u16string units = toUnits(patternUtf8);
  Tree tree = Parser(units, ignoreCase, prefix, limitPrefix).parse();
  Analyzer(tree, limitPrefix).run();

  auto impl = std::make_shared<Impl>();
  impl->icase = ignoreCase;
  Emitter wideEmitter(tree, ignoreCase, false, limitPrefix);
  impl->translation = wideEmitter.emit();
  impl->lineLimit = wideEmitter.lineLimit();
  impl->prefilter = PrefilterFinder(tree, ignoreCase).find(tree.root).needles;
  if (impl->prefilter.size() == 1) {
    for (const std::string& place : impl->prefilter[0]) {
      if (place.size() != 1) {
        impl->literal.clear();
        break;
      }
      impl->literal += place;
    }
  }

  // The translation wraps each group in a few more parentheses.
  std::unique_ptr<pcre2_compile_context_16, void (*)(pcre2_compile_context_16*)> context16(
      pcre2_compile_context_create_16(nullptr), pcre2_compile_context_free_16);
  std::unique_ptr<pcre2_compile_context_8, void (*)(pcre2_compile_context_8*)> context8(
      pcre2_compile_context_create_8(nullptr), pcre2_compile_context_free_8);
  if (!context16 || !context8) throw std::bad_alloc();
  pcre2_set_parens_nest_limit_16(context16.get(), 6 * kMaxNesting);
  pcre2_set_parens_nest_limit_8(context8.get(), 6 * kMaxNesting);

  // The same expression over ASCII lines, in 8-bit units. Should it not
  // compile, every line goes the 16-bit way.
  const std::string narrow = Emitter(tree, ignoreCase, true, limitPrefix).emit();
  for (int v = 0; v < 2; ++v) {
    // Variant 1 is for long lines: a callout before each start position.
    const std::string open = v ? "(?C1)(?:" : "", close = v ? ")" : "";
    const std::string text16 = open + impl->translation + close, text8 = open + narrow + close;
    std::u16string wide(text16.begin(), text16.end());
    int err = 0;
    PCRE2_SIZE offset = 0;
    impl->code16[v] = pcre2_compile_16(reinterpret_cast<PCRE2_SPTR16>(wide.data()), wide.size(), kCompileOptions, &err,
                                       &offset, context16.get());
    if (!impl->code16[v]) {
      std::string why = pcreMessage16(err);
      if (err == PCRE2_ERROR_PATTERN_TOO_LARGE)
        throw RegexUnsupported(limitPrefix + "the expression is too large once translated (" + why + ")");
      if (why.find("lookbehind") != std::string::npos && tree.hasLookbehindRef)
        throw RegexUnsupported(limitPrefix +
                               "a back-reference inside a look-behind must refer to a group of fixed length (" + why +
                               ")");
      if (why.find("lookbehind") != std::string::npos)
        throw RegexUnsupported(limitPrefix + "look-behind assertions must match a bounded number of characters here (" +
                               why + ")");
      throw RegexUnsupported(limitPrefix + why);
    }
    if (jitAvailable()) impl->jit16[v] = pcre2_jit_compile_16(impl->code16[v], PCRE2_JIT_COMPLETE) == 0;
    impl->code8[v] = pcre2_compile_8(reinterpret_cast<PCRE2_SPTR8>(text8.data()), text8.size(), kCompileOptions, &err,
                                     &offset, context8.get());
    if (impl->code8[v] && jitAvailable()) impl->jit8[v] = pcre2_jit_compile_8(impl->code8[v], PCRE2_JIT_COMPLETE) == 0;
  }
  if (!impl->code8[0] || !impl->code8[1]) {
    pcre2_code_free_8(impl->code8[0]);
    pcre2_code_free_8(impl->code8[1]);
    impl->code8[0] = impl->code8[1] = nullptr;
  }
  return Regex(std::move(impl));
}

const std::vector<Needle>& Regex::prefilter() const { return impl_->prefilter; }
const std::string& Regex::requiredLiteral() const { return impl_->literal; }
const std::string& Regex::translation() const { return impl_->translation; }

namespace {

[[noreturn]] void matchFailed(int rc) {
  if (rc == PCRE2_ERROR_CALLOUT)
    throw RegexTooExpensive("regular expression is too expensive for this line (over " +
                            std::to_string(kLongLineTime.count()) + " ms)");
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT)
    throw RegexTooExpensive("regular expression is too expensive for this line (" + pcreMessage16(rc) + ")");
  throw std::runtime_error("regular expression match failed: " + pcreMessage16(rc));
}

[[noreturn]] void lineTooLong() {
  throw RegexTooExpensive("line is longer than the repetition counts of this regular expression allow");
}

// Widens the ASCII run at p[i..len) to out[n..], upper-casing letters when
// asked, 16 bytes at a time where SSE2 is there.
inline void widenAscii(const unsigned char* p, std::size_t& i, std::size_t len, std::uint16_t* out, std::size_t& n,
                       bool upper) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i beforeA = _mm_set1_epi8('a' - 1), afterZ = _mm_set1_epi8('z' + 1), caseBit = _mm_set1_epi8(0x20);
  while (i + 16 <= len) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(v)) break;
    if (upper) {
      __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(v, beforeA), _mm_cmplt_epi8(v, afterZ));
      v = _mm_sub_epi8(v, _mm_and_si128(lower, caseBit));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n + 8), _mm_unpackhi_epi8(v, zero));
    i += 16;
    n += 16;
  }
#endif
  for (; i < len && p[i] < 0x80; ++i) {
    unsigned b = p[i];
    out[n++] = static_cast<std::uint16_t>(upper && b - 'a' < 26u ? b - 32 : b);
  }
}

// UTF-8 to UTF-16 in `buf`, mapping each unit to its canonical form when
// `canon` is given; returns the number of units. Malformed bytes become
// U+FFFD.
std::size_t widen(std::string_view s, const std::uint16_t* canon, std::vector<std::uint16_t>& buf) {
  if (buf.size() < s.size()) buf.resize(s.size());  // never more units than bytes
  std::uint16_t* out = buf.data();
  std::size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t len = s.size();
  std::size_t i = 0;
  const bool upper = canon != nullptr;  // an ASCII unit's canonical form is its upper case
  auto put = [&](std::uint32_t u) { out[n++] = static_cast<std::uint16_t>(canon ? canon[u] : u); };
  while (i < len) {
    unsigned b = p[i];
    if (b < 0x80) {
      widenAscii(p, i, len, out, n, upper);
      continue;
    }
    std::uint32_t c;
    std::size_t need;
    std::uint32_t lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1F;
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0F;
      need = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07;
      need = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      put(0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      unsigned t = j < len ? p[j] : 0;
      if (t < lower || t > upper) {
        ok = false;
        break;
      }
      lower = 0x80;
      upper = 0xBF;
      c = (c << 6) | (t & 0x3F);
    }
    if (!ok) {
      // As a TextDecoder: one U+FFFD for the broken sequence, then the
      // offending byte is read afresh.
      put(0xFFFD);
      i = j > i + 1 ? j : i + 1;
      continue;
    }
    i = j;
    if (c >= 0x10000) {
      c -= 0x10000;
      out[n++] = static_cast<std::uint16_t>(0xD800 + (c >> 10));
      out[n++] = static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF));
    } else {
      put(c);
    }
  }
  return n;
}

}  // namespace

bool Regex::search(std::string_view line, Scratch& scratch) const {
  const Impl& im = *impl_;
  if (!scratch.state_) scratch.state_ = std::make_unique<Scratch::State>();
  Scratch::State& st = *scratch.state_;
  const std::size_t ascii = asciiPrefix(line);
  const bool wide = !im.code8[0] || ascii != line.size();
  std::size_t n = line.size();
  if (wide) {
    st.ready16();
    n = widen(line, im.icase ? caseData().canon.data() : nullptr, st.units);
  } else {
    st.ready8();
  }
  if (n > im.lineLimit) lineTooLong();
  const int v = n >= kLongLine ? 1 : 0;
  const std::uint32_t limit =
      v ? kMatchLimit : static_cast<std::uint32_t>(std::min<std::uint64_t>(kMatchLimit, kLineSteps / std::max<std::size_t>(n, 1)));
  if (v) st.deadline = {std::chrono::steady_clock::now() + kLongLineTime, 0};
  int rc;
  if (wide) {
    static const std::uint16_t kEmpty16[1] = {0};
    auto subject = reinterpret_cast<PCRE2_SPTR16>(n == 0 ? kEmpty16 : st.units.data());
    pcre2_set_match_limit_16(st.mc16, limit);
    rc = im.jit16[v] ? pcre2_jit_match_16(im.code16[v], subject, n, 0, 0, st.md16, st.mc16)
                     : pcre2_match_16(im.code16[v], subject, n, 0, 0, st.md16, st.mc16);
  } else {
    static const char kEmpty[1] = {0};
    auto subject = reinterpret_cast<PCRE2_SPTR8>(n == 0 ? kEmpty : line.data());
    pcre2_set_match_limit_8(st.mc8, limit);
    rc = im.jit8[v] ? pcre2_jit_match_8(im.code8[v], subject, n, 0, 0, st.md8, st.mc8)
                    : pcre2_match_8(im.code8[v], subject, n, 0, 0, st.md8, st.mc8);
  }
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  matchFailed(rc);
}

}  // namespace brisk::regex
