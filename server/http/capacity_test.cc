#include "http/capacity.h"

#include <gtest/gtest.h>

namespace brisk::http {
namespace {

TEST(ConnectionBound, KeepsAQuarterOfTheDescriptorsAndTheMemoryCap) {
  struct Case {
    std::size_t descriptors, wanted, bound;
  } cases[] = {
      {1024, 0, 768},                         // a default soft limit
      {20000, 0, kMaxConnectionsByMemory},    // a raised one: memory decides
      {1048576, 0, kMaxConnectionsByMemory},
      {1048576, 50000, 50000},                // asked for more than the memory cap: granted
      {1024, 5000, 768},                      // asked for more than descriptors allow: what fits
      {20000, 100, 100},
      {100, 0, 36},                           // at least 64 kept back
      {50, 0, 16},                            // starved: still a few
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionBound(c.descriptors, c.wanted), c.bound) << c.descriptors << " descriptors, " << c.wanted << " wanted";
  }
}

TEST(RaiseDescriptorLimit, SoftLimitReachesTheHardOne) {
  std::size_t now = raiseDescriptorLimit();
  EXPECT_GE(now, 64u);
  EXPECT_EQ(raiseDescriptorLimit(), now);  // already raised: nothing changes
}

}  // namespace
}  // namespace brisk::http
