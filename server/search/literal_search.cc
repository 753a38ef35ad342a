#include "search/literal_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brisk {
namespace {

// Byte frequencies measured once over /usr/include and /usr/share/doc of a
// Debian system (300 MB), as ranks: 0 is the rarest, 255 the most common
// (the space).
constexpr std::uint8_t kRanks[256] = {
      0,   1,   2,   3,   4,   5,   6,   7,   8, 186, 245,   9, 130, 149,  10,  11,
     12,  13,  14,  15,  16,  17,  18,  19,  61,  20,  21,  22,  23,  24,  25,  26,
    255, 167, 190, 201, 159, 160, 187, 171, 227, 228, 223, 170, 240, 211, 210, 237,
    214, 224, 212, 203, 197, 199, 194, 189, 192, 195, 234, 208, 215, 205, 217, 158,
    169, 226, 204, 216, 202, 229, 196, 191, 184, 225, 166, 181, 213, 200, 218, 230,
    221, 168, 219, 233, 235, 193, 185, 172, 188, 179, 164, 177, 175, 176, 157, 252,
    174, 249, 220, 244, 241, 254, 236, 222, 232, 248, 178, 207, 242, 239, 250, 247,
    243, 173, 246, 251, 253, 238, 209, 198, 206, 231, 180, 183, 165, 182, 161,  27,
    154, 102, 143, 118,  82, 104,  96, 122, 116,  87,  69,  77,  98, 112,  79,  88,
    121,  80,  86, 107, 153,  74,  91,  73, 128, 145,  92,  94, 147, 144,  72, 148,
    162, 139, 101, 124, 126, 105, 108, 120, 115, 152,  78, 150, 109, 123,  97,  75,
    133, 119, 131, 117, 137, 132, 146,  66, 141,  70, 135, 110, 136, 140, 138, 129,
     28,  29, 163, 156, 125, 134,  67,  30,  71,  76,  63,  64,  81,  31,  83,  90,
    151, 142,  32,  33,  34,  35,  36, 106,  84,  85,  37,  38,  39,  40,  41,  42,
    111, 113, 155,  89, 100, 114,  99,  95,  93, 103,  43,  44,  45,  46,  47, 127,
     68,  48,  49,  62,  59,  50,  60,  51,  52,  53,  58,  54,  55,  65,  56,  57,
};

double byteWeight(unsigned char b) { return std::exp2((static_cast<double>(kRanks[b]) - 255.0) / 12.0); }

double placeWeight(std::string_view allowed) {
  double w = 0;
  for (unsigned char b : allowed) w += byteWeight(b);
  return std::min(w, 1.0);
}

// How a place is compared a block at a time, if it can be.
bool makeProbe(std::string_view allowedBytes, std::uint32_t offset, LiteralSearcher::Probe& probe) {
  std::string s(allowedBytes);
  std::sort(s.begin(), s.end(), [](char a, char b) { return static_cast<unsigned char>(a) < static_cast<unsigned char>(b); });
  s.erase(std::unique(s.begin(), s.end()), s.end());
  if (s.empty()) return false;
  probe = {};
  probe.offset = offset;
  auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  if (s.size() == 2 && (u(0) ^ u(1)) == 0x20 && (u(1) | 0x20) >= 'a' && (u(1) | 0x20) <= 'z') {
    probe.kind = LiteralSearcher::Probe::Kind::Folded;
    probe.b[0] = u(1) | 0x20;
    return true;
  }
  if (s.size() <= 4) {
    probe.kind = LiteralSearcher::Probe::Kind::Bytes;
    probe.count = static_cast<std::uint8_t>(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) probe.b[i] = u(i);
    return true;
  }
  if (static_cast<std::size_t>(u(s.size() - 1) - u(0)) + 1 == s.size()) {
    probe.kind = LiteralSearcher::Probe::Kind::Range;
    probe.b[0] = u(0);
    probe.b[1] = u(s.size() - 1);
    return true;
  }
  return false;
}

// The two places of a needle to compare a block at a time: the rarest
// ones. False when no place can be compared so.
bool choosePlaces(const Needle& needle, LiteralSearcher::Probe& first, LiteralSearcher::Probe& second, double& cost) {
  std::vector<std::pair<double, std::uint32_t>> order;
  for (std::uint32_t i = 0; i < needle.size(); ++i) {
    LiteralSearcher::Probe p;
    if (makeProbe(needle[i], i, p)) order.emplace_back(placeWeight(needle[i]), i);
  }
  if (order.empty()) return false;
  std::stable_sort(order.begin(), order.end());
  makeProbe(needle[order[0].second], order[0].second, first);
  const auto& other = order.size() > 1 ? order[1] : order[0];
  makeProbe(needle[other.second], other.second, second);
  cost = order.size() > 1 ? order[0].first * order[1].first : order[0].first;
  return true;
}

}  // namespace

double needleCost(const Needle& needle) {
  LiteralSearcher::Probe a, b;
  double cost;
  if (needle.empty() || !choosePlaces(needle, a, b, cost)) return std::numeric_limits<double>::infinity();
  return cost;
}

LiteralSearcher::LiteralSearcher(const std::vector<Needle>& needles) {
  if (needles.empty() || needles.size() > kMaxNeedles) return;
  std::vector<Plan> plans;
  for (const Needle& n : needles) {
    Plan plan;
    double cost;
    if (n.empty() || !choosePlaces(n, plan.first, plan.second, cost)) return;
    plan.length = static_cast<std::uint32_t>(n.size());
    plan.table = allowed_.size();
    allowed_.resize(allowed_.size() + 256 * n.size(), 0);
    for (std::size_t i = 0; i < n.size(); ++i)
      for (unsigned char b : n[i]) allowed_[plan.table + 256 * i + b] = 1;
    reach_ = std::max({reach_, plan.first.offset + 1, plan.second.offset + 1});
    for (const Probe* p : {&plan.first, &plan.second})
      if (!(p->kind == Probe::Kind::Folded || (p->kind == Probe::Kind::Bytes && p->count == 1))) simple_ = false;
    plans.push_back(plan);
  }
  plans_ = std::move(plans);
}

bool LiteralSearcher::matchesAt(const Plan& plan, const char* data, std::size_t size, std::size_t at) const {
  if (plan.length > size - at) return false;
  const std::uint8_t* table = allowed_.data() + plan.table;
  const auto* p = reinterpret_cast<const unsigned char*>(data + at);
  for (std::uint32_t i = 0; i < plan.length; ++i, table += 256)
    if (!table[p[i]]) return false;
  return true;
}

// The block loops, one per instruction set; the rest is shared.
struct LiteralScan {
  static bool matchesAny(const LiteralSearcher& s, const char* data, std::size_t size, std::size_t at) {
    for (const auto& plan : s.plans_)
      if (s.matchesAt(plan, data, size, at)) return true;
    return false;
  }

  static std::size_t tail(const LiteralSearcher& s, const char* data, std::size_t size, std::size_t i) {
    for (; i < size; ++i)
      if (matchesAny(s, data, size, i)) return i;
    return std::string_view::npos;
  }

  // The first candidate of a block (bit k of mask: offset i + k) where a
  // needle really occurs, or npos.
  static std::size_t confirm(const LiteralSearcher& s, const char* data, std::size_t size, std::size_t i,
                             std::uint32_t mask) {
    for (; mask; mask &= mask - 1) {
      std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (matchesAny(s, data, size, at)) return at;
    }
    return std::string_view::npos;
  }

#if defined(__x86_64__)
  // Each probe as vectors: Bytes compares up to four, Folded sets the case
  // bit then compares, Range subtracts the low end and compares unsigned.
#define BRISK_LITERAL_SCAN(NAME, ATTR, V, W, SET1, LOADU, EQ, OR, AND, SUB, MINU, MASK)                          \
  struct NAME##Probe {                                                                                          \
    V v[4];                                                                                                     \
    int n;                                                                                                      \
    LiteralSearcher::Probe::Kind kind;                                                                          \
    std::uint32_t offset;                                                                                       \
  };                                                                                                            \
  ATTR static inline V NAME##Test(const NAME##Probe& p, V x) {                                                  \
    switch (p.kind) {                                                                                           \
      case LiteralSearcher::Probe::Kind::Folded:                                                                \
        return EQ(OR(x, p.v[1]), p.v[0]);                                                                       \
      case LiteralSearcher::Probe::Kind::Range: {                                                               \
        V d = SUB(x, p.v[0]);                                                                                   \
        return EQ(MINU(d, p.v[1]), d);                                                                          \
      }                                                                                                         \
      default: {                                                                                                \
        V m = EQ(x, p.v[0]);                                                                                    \
        for (int b = 1; b < p.n; ++b) m = OR(m, EQ(x, p.v[b]));                                                 \
        return m;                                                                                               \
      }                                                                                                         \
    }                                                                                                           \
  }                                                                                                             \
  ATTR static std::size_t NAME(const LiteralSearcher& s, const char* data, std::size_t size, std::size_t from) { \
    using Vp = NAME##Probe;                                                                                     \
    Vp probes[2 * LiteralSearcher::kMaxNeedles];                                                                \
    const std::size_t count = s.plans_.size();                                                                  \
    for (std::size_t k = 0; k < count; ++k) {                                                                   \
      const LiteralSearcher::Probe* ps[2] = {&s.plans_[k].first, &s.plans_[k].second};                          \
      for (int j = 0; j < 2; ++j) {                                                                             \
        const auto& p = *ps[j];                                                                                 \
        Vp& o = probes[2 * k + j];                                                                              \
        o.kind = p.kind;                                                                                        \
        o.offset = p.offset;                                                                                    \
        o.n = p.count;                                                                                          \
        for (int b = 0; b < 4; ++b) o.v[b] = SET1(static_cast<char>(p.b[b]));                                   \
        if (p.kind == LiteralSearcher::Probe::Kind::Folded) o.v[1] = SET1(0x20);                                \
        if (p.kind == LiteralSearcher::Probe::Kind::Range) o.v[1] = SET1(static_cast<char>(p.b[1] - p.b[0]));   \
      }                                                                                                         \
    }                                                                                                           \
    std::size_t i = from;                                                                                       \
    /* A block at i reads the bytes before i + span. */                                                         \
    const std::size_t span = s.reach_ + W - 1;                                                                  \
    if (s.simple_) {                                                                                            \
      /* Every probe is one byte, or a letter in either case: one OR and   */                                   \
      /* one compare each, no branch.                                       */                                  \
      V bytes[2 * LiteralSearcher::kMaxNeedles], masks[2 * LiteralSearcher::kMaxNeedles];                       \
      std::uint32_t offsets[2 * LiteralSearcher::kMaxNeedles];                                                  \
      for (std::size_t k = 0; k < 2 * count; ++k) {                                                             \
        bytes[k] = probes[k].v[0];                                                                              \
        masks[k] = probes[k].kind == LiteralSearcher::Probe::Kind::Folded ? probes[k].v[1] : SET1(0);           \
        offsets[k] = probes[k].offset;                                                                          \
      }                                                                                                         \
      for (; i + span <= size; i += W) {                                                                        \
        std::uint32_t mask = 0;                                                                                 \
        for (std::size_t k = 0; k < 2 * count; k += 2) {                                                        \
          V ta = EQ(OR(LOADU(data + i + offsets[k]), masks[k]), bytes[k]);                                      \
          V tb = EQ(OR(LOADU(data + i + offsets[k + 1]), masks[k + 1]), bytes[k + 1]);                          \
          mask |= static_cast<std::uint32_t>(MASK(AND(ta, tb)));                                                \
        }                                                                                                       \
        if (std::size_t at = confirm(s, data, size, i, mask); at != std::string_view::npos) return at;          \
      }                                                                                                         \
      return tail(s, data, size, i);                                                                            \
    }                                                                                                           \
    for (; i + span <= size; i += W) {                                                                          \
      std::uint32_t mask = 0;                                                                                   \
      for (std::size_t k = 0; k < count; ++k) {                                                                 \
        const Vp& a = probes[2 * k];                                                                            \
        const Vp& b = probes[2 * k + 1];                                                                        \
        V ta = NAME##Test(a, LOADU(data + i + a.offset));                                                       \
        V tb = NAME##Test(b, LOADU(data + i + b.offset));                                                       \
        mask |= static_cast<std::uint32_t>(MASK(AND(ta, tb)));                                                  \
      }                                                                                                         \
      if (std::size_t at = confirm(s, data, size, i, mask); at != std::string_view::npos) return at;            \
    }                                                                                                           \
    return tail(s, data, size, i);                                                                              \
  }

#define BRISK_LOAD128(p) _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
#define BRISK_LOAD256(p) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
  BRISK_LITERAL_SCAN(sse2, , __m128i, 16, _mm_set1_epi8, BRISK_LOAD128, _mm_cmpeq_epi8, _mm_or_si128, _mm_and_si128,
                     _mm_sub_epi8, _mm_min_epu8, _mm_movemask_epi8)
  BRISK_LITERAL_SCAN(avx2, __attribute__((target("avx2"))), __m256i, 32, _mm256_set1_epi8, BRISK_LOAD256,
                     _mm256_cmpeq_epi8, _mm256_or_si256, _mm256_and_si256, _mm256_sub_epi8, _mm256_min_epu8,
                     _mm256_movemask_epi8)
#undef BRISK_LOAD128
#undef BRISK_LOAD256
#undef BRISK_LITERAL_SCAN
#endif
};

std::size_t LiteralSearcher::find(std::string_view data, std::size_t from) const {
  if (plans_.empty() || from >= data.size()) return std::string_view::npos;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? LiteralScan::avx2(*this, data.data(), data.size(), from)
              : LiteralScan::sse2(*this, data.data(), data.size(), from);
#else
  return LiteralScan::tail(*this, data.data(), data.size(), from);
#endif
}

}  // namespace brisk
