#include "search/regex_read.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "search/regex.h"
#include "search/regex_tables.h"

namespace brisk::regex {
namespace {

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

}  // namespace

Tree readPattern(std::u16string_view pattern, bool ignoreCase, std::string invalidPrefix,
                 std::string unsupportedPrefix) {
  return Parser(pattern, ignoreCase, std::move(invalidPrefix), std::move(unsupportedPrefix)).parse();
}

}  // namespace brisk::regex
