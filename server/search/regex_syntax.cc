#include "search/regex_syntax.h"

#include "search/regex_tables.h"

namespace brisk::regex {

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

}  // namespace brisk::regex
