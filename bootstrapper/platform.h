// What the installer needs from the machine: console, folders and files,
// and one child process. WindowsPlatform is the real one; the unit tests use
// a fake that records every call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace tolvik {

struct ProcessOutcome {
  // Not ok when the program could not be started; the message says why.
  Status start = Status::Ok();
  // The program's exit code, or -1 when no exit status is available.
  std::int64_t exitCode = -1;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Writes UTF-8 text to standard output; "\n" ends a line.
  virtual void write(std::string_view text) = 0;
  // Waits for one line on standard input. End of input or a read error
  // also ends the wait.
  virtual void readLine() = 0;

  // The user's temporary folder as a full path.
  virtual Status temporaryFolder(std::string* path) = 0;
  // A number from a cryptographically secure source.
  virtual Status secureRandom(std::uint64_t* number) = 0;
  // Creates one folder that only the account running the installer may
  // open; what is written in it takes on that rule. Status::Exists when
  // something of that name is already there: an existing folder is never
  // taken over.
  virtual Status createFolder(const std::string& path) = 0;
  // Creates or truncates a file readable and writable by its owner only.
  virtual Status writeFile(const std::string& path, std::span<const unsigned char> bytes) = 0;
  // Removes a folder and everything in it, as far as it can.
  virtual void removeTree(const std::string& path) = 0;

  // Starts Windows PowerShell with these arguments, sharing our console and
  // standard streams, and waits for it to end.
  virtual ProcessOutcome runPowerShell(const std::vector<std::string>& args) = 0;
};

}  // namespace tolvik
