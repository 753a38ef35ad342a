// Bounded logging of what anonymous requests cause: of each kind of event,
// the first lines of an interval are written as they come, the rest are
// counted, and one line at the interval's end says how many more there
// were. A flood of any size so writes a bounded number of lines a minute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brisk {

class LogBurst {
 public:
  using Sink = std::function<void(const std::string&)>;
  static constexpr std::size_t kProcessBurst = static_cast<std::size_t>(-1);

  // `prefix` starts every line ("[oauth] "); `what` names the events in the
  // summary, in the plural ("registrations"). An interval starts with the
  // first event after a quiet time and lasts `intervalMs`; its first `burst`
  // events are written (kProcessBurst: the process-wide number,
  // setProcessBurst; 0: none, every event is only counted), the rest summed
  // up once it ends. Lines go to `sink` (standard output by default).
  LogBurst(std::string prefix, std::string what, std::size_t burst, std::int64_t intervalMs, Sink sink = {});
  ~LogBurst();
  LogBurst(const LogBurst&) = delete;
  LogBurst& operator=(const LogBurst&) = delete;

  // One event at `now` (milliseconds): true when its own line is to be
  // written (build it only then); a summary that fell due is written first.
  bool admit(std::int64_t now);
  // admit(), then the line (prefix added) when admitted.
  void write(std::int64_t now, std::string_view line);
  // Writes a line (prefix added) that admit() let through.
  void print(std::string_view line) { emit(prefix_ + std::string(line)); }
  // Writes a summary that has fallen due; called by a timer, so that a
  // flood that stops is summed up without waiting for the next event.
  void flush(std::int64_t now);

  // The number of lines written one by one per interval where a LogBurst
  // was made with kProcessBurst (the MCP_LOG_BURST setting).
  static void setProcessBurst(std::size_t lines);
  static std::size_t processBurst();

 private:
  void emit(const std::string& line);

  std::string prefix_, what_;
  std::size_t burst_;
  std::int64_t interval_;
  Sink sink_;
  bool open_ = false;  // an interval is under way
  std::int64_t start_ = 0;
  std::size_t written_ = 0;  // events of the interval written one by one
  std::size_t held_ = 0;     // events of the interval only counted
};

// Milliseconds of the steady clock.
std::int64_t steadyMs();

// Flushes every LogBurst alive in the process (they register themselves).
// Call from the event loop's thread, as every LogBurst is used.
void flushLogBursts(std::int64_t now);

}  // namespace brisk
