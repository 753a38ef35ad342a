// One line on standard error for each request the front refuses while
// reading or parsing it, within a budget: strangers can send malformed
// requests as fast as they like, and their lines must not wash everything
// else out of the journal. Past the budget, lines are counted and the count
// is written with the next line that fits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace brisk::http {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLinesPerWindow = 20;
  static constexpr std::chrono::seconds kWindow{60};

  explicit RefusalLog(std::function<void(const std::string&)> write = {});

  // `status`: the answer given; `why`: the reason, quoted as one escaped line.
  void refused(unsigned status, std::string_view why, Clock::time_point now = Clock::now());

  std::size_t written() const { return written_; }

 private:
  std::function<void(const std::string&)> write_;
  Clock::time_point windowStart_{};
  std::size_t inWindow_ = 0;
  std::size_t untold_ = 0;
  std::size_t written_ = 0;
};

}  // namespace brisk::http
