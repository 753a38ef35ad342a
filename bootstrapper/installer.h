// The installer's main sequence: unpack the bundle into a fresh temporary
// folder, run the wizard on it and report how the installation ended.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform.h"

namespace tolvik {

// The five files the installer carries, byte for byte.
struct Bundle {
  std::span<const unsigned char> installScript;  // install.ps1, the wizard
  std::span<const unsigned char> setupScript;    // setup-tolvik.sh, provisioning
  std::span<const unsigned char> payload;        // brisklet-payload.tar.gz
  std::span<const unsigned char> statusScript;   // status-ui.ps1, the status window
  std::span<const unsigned char> uninstallScript;  // uninstall.ps1, copied into the install base
};

// Runs the whole sequence and returns the exit code for the process: 0 when
// the wizard ended with 0, 3010 or 1602 (closed by the user), 1 on every failure. On failure the
// temporary folder is left for diagnosis.
int runInstaller(Platform& platform, const Bundle& bundle);

// The access rules, in SDDL, of a folder that only the account with this SID
// may open: rules of its own (nothing inherited from the temporary folder),
// full control for that account alone, passed on to everything inside.
std::string ownerOnlyFolderRules(std::string_view sid);

// Joins a Windows folder path and a file name.
std::string joinPath(std::string_view folder, std::string_view name);

}  // namespace tolvik
