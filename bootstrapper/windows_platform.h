// The installer's platform on Windows.
#pragma once

#include "platform.h"

namespace tolvik {

// Lets DLLs load from the system directory only. Call first thing: a DLL
// planted beside a downloaded installer (or in the current directory) must
// never be picked up.
void restrictDllSearch();

class WindowsPlatform : public Platform {
 public:
  WindowsPlatform();

  void write(std::string_view text) override;
  void readLine() override;
  Status temporaryFolder(std::string* path) override;
  Status secureRandom(std::uint64_t* number) override;
  Status createFolder(const std::string& path) override;
  Status writeFile(const std::string& path, std::span<const unsigned char> bytes) override;
  void removeTree(const std::string& path) override;
  ProcessOutcome runPowerShell(const std::vector<std::string>& args) override;

 private:
  void* out_;  // standard output handle
  void* in_;   // standard input handle
};

}  // namespace tolvik
