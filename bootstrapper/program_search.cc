#include "program_search.h"

#include <cctype>
#include <vector>

#include "installer.h"

namespace tolvik {
namespace {

constexpr const char* kProgram = "powershell.exe";

bool isSlash(char c) { return c == '\\' || c == '/'; }

// PATH entries split at ';', with quotes removed: a quoted entry may itself
// contain ';'.
std::vector<std::string> splitPath(const std::string& value) {
  std::vector<std::string> entries;
  std::string entry;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.push_back(std::move(entry));
      entry.clear();
    } else {
      entry += c;
    }
  }
  entries.push_back(std::move(entry));
  return entries;
}

}  // namespace

bool isAbsoluteWindowsPath(const std::string& path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      isSlash(path[2]))
    return true;
  return path.size() >= 3 && isSlash(path[0]) && isSlash(path[1]) && !isSlash(path[2]);
}

std::optional<std::string> findPowerShell(const ProgramSearch& search) {
  if (!search.systemDirectory.empty()) {
    std::string system =
        joinPath(joinPath(joinPath(search.systemDirectory, "WindowsPowerShell"), "v1.0"), kProgram);
    if (search.isFile(system)) return system;
  }
  for (const std::string& folder : splitPath(search.pathVariable)) {
    if (!isAbsoluteWindowsPath(folder) || search.isUnsafeFolder(folder)) continue;
    std::string candidate = joinPath(folder, kProgram);
    if (search.isFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tolvik
