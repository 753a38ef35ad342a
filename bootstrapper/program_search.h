// Where the installer finds Windows PowerShell. CreateProcess's own search
// starts in the folder of the running program and in the current directory,
// where a powershell.exe planted beside a downloaded installer would win; so
// the search is ours: the system's own copy first, then the absolute entries
// of PATH, never the installer's folder or the current directory.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tolvik {

struct ProgramSearch {
  std::string systemDirectory;  // e.g. C:\Windows\System32
  std::string pathVariable;     // the value of PATH
  // True when the path names an existing file (not a folder).
  std::function<bool(const std::string& path)> isFile;
  // True for the installer's own folder and the current directory.
  std::function<bool(const std::string& folder)> isUnsafeFolder;
};

// Full path of powershell.exe, or nothing when there is none to trust.
std::optional<std::string> findPowerShell(const ProgramSearch& search);

// True for "C:\..." and "\\server\share\..."; false for "C:foo", "\foo" and
// "foo", which depend on the current drive or directory.
bool isAbsoluteWindowsPath(const std::string& path);

}  // namespace tolvik
