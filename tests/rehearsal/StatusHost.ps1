# Runs the status window copy the wizard left in the install base, on the Windows Forms
# stand-in with the real wsl.exe calls (the container wsl.exe on PATH): the window opens,
# refreshes at once, then its own timer ticks once; what the window shows each time is
# written as JSON to the file named by -Out.
param([Parameter(Mandatory = $true)][string]$Script, [Parameter(Mandatory = $true)][string]$Out)
$ErrorActionPreference = 'Stop'

. (Join-Path $PSScriptRoot '../pwsh/support/Forms.ps1')
Import-FormsStandIn
. $Script

function Initialize-WindowsForms { [System.Windows.Forms.Application]::EnableVisualStyles() }
function Get-TolvikIcon { 'tolvik-icon' }
function New-TolvikFont { param([string]$Family, [single]$Size, [string]$Style = 'Regular') [pscustomobject]@{ Family = $Family; Size = $Size; Style = $Style } }

$seen = [ordered]@{}
Set-ModalHandler {
    param($form)
    $seen.opened = [ordered]@{ status = $form.Controls[1].Text; endpoint = $form.Controls[3].Text }
    $timer = @([System.Windows.Forms.Timer]::Created)[0]
    $seen.interval = $timer.Interval
    $timer.RaiseTick()
    $seen.tick = [ordered]@{ status = $form.Controls[1].Text; endpoint = $form.Controls[3].Text }
    $form.Close()
}
Start-StatusWindow
[IO.File]::WriteAllText($Out, ($seen | ConvertTo-Json -Depth 4))
