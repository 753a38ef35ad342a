// Finds where any of a few short byte patterns occurs in a buffer: the
// prefilter of grep, which hands only the lines holding one of them to the
// regular expression.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brisk {

// A byte pattern in which position i may hold any byte of needle[i]: the
// case variants of a letter, or a small class such as [0-9].
using Needle = std::vector<std::string>;

// The expected share of positions where a needle's two rarest places both
// match, roughly; lower is better. Infinite when the needle has no place that
// can be tested a block at a time (see LiteralSearcher).
double needleCost(const Needle& needle);

// Searches for needles a block of 16 or 32 bytes at a time (AVX2 where the
// processor has it): for each needle, two of its places with the rarest
// bytes are compared over the whole block, and each candidate is then
// confirmed place by place. A place can be compared a block at a time when
// it allows at most four bytes, or one run of consecutive bytes.
class LiteralSearcher {
 public:
  static constexpr std::size_t kMaxNeedles = 16;

  LiteralSearcher() = default;
  // Empty (finds nothing, usable() false) when there are no needles, too
  // many, or one cannot be tested a block at a time.
  explicit LiteralSearcher(const std::vector<Needle>& needles);

  bool usable() const { return !plans_.empty(); }

  // Offset of the first place at or after `from` where a needle occurs, or
  // npos.
  std::size_t find(std::string_view data, std::size_t from) const;

  // One tested place of a needle.
  struct Probe {
    std::uint32_t offset = 0;
    enum class Kind : std::uint8_t { Bytes, Folded, Range } kind = Kind::Bytes;
    std::uint8_t count = 0;          // Bytes: how many
    std::array<std::uint8_t, 4> b{};  // Bytes: the bytes; Folded: b[0] | 0x20; Range: b[0]..b[1]
  };
  struct Plan {
    Probe first, second;
    std::uint32_t length = 0;
    std::size_t table = 0;  // index of its first place in allowed_
  };

 private:
  bool matchesAt(const Plan& plan, const char* data, std::size_t size, std::size_t at) const;
  friend struct LiteralScan;

  std::vector<Plan> plans_;
  // 256 flags per place of each needle.
  std::vector<std::uint8_t> allowed_;
  std::uint32_t reach_ = 0;  // the largest probe offset, plus one
  bool simple_ = true;       // every probe one byte, or one letter in both cases
};

}  // namespace brisk
