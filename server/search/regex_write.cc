#include "search/regex_write.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "search/regex.h"

namespace brisk::regex {
namespace {

// PCRE2 repeat counts stop here; larger JavaScript counts are split.
constexpr std::uint32_t kPcreMaxRepeat = 65535;
// Counts above this are not spelled out for PCRE2 (see Emitter::repeat).
constexpr std::uint32_t kBigCount = 16 * kPcreMaxRepeat;
// Expanding a look-behind into fixed-length alternatives stops here.
constexpr std::size_t kMaxLookbehindPaths = 1024;
constexpr std::size_t kMaxLookbehindText = 64 * 1024;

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

}  // namespace

void analyze(Tree& tree, std::string unsupportedPrefix) { Analyzer(tree, std::move(unsupportedPrefix)).run(); }

Translation writePcre(const Tree& tree, bool ignoreCase, bool asciiOnly, std::string unsupportedPrefix) {
  Emitter emitter(tree, ignoreCase, asciiOnly, std::move(unsupportedPrefix));
  Translation out;
  out.pattern = emitter.emit();
  out.lineLimit = emitter.lineLimit();
  return out;
}

}  // namespace brisk::regex
