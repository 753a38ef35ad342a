// A platform for the unit tests: a pretend Windows machine in memory that
// records what the installer did to it.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform.h"

namespace tolvik {

struct FakePlatform : Platform {
  // ---- The machine as the test sets it up.
  std::string tempRoot = "C:\\Users\\Ana Lúcia\\AppData\\Local\\Temp\\";
  Status tempRootStatus = Status::Ok();
  std::deque<std::uint64_t> randoms = {4242, 777, 31337};
  Status randomStatus = Status::Ok();
  std::set<std::string> existing;          // paths already taken
  Status createFolderStatus = Status::Ok();  // for any path not in `existing`
  std::map<std::string, std::string> writeErrors;  // file name -> error text
  std::string standardInput;               // what the user types; "" is end of input
  ProcessOutcome wizard;                   // how the wizard ends

  // ---- What the installer did.
  std::string console;                   // everything written, in order
  std::vector<std::string> events;       // calls that change or wait on things
  std::map<std::string, std::string> files;  // path -> contents
  std::set<std::string> folders;
  std::vector<std::string> wizardArgs;
  std::string consoleAtWizardStart;      // what was shown before the wizard ran

  void write(std::string_view text) override { console += text; }

  void readLine() override {
    events.push_back("readLine");
    std::size_t end = standardInput.find('\n');
    standardInput.erase(0, end == std::string::npos ? std::string::npos : end + 1);
  }

  Status temporaryFolder(std::string* path) override {
    if (tempRootStatus.ok()) *path = tempRoot;
    return tempRootStatus;
  }

  Status secureRandom(std::uint64_t* number) override {
    if (!randomStatus.ok()) return randomStatus;
    if (randoms.empty()) return Status::Error("fake: out of random numbers");
    *number = randoms.front();
    randoms.pop_front();
    return Status::Ok();
  }

  Status createFolder(const std::string& path) override {
    events.push_back("createFolder " + path);
    if (existing.count(path)) return Status::Exists("Não é possível criar um arquivo já existente.");
    if (!createFolderStatus.ok()) return createFolderStatus;
    existing.insert(path);
    folders.insert(path);
    return Status::Ok();
  }

  Status writeFile(const std::string& path, std::span<const unsigned char> bytes) override {
    events.push_back("writeFile " + path);
    std::string name = path.substr(path.find_last_of('\\') + 1);
    if (auto error = writeErrors.find(name); error != writeErrors.end())
      return Status::Error(error->second);
    files[path] = std::string(bytes.begin(), bytes.end());
    return Status::Ok();
  }

  void removeTree(const std::string& path) override {
    events.push_back("removeTree " + path);
    folders.erase(path);
    for (auto it = files.begin(); it != files.end();)
      it = it->first.starts_with(path + "\\") ? files.erase(it) : std::next(it);
  }

  ProcessOutcome runPowerShell(const std::vector<std::string>& args) override {
    events.push_back("runPowerShell");
    wizardArgs = args;
    consoleAtWizardStart = console;
    return wizard;
  }
};

}  // namespace tolvik
