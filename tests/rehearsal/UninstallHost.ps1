# Runs the shipped uninstaller's Start-Uninstaller on Linux with only the Windows platform seams
# replaced, as WizardHost.ps1 does for the wizard: the Windows Forms stand-in with the
# user's clicks ("Remover" with the box to save the files checked, then "Fechar"),
# elevation, the access rules, the registry entry and the user's folders. Every
# wsl.exe call, the saved archive and its check, the release request and the removals
# are the uninstaller's own code.
#
# Environment:
#   REHEARSAL_BASE, REHEARSAL_DESKTOP, REHEARSAL_DOCUMENTS, REHEARSAL_PROFILE
#   REHEARSAL_RECORD      receives done.json (the last window's texts) and boxes.json,
#                         and logon-entry-removed (the distros registered at that moment)
#   REHEARSAL_REGISTRY    the user's registry values that WizardHost.ps1 wrote
#   REHEARSAL_RESERVATION_URL, TOLVIK_RESERVATION_CREDENTIAL
#   TOLVIK_PWSH_CACHE     where the compiled Forms stand-in is cached
param([Parameter(Mandatory = $true)][string]$Script)
$ErrorActionPreference = 'Stop'

. (Join-Path $PSScriptRoot '../pwsh/support/Forms.ps1')
Import-FormsStandIn

. $Script
$ReservationServiceUrl = $env:REHEARSAL_RESERVATION_URL
$record = $env:REHEARSAL_RECORD
[void][IO.Directory]::CreateDirectory($record)
$env:USERPROFILE = $env:REHEARSAL_PROFILE

# ---- Windows platform seams ----------------------------------------------------------
function Initialize-WindowsForms { [System.Windows.Forms.Application]::EnableVisualStyles() }
function Test-Administrator { $true }
function Get-CurrentUserSid { 'S-1-5-21-1004336348-1177238915-682003330-1001' }
function New-TolvikFont { param([string]$Family, [single]$Size, [string]$Style = 'Regular') [pscustomobject]@{ Family = $Family; Size = $Size; Style = $Style } }
function Get-ApplicationIcon { 'application-icon' }
function Get-DesktopFolder { $env:REHEARSAL_DESKTOP }
function Get-DocumentsFolder { $env:REHEARSAL_DOCUMENTS }
function Open-WithDefaultProgram { param([string]$Target) }
# The entry the wizard registered (recorded by WizardHost.ps1) names the base.
function Get-RegisteredInstallBase {
    if (Test-Path -LiteralPath (Join-Path $record 'entry-removed')) { return $null }
    return $env:REHEARSAL_BASE
}
function Remove-UninstallEntry { [IO.File]::WriteAllText((Join-Path $record 'entry-removed'), '') }
# The Run key's values, as the wizard wrote them.
function Read-Registry {
    $values = [ordered]@{}
    if (Test-Path -LiteralPath $env:REHEARSAL_REGISTRY) {
        (Get-Content -Raw -LiteralPath $env:REHEARSAL_REGISTRY | ConvertFrom-Json).PSObject.Properties | ForEach-Object { $values[$_.Name] = $_.Value }
    }
    return $values
}
function Get-LogonEntry {
    param([string]$Key, [string]$Name)
    $values = Read-Registry
    if ($values.Contains("$Key\$Name")) { return [string]$values["$Key\$Name"] }
    return $null
}
function Remove-LogonEntry {
    param([string]$Key, [string]$Name)
    $values = Read-Registry
    $values.Remove("$Key\$Name")
    [IO.File]::WriteAllText($env:REHEARSAL_REGISTRY, ($values | ConvertTo-Json))
    [IO.File]::WriteAllLines((Join-Path $record 'logon-entry-removed'), [string[]]@(& wsl.exe --list --quiet))
}
# The system folder with the stand-ins that Windows would keep there.
$system32 = Join-Path $record 'System32'
[void][IO.Directory]::CreateDirectory($system32)
foreach ($pair in @(@('wsl.exe', 'wsl.exe'), @('tar.exe', 'tar'))) {
    $link = Join-Path $system32 $pair[0]
    $found = @(Get-Command -Name $pair[1] -CommandType Application -ErrorAction SilentlyContinue)
    if ($found.Count -gt 0 -and -not (Test-Path -LiteralPath $link)) { [void][IO.File]::CreateSymbolicLink($link, $found[0].Source) }
}
function Get-SystemFolder { $system32 }
function Reset-ModulePath { }
# Installed by this same account, whose WSL lists the distro.
function Get-RegisteredInstaller { Get-CurrentUserSid }
function Test-DistroInRegistry { param([string]$Name) $true }
# The install base as the wizard leaves it: owned by Administrators, SYSTEM in full,
# the users allowed to read. The user's own folders belong to the user.
function Get-PathAccess {
    param([string]$Path)
    foreach ($folder in @($env:REHEARSAL_DESKTOP, $env:REHEARSAL_DOCUMENTS, $env:USERPROFILE, [IO.Path]::GetTempPath())) {
        if ($Path.StartsWith($folder.TrimEnd('/'))) {
            return [pscustomobject]@{ Owner = (Get-CurrentUserSid); Rules = @([pscustomobject]@{ Sid = (Get-CurrentUserSid); Rights = 0x1F01FF; Allow = $true }) }
        }
    }
    [pscustomobject]@{ Owner = 'S-1-5-32-544'; Rules = @(
            [pscustomobject]@{ Sid = 'S-1-5-18'; Rights = 0x1F01FF; Allow = $true },
            [pscustomobject]@{ Sid = 'S-1-5-32-544'; Rights = 0x1F01FF; Allow = $true },
            [pscustomobject]@{ Sid = 'S-1-5-32-545'; Rights = 0x1200A9; Allow = $true }) }
}

# ---- The user's clicks ---------------------------------------------------------------
Set-ModalHandler {
    param($form)
    switch -Wildcard ($form.Text) {
        '*Desinstalar*' {
            $save = @($form.Controls | Where-Object { $_.Name -eq 'save' })[0]
            if (-not $save.Checked) { throw 'rehearsal: the box to save the files is not checked' }
            (Find-Control $form 'Remover' 'Button').PerformClick()
        }
        '*Removido*' {
            $shown = [ordered]@{
                done    = @($form.Controls | Where-Object { $_.Name -eq 'done' })[0].Text
                archive = @($form.Controls | Where-Object { $_.Name -eq 'archive' } | ForEach-Object { $_.Text })[0]
            }
            [IO.File]::WriteAllText((Join-Path $record 'done.json'), ($shown | ConvertTo-Json))
            (Find-Control $form 'Fechar' 'Button').PerformClick()
        }
        default { throw "rehearsal: unexpected modal window: $($form.Text)" }
    }
}

$code = 1
try {
    $code = Start-Uninstaller
} finally {
    $boxes = @([System.Windows.Forms.MessageBox]::Calls | ForEach-Object { [ordered]@{ caption = $_.Caption; text = $_.Text } })
    [IO.File]::WriteAllText((Join-Path $record 'boxes.json'), (ConvertTo-Json -InputObject $boxes -Depth 3))
}
exit $code
