#include "tools/jobs.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace brisk::tools {
namespace {

using namespace std::chrono_literals;

TEST(JobStatusLine, EachForm) {
  struct Case {
    JobStatus status;
    const char* line;
  };
  for (const Case& c : {
           Case{{3, JobState::Running, 0, 12.34}, "[job 3: running for 12.3 s]"},
           Case{{3, JobState::Exited, 2, 95.0}, "[job 3: exited with code 2 after 95.0 s]"},
           Case{{3, JobState::Exited, 0, 0.04}, "[job 3: exited with code 0 after 0.0 s]"},
           Case{{12, JobState::Killed, SIGTERM, 3.06}, "[job 12: killed by SIGTERM after 3.1 s]"},
           Case{{12, JobState::Killed, SIGKILL, 2.0}, "[job 12: killed by SIGKILL after 2.0 s]"},
           Case{{1, JobState::TimedOut, 0, 3600.0}, "[job 1: timed out after 3600.0 s]"},
       }) {
    EXPECT_EQ(jobStatusLine(c.status), c.line);
  }
}

TEST(JobStatusLine, SignalsWithoutANameAreNumbered) {
  EXPECT_EQ(signalName(SIGSEGV), "SIGSEGV");
  EXPECT_EQ(signalName(200), "signal 200");
}

// Where a read of a job's output may stop: never inside a character, and
// within the units an answer holds.
TEST(OutputCut, StopsOnCharacterBoundariesWithinTheUnits) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t units;
    bool final;
    std::size_t cut;
  };
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes, 1 unit
  const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes, 2 units
  for (const Case& c : {
           Case{"AllFits", "abc", 10, false, 3},
           Case{"UnitsBound", "abcdef", 4, false, 4},
           Case{"WholeThreeByte", "a" + euro + "b", 3, false, 5},
           Case{"ThreeByteNotSplit", "a" + euro, 1, false, 1},
           Case{"SurrogatePairCountsTwo", smile + "x", 2, false, 4},
           Case{"SurrogatePairNotHalved", "a" + smile, 2, false, 1},
           Case{"IncompleteAtEndWaits", "ab" + euro.substr(0, 2), 10, false, 2},
           Case{"IncompleteAtEndOfFinishedOutput", "ab" + euro.substr(0, 2), 10, true, 4},
           Case{"BrokenStartIsOneUnit", "ab" + euro.substr(0, 2) + "c", 3, false, 4},
           Case{"MalformedByteIsOneUnit", "a\xFF" "b", 10, false, 3},
           Case{"BrokenSequenceInsideIsTakenByteByByte", "a\xE2" "b", 10, false, 3},
           Case{"OverlongLeadIsMalformed", "\xC0\xAF", 10, false, 2},
           Case{"SurrogateCodePointIsMalformed", "\xED\xA0\x80", 10, false, 3},
           Case{"Empty", "", 10, false, 0},
       }) {
    EXPECT_EQ(outputCut(c.bytes, c.units, c.final), c.cut) << c.name;
  }
}

TEST(JobsToForget, KeepsTheNewestWithinTheirLifetime) {
  const std::vector<FinishedJob> finished = {
      {1, 30h}, {2, 2h}, {5, 1h}, {4, 1h}, {7, 10min}, {9, 1min},
  };
  // Three kept: 9, 7 and 5; 4 and 2 are past them, 1 is too old anyway.
  EXPECT_EQ(jobsToForget(finished, 3, 24h), (std::vector<int>{4, 2, 1}));
  // Room for all: only the one past its lifetime.
  EXPECT_EQ(jobsToForget(finished, 100, 24h), (std::vector<int>{1}));
  EXPECT_TRUE(jobsToForget({}, 100, 24h).empty());
}

}  // namespace
}  // namespace brisk::tools
