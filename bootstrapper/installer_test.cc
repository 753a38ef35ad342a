#include "installer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fake_platform.h"

namespace tolvik {
namespace {

// Small stand-ins for the five files, with a byte-order mark, a NUL and
// bytes that are not UTF-8, to show they travel untouched.
const unsigned char kInstall[] = {0xEF, 0xBB, 0xBF, 'w', 'i', 'z', 0x00, 'd'};
const unsigned char kSetup[] = {'#', '!', '/', 'b', 'i', 'n', '\n'};
const unsigned char kPayload[] = {0x1F, 0x8B, 0x08, 0x00, 0xFF, 0xFE};
const unsigned char kStatus[] = {0xEF, 0xBB, 0xBF, 's', 't', 0xC3, 0xA1};
const unsigned char kUninstall[] = {0xEF, 0xBB, 0xBF, 'u', 'n', 0x00, 0xE9};
const Bundle kBundle{kInstall, kSetup, kPayload, kStatus, kUninstall};

const std::string kFolder = "C:\\Users\\Ana Lúcia\\AppData\\Local\\Temp\\Tolvik-Installer-4242";
const std::string kStart =
    "Tolvik Installer " TOLVIK_VERSION "\nPreparando o assistente de instalação...\n";
const std::string kOpening =
    "Abrindo o assistente gráfico. Confirme a solicitação de administrador.\n";
const std::string kDone = "Instalação concluída.\n";
const std::string kCancelled = "Instalação cancelada.\n";
const std::string kRestart =
    "Os componentes do WSL2 foram preparados. Reinicie o Windows e execute este instalador "
    "novamente.\n";

std::string failure(const std::string& message) {
  return "\n" + message +
         "\nEsta janela permanecerá aberta para diagnóstico.\nPressione Enter para fechar...";
}

std::string text(std::span<const unsigned char> bytes) { return {bytes.begin(), bytes.end()}; }

// ---- How a run ends -------------------------------------------------------------

enum class Folder { kNone, kRemoved, kLeft };

struct OutcomeCase {
  const char* name;
  std::function<void(FakePlatform&)> setUp;
  std::string console;
  int exitCode;
  Folder folder;
  bool wizardStarted;
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class InstallerOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(InstallerOutcome, PrintsExitsAndCleansUpAsTheCaseSays) {
  const OutcomeCase& c = GetParam();
  FakePlatform platform;
  c.setUp(platform);

  int exitCode = runInstaller(platform, kBundle);

  EXPECT_EQ(exitCode, c.exitCode);
  EXPECT_EQ(platform.console, c.console);
  bool started = std::count(platform.events.begin(), platform.events.end(), "runPowerShell") == 1;
  EXPECT_EQ(started, c.wizardStarted);

  bool removed = std::count(platform.events.begin(), platform.events.end(), "removeTree " + kFolder);
  switch (c.folder) {
    case Folder::kNone:
      EXPECT_TRUE(platform.folders.empty());
      EXPECT_TRUE(platform.files.empty());
      break;
    case Folder::kRemoved:
      EXPECT_TRUE(removed);
      EXPECT_TRUE(platform.folders.empty());
      EXPECT_TRUE(platform.files.empty());
      break;
    case Folder::kLeft:
      EXPECT_FALSE(removed);
      EXPECT_EQ(platform.folders, std::set<std::string>{kFolder});
      break;
  }
  if (c.exitCode == 1) {
    // The pause is the last thing the installer does: nothing is undone.
    ASSERT_FALSE(platform.events.empty());
    EXPECT_EQ(platform.events.back(), "readLine");
    EXPECT_EQ(std::count(platform.events.begin(), platform.events.end(), "readLine"), 1);
  } else {
    EXPECT_EQ(std::count(platform.events.begin(), platform.events.end(), "readLine"), 0);
  }
}

void exitsWith(FakePlatform& p, std::int64_t code) { p.wizard.exitCode = code; }

INSTANTIATE_TEST_SUITE_P(
    Outcomes, InstallerOutcome,
    testing::Values(
        OutcomeCase{"WizardEndsWith0", [](FakePlatform& p) { exitsWith(p, 0); },
                    kStart + kOpening + kDone, 0, Folder::kRemoved, true},
        OutcomeCase{"WizardEndsWith3010", [](FakePlatform& p) { exitsWith(p, 3010); },
                    kStart + kOpening + kRestart, 0, Folder::kRemoved, true},
        // The user closed the wizard before it did anything: no success is claimed.
        OutcomeCase{"WizardCancelled", [](FakePlatform& p) { exitsWith(p, 1602); },
                    kStart + kOpening + kCancelled, 0, Folder::kRemoved, true},
        OutcomeCase{"WizardEndsWith1", [](FakePlatform& p) { exitsWith(p, 1); },
                    kStart + kOpening + failure("A instalação terminou com erro: exit status 1"),
                    1, Folder::kLeft, true},
        OutcomeCase{"WizardEndsWith42", [](FakePlatform& p) { exitsWith(p, 42); },
                    kStart + kOpening + failure("A instalação terminou com erro: exit status 42"),
                    1, Folder::kLeft, true},
        // A crash code as Windows reports it, an unsigned 32-bit number.
        OutcomeCase{"WizardCrashes", [](FakePlatform& p) { exitsWith(p, 0xC0000005); },
                    kStart + kOpening +
                        failure("A instalação terminou com erro: exit status 3221225477"),
                    1, Folder::kLeft, true},
        OutcomeCase{"NoExitStatus", [](FakePlatform& p) { exitsWith(p, -1); },
                    kStart + kOpening + failure("A instalação terminou com erro: exit status -1"),
                    1, Folder::kLeft, true},
        OutcomeCase{"WizardCannotStart",
                    [](FakePlatform& p) {
                      p.wizard.start = Status::Error("powershell.exe: arquivo não encontrado.");
                    },
                    kStart + kOpening +
                        failure("A instalação terminou com erro: powershell.exe: arquivo não "
                                "encontrado."),
                    1, Folder::kLeft, true},
        OutcomeCase{"FolderCannotBeCreated",
                    [](FakePlatform& p) { p.createFolderStatus = Status::Error("Acesso negado."); },
                    kStart + failure("Falha ao criar a pasta temporária: Acesso negado."), 1,
                    Folder::kNone, false},
        OutcomeCase{"TemporaryFolderUnknown",
                    [](FakePlatform& p) { p.tempRootStatus = Status::Error("variável ausente"); },
                    kStart + failure("Falha ao criar a pasta temporária: variável ausente"), 1,
                    Folder::kNone, false},
        OutcomeCase{"RandomSourceFails",
                    [](FakePlatform& p) { p.randomStatus = Status::Error("sem entropia"); },
                    kStart + failure("Falha ao criar a pasta temporária: sem entropia"), 1,
                    Folder::kNone, false},
        OutcomeCase{"FileCannotBeWritten",
                    [](FakePlatform& p) {
                      p.writeErrors["brisklet-payload.tar.gz"] = "Espaço insuficiente no disco.";
                    },
                    kStart + failure("Falha ao preparar brisklet-payload.tar.gz: Espaço "
                                     "insuficiente no disco."),
                    1, Folder::kLeft, false},
        OutcomeCase{"UninstallerCannotBeWritten",
                    [](FakePlatform& p) { p.writeErrors["uninstall.ps1"] = "Acesso negado."; },
                    kStart + failure("Falha ao preparar uninstall.ps1: Acesso negado."), 1,
                    Folder::kLeft, false},
        OutcomeCase{"StandardInputHasALine",
                    [](FakePlatform& p) {
                      exitsWith(p, 1);
                      p.standardInput = "\n";
                    },
                    kStart + kOpening + failure("A instalação terminou com erro: exit status 1"),
                    1, Folder::kLeft, true}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// ---- The pause ------------------------------------------------------------------

TEST(InstallerPause, ReadsOneLineOnly) {
  FakePlatform platform;
  platform.wizard.exitCode = 1;
  platform.standardInput = "\nnext line\n";
  EXPECT_EQ(runInstaller(platform, kBundle), 1);
  EXPECT_EQ(platform.standardInput, "next line\n");
}

// ---- What the wizard gets -------------------------------------------------------

TEST(InstallerWizard, GetsFifteenArgumentsNamingTheWrittenFiles) {
  FakePlatform platform;
  platform.wizard.exitCode = 1;  // keeps the folder for inspection
  runInstaller(platform, kBundle);

  const std::vector<std::string> expected = {
      "-NoLogo", "-NoProfile", "-STA", "-ExecutionPolicy", "Bypass",
      "-File", kFolder + "\\install.ps1",
      "-SetupScript", kFolder + "\\setup-tolvik.sh",
      "-Payload", kFolder + "\\brisklet-payload.tar.gz",
      "-StatusUi", kFolder + "\\status-ui.ps1",
      "-Uninstaller", kFolder + "\\uninstall.ps1",
  };
  EXPECT_EQ(platform.wizardArgs, expected);
  EXPECT_EQ(platform.files, (std::map<std::string, std::string>{
                                {kFolder + "\\install.ps1", text(kInstall)},
                                {kFolder + "\\setup-tolvik.sh", text(kSetup)},
                                {kFolder + "\\brisklet-payload.tar.gz", text(kPayload)},
                                {kFolder + "\\status-ui.ps1", text(kStatus)},
                                {kFolder + "\\uninstall.ps1", text(kUninstall)},
                            }));
  // The user is told before the wizard (and its elevation prompt) appears.
  EXPECT_EQ(platform.consoleAtWizardStart, kStart + kOpening);
}

TEST(InstallerWizard, FilesWrittenBeforeAFailedWriteStay) {
  FakePlatform platform;
  platform.writeErrors["uninstall.ps1"] = "E/S";
  runInstaller(platform, kBundle);
  EXPECT_EQ(platform.files.size(), 4u);
  EXPECT_EQ(platform.files.count(kFolder + "\\uninstall.ps1"), 0u);
  for (const auto& [path, contents] : platform.files) EXPECT_TRUE(path.starts_with(kFolder + "\\"));
}

// ---- The temporary folder -------------------------------------------------------

TEST(InstallerFolder, IsNamedWithTheRandomNumberInTheUsersTemporaryFolder) {
  FakePlatform platform;
  platform.tempRoot = "D:\\Temp";  // no trailing separator
  runInstaller(platform, kBundle);
  EXPECT_EQ(platform.events.front(), "createFolder D:\\Temp\\Tolvik-Installer-4242");
}

TEST(InstallerFolder, ATakenNameIsNeverReused) {
  FakePlatform platform;
  const std::string taken = platform.tempRoot + "Tolvik-Installer-4242";
  const std::string fresh = platform.tempRoot + "Tolvik-Installer-777";
  platform.existing.insert(taken);
  platform.wizard.exitCode = 1;
  EXPECT_EQ(runInstaller(platform, kBundle), 1);
  EXPECT_EQ(platform.folders, std::set<std::string>{fresh});
  ASSERT_EQ(platform.files.size(), 5u);
  for (const auto& [path, contents] : platform.files) EXPECT_TRUE(path.starts_with(fresh + "\\"));
  EXPECT_EQ(platform.wizardArgs.at(6), fresh + "\\install.ps1");
}

TEST(InstallerFolder, GivesUpWhenEveryNameDrawnIsTaken) {
  FakePlatform platform;
  platform.randoms.clear();
  for (std::uint64_t n = 1; n <= 100; ++n) {
    platform.randoms.push_back(n);
    platform.existing.insert(platform.tempRoot + "Tolvik-Installer-" + std::to_string(n));
  }
  platform.randoms.push_back(101);  // one more would be free, but the attempts are spent
  EXPECT_EQ(runInstaller(platform, kBundle), 1);
  EXPECT_EQ(platform.console,
            kStart + failure("Falha ao criar a pasta temporária: Não é possível criar um arquivo "
                             "já existente."));
  EXPECT_TRUE(platform.files.empty());
}

TEST(OwnerOnlyFolderRules, GiveTheAccountAloneFullControlWithNothingInherited) {
  // D:P protects the list from the temporary folder's rules; OICI passes the one
  // rule on to the files written inside.
  EXPECT_EQ(ownerOnlyFolderRules("S-1-5-21-1-2-3-1001"), "D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)");
}

TEST(JoinPath, AddsOneSeparator) {
  EXPECT_EQ(joinPath("C:\\Temp", "a.ps1"), "C:\\Temp\\a.ps1");
  EXPECT_EQ(joinPath("C:\\Temp\\", "a.ps1"), "C:\\Temp\\a.ps1");
  EXPECT_EQ(joinPath("C:/Temp/", "a.ps1"), "C:/Temp/a.ps1");
}

}  // namespace
}  // namespace tolvik
