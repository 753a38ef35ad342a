# The status window on the real Windows Forms, started as its launcher starts it, with
# a wsl.exe stand-in that prints the canned status lines of status.txt: starting (no
# answer yet, as while the distro boots), online, offline and without a link, each
# after the first reached through the window's own timer, and the message that
# "Conexões" shows when the distro does not answer. Run by
# winforms-test inside PowerShell's Windows launcher.
param(
    [Parameter(Mandatory = $true)][string]$Work,
    [Parameter(Mandatory = $true)][string]$Source,
    # The shipped scripts, as the build composed them.
    [Parameter(Mandatory = $true)][string]$Scripts,
    [Parameter(Mandatory = $true)][string]$Bin
)

. (Join-Path $Scripts 'status-ui.ps1')
. (Join-Path $PSScriptRoot 'Harness.ps1')
Initialize-Harness -Work $Work
# Start-StatusWindow loads Windows Forms itself; the harness needs it before that.
Initialize-WindowsForms

# The stand-in is found as the real wsl.exe would be, on the search path.
$env:PATH = $Bin + ';' + $env:PATH
$script:StatusFile = Join-Path $Work 'status.txt'
$script:CallLog = Join-Path $Work 'wsl-calls.txt'
$env:TOLVIK_WSL_STATUS = $script:StatusFile
$env:TOLVIK_WSL_LOG = $script:CallLog
$script:Link = 'https://tolvik-7f3a9c2e41.endpoints.tolvik.app/mcp'

function Set-StatusLines {
    param([Parameter(Mandatory = $true)][string[]]$Lines)
    [IO.File]::WriteAllText($script:StatusFile, (($Lines | ForEach-Object { "$_`n" }) -join ''), [Text.UTF8Encoding]::new($false))
}

function Get-Lines {
    param([string]$First, [string]$Second)
    return ($First + "`r`n" + $Second)
}

# The window's background, and the title's letters drawn.
$script:TitlePixels = @(, @(5, 5, 24, 24, 27))
$script:TitleRegions = @(, @(28, 20, 120, 45))

# No status file: the stand-in answers nothing, as while the distro still boots.
if (Test-Path -LiteralPath $script:StatusFile) { Remove-Item -LiteralPath $script:StatusFile }
Enter-Step 'status window: opening while the distro boots'
Invoke-WithModal -Name 'status window' -Show { Start-StatusWindow } -Drive {
    param($form)
    $status = Find-Named $form 'status'
    $endpoint = Find-Named $form 'endpoint'
    $copy = Find-Named $form 'copy'

    Assert-Equal 'status starting: both lines starting' (Get-Lines '◐ Sandbox: Iniciando...' '◐ MCP: Iniciando...') $status.Text
    Assert-Equal 'status starting: the endpoint box is empty' '' $endpoint.Text
    Test-Layout -Form $form -Window 'status-starting'
    [void](Save-Screenshot -Form $form -Name 'status-starting' -Pixels $script:TitlePixels -Regions ($script:TitleRegions + @(, @(32, 78, 540, 105))))

    Enter-Step 'status window: online, waiting for the timer'
    Set-StatusLines @('server=active', 'tunnel=active', "url=$script:Link")
    $online = Get-Lines '● Sandbox: Online' '● MCP: Online'
    Assert-True 'status online: the timer refreshes the window within 12 s' (Wait-Until { $status.Text -ceq $online } 12) "still <$($status.Text)>"
    Assert-Equal 'status online: both lines online' (Get-Lines '● Sandbox: Online' '● MCP: Online') $status.Text
    Assert-Equal 'status online: the endpoint box shows the link' $script:Link $endpoint.Text
    $calls = @([IO.File]::ReadAllLines($script:CallLog))
    Assert-Equal 'status: wsl.exe runs the status command as root in the distro' '-d Tolvik -u root -- /opt/sandbox/bin/tolvik-status' $calls[-1]
    Test-Layout -Form $form -Window 'status-online'
    [void](Save-Screenshot -Form $form -Name 'status-online' -Pixels $script:TitlePixels -Regions ($script:TitleRegions + @(, @(32, 78, 540, 105))))

    Enter-Step 'status window: copying the link'
    [System.Windows.Forms.Clipboard]::SetText('nada copiado')
    Invoke-Click $copy
    Assert-Equal 'status: Copiar endereço MCP copies the link' $script:Link ([System.Windows.Forms.Clipboard]::GetText())

    Enter-Step 'status window: offline, waiting for the timer'
    Set-StatusLines @('server=inactive', 'tunnel=failed', 'url=not-ready')
    $offline = Get-Lines '○ Sandbox: Offline' '○ MCP: Offline'
    Assert-True 'status offline: the timer refreshes the window within 12 s' (Wait-Until { $status.Text -ceq $offline } 12) "still <$($status.Text)>"
    Assert-Equal 'status offline: the endpoint box shows the value as it came' 'not-ready' $endpoint.Text
    Test-Layout -Form $form -Window 'status-offline'
    [void](Save-Screenshot -Form $form -Name 'status-offline' -Pixels $script:TitlePixels -Regions $script:TitleRegions)

    Enter-Step 'status window: without a link, waiting for the timer'
    Set-StatusLines @('server=active', 'tunnel=inactive')
    $noLink = Get-Lines '● Sandbox: Online' '○ MCP: Offline'
    Assert-True 'status without a link: the timer refreshes the window within 12 s' (Wait-Until { $status.Text -ceq $noLink } 12) "still <$($status.Text)>"
    Assert-Equal 'status without a link: the endpoint box is empty' '' $endpoint.Text
    Test-Layout -Form $form -Window 'status-no-link'
    [void](Save-Screenshot -Form $form -Name 'status-no-link' -Pixels $script:TitlePixels -Regions $script:TitleRegions)

    Enter-Step 'status window: copying without a link'
    [System.Windows.Forms.Clipboard]::SetText('nada copiado')
    Invoke-Click $copy
    Assert-Equal 'status without a link: the copy button leaves the clipboard alone' 'nada copiado' ([System.Windows.Forms.Clipboard]::GetText())

    Enter-Step 'status window: Conexões while the distro is offline'
    # The stand-in answers nothing and exits 1, as wsl.exe does when the distro cannot
    # run the command. The real message box comes up; a timer inside its loop takes the
    # screen's picture and presses Enter.
    Remove-Item -LiteralPath $script:StatusFile
    $script:StatusForm = $form
    $script:BoxTexts = @()
    $script:BoxShot = ''
    $script:ShowBox = ${function:Show-MessageBox}
    ${function:script:Show-MessageBox} = {
        param([string]$Text, [string]$Caption = 'Tolvik', [string]$Buttons = 'OK', [string]$Icon = 'None')
        $script:BoxTexts += $Text
        $closer = New-Object System.Windows.Forms.Timer
        $closer.Interval = 800
        $closer.Add_Tick({
            param($sender, $eventArgs)
            $sender.Stop()
            Enter-Step 'status window: the message box of Conexões'
            $centre = Get-ScreenCentre -Control $script:StatusForm
            $x = [Math]::Max(0, [Math]::Min(1280 - 800, $centre.X - 400))
            $y = [Math]::Max(0, [Math]::Min(1024 - 500, $centre.Y - 250))
            $script:BoxShot = Invoke-Driver "shot status-manage-offline $x $y 800 500"
            Send-Keys 'Return'
        })
        $closer.Start()
        & $script:ShowBox -Text $Text -Caption $Caption -Buttons $Buttons -Icon $Icon
    }
    $manage = Find-Named $form 'manage'
    Invoke-Click $manage
    Assert-True 'Conexões offline: the message box closed and the window goes on' (Wait-Until { $script:BoxShot -ne '' } 20) 'no picture of the box'
    Assert-Equal 'Conexões offline: one message' 1 $script:BoxTexts.Count
    Assert-True 'Conexões offline: it says the distro or its server did not answer' ([string]$script:BoxTexts[0] -match 'Não foi possível obter o link da página de conexões') "<$($script:BoxTexts[0])>"
    $colours = if ($script:BoxShot -match 'colours=(\d+)') { [int]$Matches[1] } else { 0 }
    Assert-True 'Conexões offline: the screenshot is not blank' ($colours -ge 16) "<$script:BoxShot>"
    $calls = @([IO.File]::ReadAllLines($script:CallLog))
    Assert-True 'Conexões: wsl.exe runs tolvik-manage as root in the distro' ($calls -contains '-d Tolvik -u root -- /opt/sandbox/bin/tolvik-manage') ($calls -join ' | ')
    ${function:script:Show-MessageBox} = $script:ShowBox

    Enter-Step 'status window: closing'
    $form.Close()
}

Enter-Step 'done'
exit (Complete-Harness)
