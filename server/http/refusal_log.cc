#include "http/refusal_log.h"

#include <iostream>

#include "base/log_text.h"

namespace brisk::http {

RefusalLog::RefusalLog(std::function<void(const std::string&)> write) : write_(std::move(write)) {
  if (!write_) write_ = [](const std::string& line) { std::cerr << line << std::endl; };
}

void RefusalLog::refused(unsigned status, std::string_view why, Clock::time_point now) {
  if (inWindow_ == 0 || now - windowStart_ >= kWindow) {
    windowStart_ = now;
    inWindow_ = 0;
  }
  if (inWindow_ >= kLinesPerWindow) {
    ++untold_;
    return;
  }
  ++inWindow_;
  std::string line = "Request refused with " + std::to_string(status) + ": " + text::forLog(std::string(why), 200);
  if (untold_ > 0) {
    line += " (" + std::to_string(untold_) + " more refused since the last line)";
    untold_ = 0;
  }
  ++written_;
  write_(line);
}

}  // namespace brisk::http
