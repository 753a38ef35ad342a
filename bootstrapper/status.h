// Outcome of a platform call: success, or the system's error text.
#pragma once

#include <string>
#include <utility>

namespace tolvik {

class Status {
 public:
  static Status Ok() { return Status(Kind::kOk, {}); }
  static Status Error(std::string message) { return Status(Kind::kError, std::move(message)); }
  // The name asked for is already taken (folder creation).
  static Status Exists(std::string message) { return Status(Kind::kExists, std::move(message)); }

  bool ok() const { return kind_ == Kind::kOk; }
  bool exists() const { return kind_ == Kind::kExists; }
  const std::string& message() const { return message_; }

 private:
  enum class Kind { kOk, kError, kExists };
  Status(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace tolvik
