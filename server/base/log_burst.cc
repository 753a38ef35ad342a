#include "base/log_burst.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <vector>

namespace brisk {

namespace {

std::vector<LogBurst*>& live() {
  static std::vector<LogBurst*> all;
  return all;
}

std::size_t& burstSetting() {
  static std::size_t lines = 5;
  return lines;
}

}  // namespace

std::int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void LogBurst::setProcessBurst(std::size_t lines) { burstSetting() = lines; }
std::size_t LogBurst::processBurst() { return burstSetting(); }

LogBurst::LogBurst(std::string prefix, std::string what, std::size_t burst, std::int64_t intervalMs, Sink sink)
    : prefix_(std::move(prefix)), what_(std::move(what)), burst_(burst), interval_(intervalMs), sink_(std::move(sink)) {
  live().push_back(this);
}

LogBurst::~LogBurst() { std::erase(live(), this); }

void LogBurst::emit(const std::string& line) {
  if (sink_) sink_(line);
  else std::cout << line << std::endl;
}

void LogBurst::flush(std::int64_t now) {
  if (!open_ || now < start_ + interval_) return;
  if (held_ > 0)
    emit(prefix_ + std::to_string(held_) + (written_ ? " more " : " ") + what_ + " in the last " +
         std::to_string(interval_ / 1000) + (written_ ? " s, not logged one by one" : " s"));
  open_ = false;
}

bool LogBurst::admit(std::int64_t now) {
  flush(now);
  if (!open_) {
    open_ = true;
    start_ = now;
    written_ = held_ = 0;
  }
  if (written_ < (burst_ == kProcessBurst ? burstSetting() : burst_)) {
    ++written_;
    return true;
  }
  ++held_;
  return false;
}

void LogBurst::write(std::int64_t now, std::string_view line) {
  if (admit(now)) emit(prefix_ + std::string(line));
}

void flushLogBursts(std::int64_t now) {
  for (LogBurst* b : live()) b->flush(now);
}

}  // namespace brisk
