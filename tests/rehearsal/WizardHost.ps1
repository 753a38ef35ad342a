# Runs the shipped wizard's Main on Linux with only the Windows platform seams replaced:
# the Windows Forms stand-in of the pwsh suites (the user's clicks played by a modal
# hook), elevation, the optional features, CIM, the services, file access rules and
# the desktop folder. Everything else (the reservation request, the download and its
# checksum, every wsl.exe call, the log, the desktop files) is the wizard's own code.
# Started by the pwsh hand-over in place of install.ps1, with its arguments.
#
# Environment:
#   REHEARSAL_BASE        the folder typed into the location dialog
#   REHEARSAL_DESKTOP     the desktop folder
#   REHEARSAL_RECORD      a folder receiving completion.json (link and passphrase shown
#                         by the completion dialog) and boxes.json (message boxes)
#   REHEARSAL_REGISTRY    a JSON file standing for the user's registry values that the
#                         wizard writes (the Run key), shared with UninstallHost.ps1
#   REHEARSAL_RESERVATION_URL, REHEARSAL_ROOTFS_URL, REHEARSAL_CHECKSUMS_URL
#   TOLVIK_PWSH_CACHE     where the compiled Forms stand-in is cached
param(
    [Parameter(Mandatory = $true)][string]$Script,
    [Parameter(Mandatory = $true)][string]$SetupScript,
    [Parameter(Mandatory = $true)][string]$Payload,
    [Parameter(Mandatory = $true)][string]$StatusUi,
    [string]$Uninstaller = ''
)
$ErrorActionPreference = 'Stop'

. (Join-Path $PSScriptRoot '../pwsh/support/Forms.ps1')
Import-FormsStandIn

. $Script -SetupScript $SetupScript -Payload $Payload -StatusUi $StatusUi -Uninstaller $Uninstaller
$WizardPath = $Script

# The addresses a deployed wizard reaches on the internet, here on loopback.
$ReservationServiceUrl = $env:REHEARSAL_RESERVATION_URL
$RootfsUrl = $env:REHEARSAL_ROOTFS_URL
$RootfsChecksumsUrl = $env:REHEARSAL_CHECKSUMS_URL

# ---- Windows platform seams ----------------------------------------------------------
function Initialize-WindowsForms { [System.Windows.Forms.Application]::EnableVisualStyles() }
# Started elevated, as the elevated copy the wizard relaunches itself as.
function Test-Administrator { $true }
# The installed-programs entry: recorded beside the completion dialog's texts.
function Set-UninstallEntry {
    param([Parameter(Mandatory = $true)][System.Collections.IDictionary]$Values)
    $Values | ConvertTo-Json | Set-Content -LiteralPath (Join-Path $env:REHEARSAL_RECORD 'uninstall-entry.json') -Encoding UTF8
}
# The user's registry: key and value name to the command, as Windows would keep them.
function Set-LogonEntry {
    param([string]$Key, [string]$Name, [string]$Command)
    $values = [ordered]@{}
    if (Test-Path -LiteralPath $env:REHEARSAL_REGISTRY) {
        (Get-Content -Raw -LiteralPath $env:REHEARSAL_REGISTRY | ConvertFrom-Json).PSObject.Properties | ForEach-Object { $values[$_.Name] = $_.Value }
    }
    $values["$Key\$Name"] = $Command
    [IO.File]::WriteAllText($env:REHEARSAL_REGISTRY, ($values | ConvertTo-Json))
}
function Get-CurrentUserSid { 'S-1-5-21-1004336348-1177238915-682003330-1001' }
function Get-OptionalFeatureState { param([string]$Name) 'Enabled' }
function Enable-OptionalFeature { param([string]$Name) throw "rehearsal: feature $Name is already enabled" }
function Get-BootConfigurationText { "identifier {current}`r`nhypervisorlaunchtype    Auto`r`n" }
function Set-HypervisorLaunchAuto { throw 'rehearsal: the hypervisor is already on' }
function Get-HypervisorPresent { $true }
function Get-ProcessorRecord { [pscustomobject]@{ VirtualizationFirmwareEnabled = $false } }
function Get-ServiceStatus { param([string]$Name) 'Running' }
function Start-ServiceByName { param([string]$Name) }
function New-TolvikFont { param([string]$Family, [single]$Size, [string]$Style = 'Regular') [pscustomobject]@{ Family = $Family; Size = $Size; Style = $Style } }
function Get-ApplicationIcon { 'application-icon' }
function Get-DesktopFolder { $env:REHEARSAL_DESKTOP }
# The system folder: Windows' programs that the wizard starts by their full path, here
# the stand-ins found on PATH (wsl.exe, wslg.exe) and this machine's tar.
$system32 = Join-Path $env:REHEARSAL_RECORD 'System32'
[void][IO.Directory]::CreateDirectory($system32)
foreach ($pair in @(@('wsl.exe', 'wsl.exe'), @('wslg.exe', 'wslg.exe'), @('tar.exe', 'tar'))) {
    $link = Join-Path $system32 $pair[0]
    $found = @(Get-Command -Name $pair[1] -CommandType Application -ErrorAction SilentlyContinue)
    if ($found.Count -gt 0 -and -not (Test-Path -LiteralPath $link)) { [void][IO.File]::CreateSymbolicLink($link, $found[0].Source) }
}
function Get-SystemFolder { $system32 }
function Reset-ModulePath { }
# Access rules: the user's own folders belong to the user; everything else (the install
# base, the folders above it) to Administrators. Restricted files are owner-only files.
function Get-PathAccess {
    param([string]$Path)
    foreach ($folder in @($env:REHEARSAL_DESKTOP, $env:USERPROFILE, [IO.Path]::GetTempPath())) {
        if ($Path.StartsWith($folder.TrimEnd('/'))) {
            return [pscustomobject]@{ Owner = (Get-CurrentUserSid); Rules = @([pscustomobject]@{ Sid = (Get-CurrentUserSid); Rights = 0x1F01FF; Allow = $true }) }
        }
    }
    [pscustomobject]@{ Owner = 'S-1-5-32-544'; Rules = @(
        [pscustomobject]@{ Sid = 'S-1-5-18'; Rights = 0x1F01FF; Allow = $true },
        [pscustomobject]@{ Sid = 'S-1-5-32-545'; Rights = 0x1200A9; Allow = $true }) }
}
function New-TrustedFolder { param([string]$Path) [void][IO.Directory]::CreateDirectory($Path) }
function Set-PrivateFolderAccess { param([string]$Path, [string]$Account, [string]$Rights) [void][IO.Directory]::CreateDirectory($Path) }
function Write-RestrictedFile {
    param([string]$Path, [AllowEmptyCollection()][byte[]]$Bytes, [string[]]$Sids)
    if ([IO.File]::Exists($Path)) { [IO.File]::Delete($Path) }
    $stream = [IO.File]::Open($Path, [IO.FileMode]::CreateNew)
    try { [IO.File]::SetUnixFileMode($Path, [IO.UnixFileMode]'UserRead, UserWrite'); $stream.Write($Bytes, 0, $Bytes.Length) } finally { $stream.Dispose() }
}
function Test-RestrictedFile {
    param([string]$Path, [string[]]$Sids)
    [IO.File]::GetUnixFileMode($Path) -eq [IO.UnixFileMode]'UserRead, UserWrite'
}
function Start-DistroKeeper { Write-Host 'rehearsal: the distro keeper would start here' }

# ---- The user's clicks ---------------------------------------------------------------
$record = $env:REHEARSAL_RECORD
[void][IO.Directory]::CreateDirectory($record)
$env:USERPROFILE = Join-Path $record 'profile'
[void][IO.Directory]::CreateDirectory($env:USERPROFILE)
Set-ModalHandler {
    param($form)
    switch -Wildcard ($form.Text) {
        '*Local de instala*' {
            $box = @($form.Controls | Where-Object { $_.Name -eq 'folder' })[0]
            $box.Text = $env:REHEARSAL_BASE
            (Find-Control $form "Avan$([char]0xE7)ar  $([char]0x203A)" 'Button').PerformClick()
        }
        '*Conclu*' {
            $shown = [ordered]@{
                link       = @($form.Controls | Where-Object { $_.Name -eq 'linkBox' })[0].Text
                passphrase = @($form.Controls | Where-Object { $_.Name -eq 'keyBox' })[0].Text
            }
            [IO.File]::WriteAllText((Join-Path $record 'completion.json'), ($shown | ConvertTo-Json))
            (Find-Control $form 'Concluir' 'Button').PerformClick()
        }
        default { throw "rehearsal: unexpected modal window: $($form.Text)" }
    }
}

$code = 1
try {
    $code = Main
} finally {
    $boxes = @([System.Windows.Forms.MessageBox]::Calls | ForEach-Object { [ordered]@{ caption = $_.Caption; text = $_.Text } })
    [IO.File]::WriteAllText((Join-Path $record 'boxes.json'), (ConvertTo-Json -InputObject $boxes -Depth 3))
}
exit $code
