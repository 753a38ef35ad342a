#include "http/shedding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brisk::http {
namespace {

using namespace std::chrono_literals;

const Clock::time_point kNow = Clock::time_point{} + 1h;

struct Named {
  std::string name;
  Progress progress;
};

// The connections in the order they would be shed; the ones never shed are left out.
std::vector<std::string> shedOrder(std::vector<Named> conns) {
  std::vector<std::pair<ShedRank, std::string>> ranked;
  for (const auto& c : conns)
    if (auto r = shedRank(c.progress, kNow)) ranked.emplace_back(*r, c.name);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& [rank, name] : ranked) out.push_back(name);
  return out;
}

TEST(ShedRank, LeastProgressFirstAndWorkingClientsNever) {
  auto order = shedOrder({
      {"answering for a minute", {Phase::Busy, kNow - 60s}},
      {"body, bytes 200 ms ago", {Phase::Body, kNow - 200ms}},
      {"body stalled 3 s", {Phase::Body, kNow - 3s}},
      {"body stalled 8 s", {Phase::Body, kNow - 8s}},
      {"idle 0.5 s", {Phase::Idle, kNow - 500ms}},
      {"idle 20 s", {Phase::Idle, kNow - 20s}},
      {"header for 1 ms", {Phase::Header, kNow - 1ms}},
      {"header for 300 ms", {Phase::Header, kNow - 300ms}},
      {"header for 9 s", {Phase::Header, kNow - 9s}},
      {"lingering", {Phase::Linger, kNow - 10ms}},
      {"answer taken 200 ms ago", {Phase::Write, kNow - 200ms}},
      {"answer not taken for 5 s", {Phase::Write, kNow - 5s}},
  });
  EXPECT_EQ(order, (std::vector<std::string>{"lingering", "header for 9 s", "header for 300 ms",
                                             "answer not taken for 5 s", "idle 20 s", "body stalled 8 s",
                                             "body stalled 3 s"}));
}

TEST(ShedRank, ThresholdsWhereAHeaderBodyOrIdleBecomesFairGame) {
  EXPECT_FALSE(shedRank({Phase::Header, kNow - kHeaderGrace + 1ms}, kNow));
  EXPECT_TRUE(shedRank({Phase::Header, kNow - kHeaderGrace}, kNow));
  EXPECT_FALSE(shedRank({Phase::Body, kNow - kShedAfterStall + 1ms}, kNow));
  EXPECT_TRUE(shedRank({Phase::Body, kNow - kShedAfterStall}, kNow));
  EXPECT_FALSE(shedRank({Phase::Idle, kNow - kShedAfterStall + 1ms}, kNow));
  EXPECT_TRUE(shedRank({Phase::Idle, kNow - kShedAfterStall}, kNow));
  EXPECT_FALSE(shedRank({Phase::Write, kNow - kShedAfterStall + 1ms}, kNow));
  EXPECT_TRUE(shedRank({Phase::Write, kNow - kShedAfterStall}, kNow));
}

}  // namespace
}  // namespace brisk::http
