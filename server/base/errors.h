#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace brisk {

// A failed system call, worded so that it names the error, the operation
// and the path: "ENOENT: no such file or directory, open '/srv/x'".
std::string systemErrorText(int err, std::string_view op, std::string_view path);

class SystemError : public std::runtime_error {
 public:
  SystemError(int err, std::string_view op, std::string_view path)
      : std::runtime_error(systemErrorText(err, op, path)), err_(err) {}
  int code() const { return err_; }

 private:
  int err_;
};

}  // namespace brisk
