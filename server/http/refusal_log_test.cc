#include "http/refusal_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace brisk::http {
namespace {

TEST(RefusalLog, AFloodWritesABoundedNumberOfLinesAndCountsTheRest) {
  std::vector<std::string> lines;
  RefusalLog log([&](const std::string& l) { lines.push_back(l); });
  const auto t0 = RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 1000; ++i) log.refused(400, "bad\nrequest", t0 + std::chrono::milliseconds(i));
  ASSERT_EQ(lines.size(), RefusalLog::kLinesPerWindow);
  EXPECT_EQ(lines.front(), "Request refused with 400: bad\\nrequest");  // one line, however the reason reads
  // The next window tells how many went untold.
  log.refused(503, "out of memory", t0 + RefusalLog::kWindow + std::chrono::seconds(1));
  ASSERT_EQ(lines.size(), RefusalLog::kLinesPerWindow + 1);
  EXPECT_EQ(lines.back(), "Request refused with 503: out of memory (" +
                              std::to_string(1000 - RefusalLog::kLinesPerWindow) + " more refused since the last line)");
}

}  // namespace
}  // namespace brisk::http
