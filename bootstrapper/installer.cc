#include "installer.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvik {
namespace {

constexpr std::string_view kFolderPrefix = "Tolvik-Installer-";
// Each attempt draws a fresh 64-bit name; only a folder planted under every
// name we draw could exhaust these.
constexpr int kFolderAttempts = 100;
constexpr std::int64_t kRestartNeeded = 3010;
// The wizard's code when the user closed it before anything was done.
constexpr std::int64_t kCancelled = 1602;

void printLine(Platform& platform, std::string_view text) {
  std::string line(text);
  line += '\n';
  platform.write(line);
}

// Reports a failure and waits for Enter so the window stays readable. The
// caller ends the process with the result at once: nothing is cleaned up, so
// the temporary folder remains for diagnosis.
int fail(Platform& platform, std::string_view message) {
  printLine(platform, "");
  printLine(platform, message);
  printLine(platform, "Esta janela permanecerá aberta para diagnóstico.");
  platform.write("Pressione Enter para fechar...");
  platform.readLine();
  return 1;
}

// A new folder named with a random number in the user's temporary folder.
// A name that is already taken is never reused; another one is drawn.
Status createTemporaryFolder(Platform& platform, std::string* folder) {
  std::string root;
  Status status = platform.temporaryFolder(&root);
  if (!status.ok()) return status;
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    std::uint64_t number = 0;
    status = platform.secureRandom(&number);
    if (!status.ok()) return status;
    std::string path = joinPath(root, std::string(kFolderPrefix) + std::to_string(number));
    status = platform.createFolder(path);
    if (status.ok()) {
      *folder = std::move(path);
      return status;
    }
    if (!status.exists()) return status;
  }
  return status;
}

}  // namespace

std::string ownerOnlyFolderRules(std::string_view sid) {
  return "D:P(A;OICI;FA;;;" + std::string(sid) + ")";
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += name;
  return path;
}

int runInstaller(Platform& platform, const Bundle& bundle) {
  printLine(platform, "Tolvik Installer " TOLVIK_VERSION);
  printLine(platform, "Preparando o assistente de instalação...");

  std::string folder;
  if (Status status = createTemporaryFolder(platform, &folder); !status.ok())
    return fail(platform, "Falha ao criar a pasta temporária: " + status.message());
  // From here a normal return removes the folder; fail() leaves it.

  struct File {
    std::string_view name;
    std::span<const unsigned char> bytes;
    std::string path;
  };
  std::array<File, 5> files{{
      {"install.ps1", bundle.installScript, {}},
      {"setup-tolvik.sh", bundle.setupScript, {}},
      {"brisklet-payload.tar.gz", bundle.payload, {}},
      {"status-ui.ps1", bundle.statusScript, {}},
      {"uninstall.ps1", bundle.uninstallScript, {}},
  }};
  for (File& file : files) file.path = joinPath(folder, file.name);

  for (const File& file : files) {
    if (Status status = platform.writeFile(file.path, file.bytes); !status.ok())
      return fail(platform, "Falha ao preparar " + std::string(file.name) + ": " + status.message());
  }

  printLine(platform, "Abrindo o assistente gráfico. Confirme a solicitação de administrador.");
  const std::vector<std::string> args = {
      "-NoLogo", "-NoProfile", "-STA", "-ExecutionPolicy", "Bypass",
      "-File", files[0].path,
      "-SetupScript", files[1].path,
      "-Payload", files[2].path,
      "-StatusUi", files[3].path,
      "-Uninstaller", files[4].path,
  };
  ProcessOutcome wizard = platform.runPowerShell(args);

  if (!wizard.start.ok())
    return fail(platform, "A instalação terminou com erro: " + wizard.start.message());
  if (wizard.exitCode == kRestartNeeded) {
    printLine(platform,
              "Os componentes do WSL2 foram preparados. Reinicie o Windows e execute este "
              "instalador novamente.");
    platform.removeTree(folder);
    return 0;
  }
  if (wizard.exitCode == kCancelled) {
    printLine(platform, "Instalação cancelada.");
    platform.removeTree(folder);
    return 0;
  }
  if (wizard.exitCode != 0)
    return fail(platform,
                "A instalação terminou com erro: exit status " + std::to_string(wizard.exitCode));

  printLine(platform, "Instalação concluída.");
  platform.removeTree(folder);
  return 0;
}

}  // namespace tolvik
