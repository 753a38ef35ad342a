// Data taken from JavaScript by scripts/gen-regex-tables.mjs (see
// regex_tables.cc, which that script writes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace brisk::regex::tables {

// Units first, first + step, ... up to last canonicalize to unit + delta.
struct CaseRun {
  std::uint16_t first, last;
  std::int32_t delta;
  std::uint8_t step;
};

struct CodeRange {
  char32_t first, last;
};

extern const CaseRun kCaseRuns[];
extern const std::size_t kCaseRunCount;
extern const CodeRange kIdStart[];
extern const std::size_t kIdStartCount;
extern const CodeRange kIdContinue[];
extern const std::size_t kIdContinueCount;

}  // namespace brisk::regex::tables
