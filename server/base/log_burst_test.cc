#include "base/log_burst.h"

#include <gtest/gtest.h>

#include <vector>

namespace brisk {
namespace {

struct Fixture {
  std::vector<std::string> lines;
  LogBurst burst{"[oauth] ", "registrations", 3, 60'000, [this](const std::string& l) { lines.push_back(l); }};
  void events(std::int64_t at, int n) {
    for (int i = 0; i < n; ++i) burst.write(at, "registered " + std::to_string(at) + "/" + std::to_string(i));
  }
};

TEST(LogBurst, FirstLinesThenOneSummaryPerInterval) {
  struct Step {
    std::int64_t at;
    int events;                       // at `at`; 0: only the timer's flush
    std::vector<std::string> expect;  // lines this step adds
  } steps[] = {
      {0, 2, {"[oauth] registered 0/0", "[oauth] registered 0/1"}},
      {59'999, 3, {"[oauth] registered 59999/0"}},  // the interval's third line; two held
      {59'999, 0, {}},
      {60'000, 0, {"[oauth] 2 more registrations in the last 60 s, not logged one by one"}},
      {60'001, 0, {}},                               // said once
      {61'000, 1000, {"[oauth] registered 61000/0", "[oauth] registered 61000/1", "[oauth] registered 61000/2"}},
      {121'000, 1, {"[oauth] 997 more registrations in the last 60 s, not logged one by one",
                    "[oauth] registered 121000/0"}},  // due at the next event, without a timer
      {200'000, 0, {}},                               // an interval with nothing held says nothing
      {200'001, 1, {"[oauth] registered 200001/0"}},
  };
  Fixture f;
  std::size_t seen = 0;
  for (const auto& s : steps) {
    if (s.events) f.events(s.at, s.events);
    else f.burst.flush(s.at);
    std::vector<std::string> added(f.lines.begin() + static_cast<std::ptrdiff_t>(seen), f.lines.end());
    EXPECT_EQ(added, s.expect) << "at " << s.at;
    seen = f.lines.size();
  }
}

TEST(LogBurst, AFloodOfAnySizeWritesABoundedNumberOfLinesAndCountsEveryEvent) {
  Fixture f;
  // 100 events a second for an hour, the timer flushing every 5 s.
  for (std::int64_t t = 0; t < 3'600'000; t += 10) {
    f.burst.write(t, "x");
    if (t % 5'000 == 0) f.burst.flush(t);
  }
  f.burst.flush(3'600'000);
  // Three lines and a summary a minute.
  EXPECT_EQ(f.lines.size(), 60u * 4);
  std::size_t counted = 0;
  for (const auto& l : f.lines) {
    auto more = l.find(" more ");
    counted += more == std::string::npos ? 1 : std::stoul(l.substr(8, more - 8));
  }
  EXPECT_EQ(counted, 360'000u);
}

TEST(LogBurst, CountOnly) {
  std::vector<std::string> lines;
  LogBurst burst{"[x] ", "wrong passphrases", 0, 1'000, [&](const std::string& l) { lines.push_back(l); }};
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(burst.admit(i));
  burst.flush(999);
  EXPECT_TRUE(lines.empty());
  burst.flush(1'000);
  EXPECT_EQ(lines, (std::vector<std::string>{"[x] 4 wrong passphrases in the last 1 s"}));
}

TEST(LogBurst, TheProcessSetting) {
  std::vector<std::string> lines;
  LogBurst burst{"[x] ", "events", LogBurst::kProcessBurst, 1'000, [&](const std::string& l) { lines.push_back(l); }};
  const std::size_t before = LogBurst::processBurst();
  LogBurst::setProcessBurst(2);
  for (int i = 0; i < 5; ++i) burst.write(0, "e");
  burst.flush(1'000);
  LogBurst::setProcessBurst(before);
  EXPECT_EQ(lines, (std::vector<std::string>{"[x] e", "[x] e", "[x] 3 more events in the last 1 s, not logged one by one"}));
}

}  // namespace
}  // namespace brisk
