#include "http/shedding.h"

namespace brisk::http {

std::optional<ShedRank> shedRank(const Progress& p, Clock::time_point now) {
  const auto stalled = now - p.since;
  switch (p.phase) {
    case Phase::Linger:
      return ShedRank{4, stalled};
    case Phase::Header:
      // A working client sends its header in one go, so the oldest unfinished
      // one is the slowest.
      if (stalled < kHeaderGrace) return std::nullopt;
      return ShedRank{3, stalled};
    case Phase::Write:
      // A client that stops taking its answer holds the slot for nothing.
      if (stalled < kShedAfterStall) return std::nullopt;
      return ShedRank{2, stalled};
    case Phase::Idle:
      if (stalled < kShedAfterStall) return std::nullopt;
      return ShedRank{1, stalled};
    case Phase::Body:
      if (stalled < kShedAfterStall) return std::nullopt;
      return ShedRank{0, stalled};
    case Phase::Busy:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace brisk::http
