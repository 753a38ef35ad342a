#include "runs/jobs.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace brisk::runs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(JobStatusLine, EachFormAsLineAndRecord) {
  struct Case {
    JobStatus status;
    const char* line;
    const char* record;
  };
  for (const Case& c : {
           Case{{3, JobState::Running, 0, 12.34}, "[job 3: running for 12.3 s]",
                R"({"job_id":3,"state":"running","seconds":12.3})"},
           Case{{3, JobState::Exited, 2, 95.0}, "[job 3: exited with code 2 after 95.0 s]",
                R"({"job_id":3,"state":"exited","exit_code":2,"seconds":95.0})"},
           Case{{3, JobState::Exited, 0, 0.04}, "[job 3: exited with code 0 after 0.0 s]",
                R"({"job_id":3,"state":"exited","exit_code":0,"seconds":0.0})"},
           Case{{12, JobState::Killed, SIGTERM, 3.06}, "[job 12: killed by SIGTERM after 3.1 s]",
                R"({"job_id":12,"state":"killed","signal":"SIGTERM","seconds":3.1})"},
           Case{{12, JobState::Killed, SIGKILL, 2.0}, "[job 12: killed by SIGKILL after 2.0 s]",
                R"({"job_id":12,"state":"killed","signal":"SIGKILL","seconds":2.0})"},
           Case{{1, JobState::TimedOut, 0, 3600.0}, "[job 1: timed out after 3600.0 s]",
                R"({"job_id":1,"state":"timed_out","seconds":3600.0})"},
           // Output that could not be written is said, whatever the state.
           Case{{4, JobState::Running, 0, 1.31, 4096, "No space left on device"},
                "[job 4: running for 1.3 s; 4096 bytes of output lost: No space left on device]",
                R"({"job_id":4,"state":"running","seconds":1.3,"output_lost_bytes":4096,)"
                R"("output_lost":"No space left on device"})"},
       }) {
    EXPECT_EQ(jobStatusLine(c.status), c.line);
    EXPECT_EQ(boost::json::value(jobStatusRecord(c.status)), boost::json::parse(c.record)) << c.line;
  }
}

TEST(JobStatusLine, SignalsWithoutANameAreNumbered) {
  EXPECT_EQ(signalName(SIGSEGV), "SIGSEGV");
  EXPECT_EQ(signalName(200), "signal 200");
}

TEST(JobsToForget, KeepsTheNewestWithinTheirLifetime) {
  const std::vector<HeldJob> jobs = {
      {1, false, 30h}, {2, false, 2h}, {5, false, 1h}, {4, false, 1h}, {7, false, 10min}, {9, false, 1min},
      {3, true},  // running: never forgotten, whatever its age
  };
  using R = ForgetReason;
  // Three kept: 9, 7 and 5; 4 and 2 are past them, 1 is too old anyway.
  EXPECT_EQ(jobsToForget(jobs, {3, 24h}), (std::vector<ForgottenJob>{{4, R::Count}, {2, R::Count}, {1, R::Age}}));
  // Room for all: only the one past its lifetime.
  EXPECT_EQ(jobsToForget(jobs, {100, 24h}), (std::vector<ForgottenJob>{{1, R::Age}}));
  EXPECT_TRUE(jobsToForget({}, {100, 24h}).empty());
}

// The budget: the running jobs' files come off it first; then the
// finished jobs that ended last are kept while they fit, and every one
// that ended before the first that does not is forgotten.
TEST(JobsToForget, OldestGoFirstUntilTheRestFitTheBudget) {
  using R = ForgetReason;
  struct Case {
    const char* name;
    std::vector<HeldJob> jobs;
    std::uint64_t budget;
    std::vector<ForgottenJob> forgotten;
  };
  const std::vector<HeldJob> three = {{1, false, 3h, 400}, {2, false, 2h, 300}, {3, false, 1h, 200}};
  auto plus = [](std::vector<HeldJob> jobs, HeldJob more) {
    jobs.push_back(more);
    return jobs;
  };
  for (const Case& c : {
           Case{"AllFit", three, 1000, {}},
           Case{"ExactlyAtTheBudget", three, 900, {}},
           Case{"OneByteOverDropsTheOldest", three, 899, {{1, R::Bytes}}},
           Case{"NewestAloneFits", three, 200, {{2, R::Bytes}, {1, R::Bytes}}},
           Case{"NoneFits", three, 199, {{3, R::Bytes}, {2, R::Bytes}, {1, R::Bytes}}},
           // Running jobs hold part of the budget and are never forgotten.
           Case{"RunningTakeTheirShareFirst", plus(three, {4, true, {}, 400}), 900, {{1, R::Bytes}}},
           Case{"RunningExactlyLeaveTheNewest", plus(three, {4, true, {}, 700}), 900, {{2, R::Bytes}, {1, R::Bytes}}},
           Case{"RunningOverTheBudgetLeaveNoRoom", plus(three, {4, true, {}, 5000}), 900,
                {{3, R::Bytes}, {2, R::Bytes}, {1, R::Bytes}}},
           Case{"OnlyRunningOverTheBudget", {{4, true, {}, 5000}, {5, true, {}, 1}}, 900, {}},
           // A small old job after a large one that did not fit goes too:
           // the oldest go first, none is kept behind a newer one forgotten.
           Case{"NoneKeptBehindOneForgotten", {{1, false, 3h, 10}, {2, false, 2h, 500}, {3, false, 1h, 200}}, 300,
                {{2, R::Bytes}, {1, R::Bytes}}},
           // Newest by end, not by number: job 1 ran long and ended last.
           Case{"NewestIsTheLastToEnd", {{1, false, 1min, 300}, {2, false, 2h, 300}, {3, false, 1h, 300}}, 600,
                {{2, R::Bytes}}},
           // Same end: the higher number counts as newer.
           Case{"TiesGoByNumber", {{4, false, 1h, 300}, {5, false, 1h, 300}}, 300, {{4, R::Bytes}}},
           // Empty jobs cost nothing, even with no room.
           Case{"EmptyOutputAlwaysFits", {{1, false, 2h, 0}, {2, false, 1h, 0}, {3, true, {}, 900}}, 900, {}},
           // Age is said as such even where the bytes would not fit either.
           Case{"AgeBeforeBytes", {{1, false, 30h, 500}, {2, false, 1h, 100}}, 100, {{1, R::Age}}},
       }) {
    KeepBounds bounds;
    bounds.bytes = c.budget;
    EXPECT_EQ(jobsToForget(c.jobs, bounds), c.forgotten) << c.name;
  }
}

TEST(Mebibytes, WholeOrOneDecimal) {
  EXPECT_EQ(mebibytes(1ull << 30), "1024 MiB");
  EXPECT_EQ(mebibytes(1ull << 20), "1 MiB");
  EXPECT_EQ(mebibytes(3ull << 19), "1.5 MiB");
}

// What removing a job's folder may touch: the server's own files in a real
// folder that holds the marker, and nothing a link points to.
class RemoveJobFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisklet-jobs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base = tmpl;
    jobs = base / "jobs";
    outside = base / "outside";
    fs::create_directories(jobs);
    fs::create_directories(outside);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  static void write(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }
  // A folder as the server makes one.
  void makeJob(const fs::path& dir) {
    fs::create_directories(dir);
    for (const char* f : {".brisklet-job", "output", "stdout", "stderr"}) write(dir / f);
  }
  static std::optional<FolderIdentity> identityOf(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
    return FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  fs::path base, jobs, outside;
};

TEST_F(RemoveJobFolder, RemovesTheServersFolder) {
  makeJob(jobs / "1");
  EXPECT_TRUE(removeJobFolder(jobs, "1", identityOf(jobs / "1")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(jobs / "1")));
  makeJob(jobs / "2");  // a folder an earlier run left: no identity to check
  EXPECT_TRUE(removeJobFolder(jobs, "2", std::nullopt));
  EXPECT_FALSE(fs::exists(fs::symlink_status(jobs / "2")));
}

TEST_F(RemoveJobFolder, LeavesWhatIsNotTheServers) {
  // A user's folder without the marker.
  fs::create_directories(jobs / "3");
  write(jobs / "3" / "output", "mine");
  EXPECT_FALSE(removeJobFolder(jobs, "3", std::nullopt));
  EXPECT_TRUE(fs::exists(jobs / "3" / "output"));

  // A link in place of a job folder, to a folder that looks like one.
  makeJob(outside / "job");
  fs::create_directory_symlink(outside / "job", jobs / "4");
  EXPECT_FALSE(removeJobFolder(jobs, "4", std::nullopt));
  EXPECT_TRUE(fs::exists(outside / "job" / "output"));
  EXPECT_TRUE(fs::is_symlink(jobs / "4"));

  // The marker as a link to a file elsewhere.
  fs::create_directories(jobs / "5");
  write(outside / "marker");
  fs::create_symlink(outside / "marker", jobs / "5" / ".brisklet-job");
  write(jobs / "5" / "output");
  EXPECT_FALSE(removeJobFolder(jobs, "5", std::nullopt));
  EXPECT_TRUE(fs::exists(jobs / "5" / "output"));
  EXPECT_TRUE(fs::exists(outside / "marker"));

  // Another folder moved into the place of the one made for the job.
  makeJob(jobs / "6");
  const auto made = identityOf(jobs / "6");
  fs::rename(jobs / "6", outside / "moved");
  makeJob(jobs / "6");
  write(jobs / "6" / "notes.txt", "mine");
  EXPECT_FALSE(removeJobFolder(jobs, "6", made));
  EXPECT_TRUE(fs::exists(jobs / "6" / "output"));
  EXPECT_TRUE(fs::exists(jobs / "6" / "notes.txt"));
}

TEST_F(RemoveJobFolder, TakesLinksAwayNeverWhatTheyPointTo) {
  makeJob(jobs / "7");
  write(outside / "precious", "keep me");
  fs::create_directories(outside / "tree");
  write(outside / "tree" / "file");
  fs::remove(jobs / "7" / "output");
  fs::create_symlink(outside / "precious", jobs / "7" / "output");
  fs::remove(jobs / "7" / "stdout");
  fs::create_directory_symlink(outside / "tree", jobs / "7" / "stdout");
  EXPECT_TRUE(removeJobFolder(jobs, "7", identityOf(jobs / "7")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(jobs / "7")));
  EXPECT_EQ(fs::file_size(outside / "precious"), 7u);
  EXPECT_TRUE(fs::exists(outside / "tree" / "file"));
}

TEST_F(RemoveJobFolder, KeepsTheFolderWithAUsersFileInIt) {
  makeJob(jobs / "8");
  fs::create_directories(jobs / "8" / "project");
  write(jobs / "8" / "project" / "main.c", "int main;");
  EXPECT_FALSE(removeJobFolder(jobs, "8", identityOf(jobs / "8")));
  // The server's files are gone, the user's are not.
  EXPECT_FALSE(fs::exists(jobs / "8" / "output"));
  EXPECT_FALSE(fs::exists(jobs / "8" / ".brisklet-job"));
  EXPECT_TRUE(fs::exists(jobs / "8" / "project" / "main.c"));
}

TEST_F(RemoveJobFolder, AJobsFolderThatIsALinkIsNotFollowed) {
  makeJob(outside / "9");
  fs::remove(jobs);
  fs::create_directory_symlink(outside, jobs);
  EXPECT_FALSE(removeJobFolder(jobs, "9", std::nullopt));
  EXPECT_TRUE(fs::exists(outside / "9" / "output"));
}

}  // namespace
}  // namespace brisk::runs
