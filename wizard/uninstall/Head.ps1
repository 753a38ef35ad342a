# Tolvik uninstaller.
#
# Windows PowerShell 5.1 script. The wizard copies it into the install base and names
# that copy in Windows' list of installed programs. It runs elevated, saves the files of
# /srv/sandbox into the user's Documents folder when asked, gives the public endpoint
# back to the reservation service, unregisters the distro and removes what the wizard
# left: the desktop launchers and the guide, the instanceIdleTimeout line of .wslconfig,
# the install base and the installed-programs entry. Exit codes: 0 done, cancelled or
# nothing to remove; 1 failed.
#
# Dot-sourcing the script defines its settings and functions and runs nothing, which
# is how the tests load it; the main sequence runs only when the script is started.
#
# The file is UTF-8 with a byte-order mark so that Windows PowerShell reads the
# Portuguese texts as UTF-8.

param(
    # The account (SID) of the unelevated instance that asked for elevation; empty when
    # the uninstaller was started elevated.
    [string]$StartedBy = ''
)

$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 2.0

# ---------------------------------------------------------------------------
# Settings (the version and the reservation service are the wizard's; a test holds them equal)
# ---------------------------------------------------------------------------

$ProductVersion = '0.3.8'
$ProductName = 'Tolvik'
$Distro = 'Tolvik'
$ReservationServiceUrl = 'https://endpoints.tolvik.app/v1/reservations'
$ReservationCredential = [Environment]::GetEnvironmentVariable('TOLVIK_RESERVATION_CREDENTIAL')
$ReservationTimeoutMs = 30000
$UserAgent = "Tolvik-Uninstaller/$ProductVersion"

$SandboxRoot = '/srv/sandbox'
# Saving it: tar's records are 10 KiB (20 blocks of 512 bytes); it reports every 100,
# about 1 MiB; the window is refreshed at least every quarter of a second.
$TarRecordBytes = 10240
$TarCheckpointRecords = 100
$SaveBufferBytes = 1MB
$SaveRefreshMs = 250
$InstallationKeyFileName = 'installation-key.txt'
$UninstallerFileName = 'uninstall.ps1'
$UninstallRegistryKey = 'HKLM:\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tolvik'
# The wizard's start of the distro at the user's logon: a value of that account's Run key.
$LogonRunKey = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run'
$LogonEntryName = 'Tolvik'
$DesktopArtefactNames = @('Tolvik.cmd', 'Tolvik Passphrase.cmd', 'Tutorial Tolvik ChatGPT.html')
# What the wizard puts into the install base; anything else found there stays.
$InstallBaseFiles = @('ubuntu-24.04-wsl-rootfs.tar.gz', 'ubuntu-24.04-wsl-rootfs.tar.gz.part', 'Tolvik-Status.ps1',
    $InstallationKeyFileName, 'endpoint.json', $UninstallerFileName)
$InstallBaseFolders = @('logs', 'distro', 'distro-*')
# Only these may change the folder of a script that runs elevated.
$TrustedSids = @('S-1-5-32-544', 'S-1-5-18')   # Administrators, SYSTEM

$UninstallerPath = $PSCommandPath

# Why the elevated uninstaller stops when the prompt was answered with another account.
$OtherAccountRefusal = 'O desinstalador foi autorizado com a conta de outro usuário. Entre no Windows com a conta de ' +
    'administrador que instalou o Tolvik e execute o desinstalador novamente.'

# What the steps share: the log file's path, and the save's progress window while it is open.
$UninstallState = @{ LogPath = $null; LogStream = $null; Progress = $null }
