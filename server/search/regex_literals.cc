#include "search/regex_literals.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace brisk::regex {
namespace {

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

}  // namespace

std::vector<Needle> requiredNeedles(const Tree& tree, bool ignoreCase) {
  return PrefilterFinder(tree, ignoreCase).find(tree.root).needles;
}

}  // namespace brisk::regex
