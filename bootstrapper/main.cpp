// Tolvik-Installer.exe: the one program the user starts. It carries the
// installer wizard, the provisioning script, the server payload and the
// status window, and runs the wizard on them. Arguments are ignored.
#include "bundle.h"
#include "installer.h"
#include "windows_platform.h"

int wmain(int, wchar_t**) {
  tolvik::restrictDllSearch();
  tolvik::WindowsPlatform platform;
  return tolvik::runInstaller(platform, tolvik::embeddedBundle());
}
