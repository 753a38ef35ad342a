# Tolvik installer wizard.
#
# Windows PowerShell 5.1 script, started by Tolvik-Installer.exe with the paths of the
# other bundle files. It runs elevated, makes sure WSL2 can run, brings up the distro
# `Tolvik` and provisions it. Exit codes: 0 done, 1 failed, 3010 restart needed.
#
# Dot-sourcing the script defines its settings and functions and runs nothing, which
# is how the tests load it; the main sequence runs only when the script is started.
#
# The file is UTF-8 with a byte-order mark so that Windows PowerShell reads the
# Portuguese texts as UTF-8.

param(
    [Parameter(Mandatory = $true)][string]$SetupScript,
    [Parameter(Mandatory = $true)][string]$Payload,
    [Parameter(Mandatory = $true)][string]$StatusUi,
    # The uninstaller (uninstall.ps1); empty means the one beside this script.
    [string]$Uninstaller = '',
    # The account (SID) of the unelevated instance that asked for elevation; empty when
    # the wizard was started elevated.
    [string]$StartedBy = ''
)

$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 2.0

# ---------------------------------------------------------------------------
# Settings
# ---------------------------------------------------------------------------

# Product version; must equal TOLVIK_VERSION in CMakeLists.txt (a test holds them equal).
$ProductVersion = '0.3.8'
$Distro = 'Tolvik'
$RootfsUrl = 'https://cloud-images.ubuntu.com/wsl/releases/24.04/current/ubuntu-noble-wsl-amd64-24.04lts.rootfs.tar.gz'
# The SHA-256 list that Ubuntu publishes beside the image.
$RootfsChecksumsUrl = 'https://cloud-images.ubuntu.com/wsl/releases/24.04/current/SHA256SUMS'
$ChatGptUrl = 'https://chatgpt.com/plugins'
# Endpoint-reservation service: gives this installation its public URL and tunnel token
# (one POST, see docs/endpoint-reservation.md). The credential is optional and has no
# built-in value: it comes from the machine's environment when the service wants one.
$ReservationServiceUrl = 'https://endpoints.tolvik.app/v1/reservations'
$ReservationCredential = [Environment]::GetEnvironmentVariable('TOLVIK_RESERVATION_CREDENTIAL')
$ReservationTimeoutMs = 30000
$ReservationMaxBytes = 1MB

$ProductName = 'Tolvik'

$UserAgent = "Tolvik-Installer/$ProductVersion"
$StagingDir = '/tmp/tolvik-installer'
$RootfsFileName = 'ubuntu-24.04-wsl-rootfs.tar.gz'
$MinimumRootfsBytes = 100MB
$DownloadAttempts = 3
$DownloadRetryPauseSeconds = 3
$DownloadBufferBytes = 1MB
$ResponseTimeoutMs = 60000   # to obtain the response
$ReadTimeoutMs = 60000       # for each read of the body
$StatusTries = 45
$StatusWaitSeconds = 2
# Only these two accounts may open the endpoint file on Windows.
$EndpointFileSids = @('S-1-5-32-544', 'S-1-5-18')   # Administrators, SYSTEM
# This installation's key for the reservation service, kept in the install base under
# the endpoint file's access rules.
$InstallationKeyFileName = 'installation-key.txt'
# Only these may change the install base: the elevated wizard runs what it finds there.
$TrustedSids = @('S-1-5-32-544', 'S-1-5-18')   # Administrators, SYSTEM
$UsersSid = 'S-1-5-32-545'
# Owns the root of the system drive; trusted in the folders above the install base.
$TrustedInstallerSid = 'S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464'
# What the wizard makes in the install base; anything else there was not made by Tolvik.
$InstallBaseFileNames = @('ubuntu-24.04-wsl-rootfs.tar.gz', 'ubuntu-24.04-wsl-rootfs.tar.gz.part', 'Tolvik-Status.ps1',
    'installation-key.txt', 'endpoint.json', 'uninstall.ps1')
$InstallBaseFolderPatterns = @('logs', 'distro', 'distro-*')
# The wizard's own files on their way into place (Write-NewFile).
$NewFilePattern = '*.tolvik-new'
# The exit code of a wizard that the user closed before anything was done.
$CancelledExitCode = 1602
$ChecksumsMaxBytes = 1MB
# The uninstaller is copied into the install base and named in Windows' list of
# installed programs.
$UninstallerFileName = 'uninstall.ps1'
$UninstallRegistryKey = 'HKLM:\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tolvik'
$Publisher = 'Tolvik'
# The start of the distro at the user's logon: a value of the installing account's own
# Run key (that account owns the distro), running one program in the distro through
# wslg.exe, which opens no console. systemd then starts both units.
$LogonRunKey = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run'
$LogonEntryName = 'Tolvik'
$LogonBootCommand = @('/bin/true')

$WizardPath = $PSCommandPath

# Why the elevated wizard stops when the prompt was answered with another account.
$OtherAccountRefusal = 'O instalador foi autorizado com a conta de outro usuário, e o Tolvik ficaria no perfil dessa conta. ' +
    'Entre no Windows com uma conta de administrador que vá usar o Tolvik e execute o instalador novamente.'

# What the windows share while the wizard runs: Progress holds the progress window and
# its controls (Form, Bar, Percent, Stage) once it is built. A table rather than
# variables, so that functions change it without reaching into scopes.
$WizardState = @{ Progress = $null }
