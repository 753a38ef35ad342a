# ---------------------------------------------------------------------------
# The status window: the distro's status command, what its lines say, and the window.
# ---------------------------------------------------------------------------

function Split-OutputLines {
    # CR LF and LF end a line; a line end at the very end starts no further line.
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Text)
    if ($Text.Length -eq 0) { return }
    $lines = [regex]::Split($Text, '\r?\n')
    $count = $lines.Length
    if ($lines[$count - 1].Length -eq 0) { $count-- }
    for ($i = 0; $i -lt $count; $i++) { $lines[$i] }
}

function Invoke-StatusCommand {
    # Runs the status command in the distro as root and returns its output lines. The exit
    # code is not looked at, and the error output is read only so that wsl.exe never blocks
    # on it. When wsl.exe cannot be started there are no lines; the window says offline.
    # The native call operator is not used: in Windows PowerShell, with errors set to stop,
    # anything on the error output would become a terminating error.
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = 'wsl.exe'
    $info.Arguments = '-d ' + $Distro + ' -u root -- ' + $StatusCommand
    $info.UseShellExecute = $false
    $info.CreateNoWindow = $true
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    $info.StandardOutputEncoding = New-Object System.Text.UTF8Encoding($false)
    $process = $null
    try {
        $process = [System.Diagnostics.Process]::Start($info)
    } catch {
        return
    }
    if ($null -eq $process) { return }
    try {
        # Both pipes drain at once, so a chatty program never blocks on a full one.
        $stdout = $process.StandardOutput.ReadToEndAsync()
        $stderr = $process.StandardError.ReadToEndAsync()
        $process.WaitForExit()
        $text = $stdout.Result
        [void]$stderr.Result
    } finally {
        $process.Dispose()
    }
    Split-OutputLines -Text $text
}

function ConvertFrom-StatusLines {
    # key=value lines into a map. The key ends at the first "=", the rest is the value;
    # nothing is trimmed, letter case counts, a later line wins over an earlier one with
    # the same key, and a line without "=" says nothing.
    param([Parameter(Mandatory = $true)][AllowEmptyCollection()][AllowEmptyString()][string[]]$Lines)
    $values = New-Object 'System.Collections.Generic.Dictionary[string,string]' ([StringComparer]::Ordinal)
    foreach ($line in $Lines) {
        $at = $line.IndexOf('=')
        if ($at -lt 0) { continue }
        $values[$line.Substring(0, $at)] = $line.Substring($at + 1)
    }
    return , $values
}

function Test-UnitActive {
    # A unit runs exactly when its line says `active`; anything else, or no line, is offline.
    param([Parameter(Mandatory = $true)][System.Collections.IDictionary]$Values, [Parameter(Mandatory = $true)][string]$Key)
    return ($Values.ContainsKey($Key) -and [string]::Equals([string]$Values[$Key], 'active', [StringComparison]::Ordinal))
}

function Test-UnitStarting {
    # systemd is starting the unit: the distro has just booted, or the unit restarts.
    param([Parameter(Mandatory = $true)][System.Collections.IDictionary]$Values, [Parameter(Mandatory = $true)][string]$Key)
    return ($Values.ContainsKey($Key) -and [string]::Equals([string]$Values[$Key], 'activating', [StringComparison]::Ordinal))
}

function Test-DistroStarting {
    # No answer yet from a distro that may still be booting: the window has not had an
    # answer since it opened, and opened less than the grace period ago.
    param([Parameter(Mandatory = $true)][System.Collections.IDictionary]$Values, [Parameter(Mandatory = $true)][datetime]$Now)
    if ($Values.ContainsKey('server') -or $script:Answered -or $null -eq $script:OpenedAt) { return $false }
    return (($Now - $script:OpenedAt).TotalSeconds -lt $StartingGraceSeconds)
}

function Get-StatusText {
    # The two status lines, CR LF between them. Starting (the distro booting, or systemd
    # starting a unit) is shown apart from offline.
    param([Parameter(Mandatory = $true)][System.Collections.IDictionary]$Values, [switch]$Starting)
    $lines = foreach ($unit in @(@('server', 'Sandbox'), @('tunnel', 'MCP'))) {
        if (Test-UnitActive -Values $Values -Key $unit[0]) {
            '{0} {1}: {2}' -f $OnlineMark, $unit[1], 'Online'
        } elseif ($Starting -or (Test-UnitStarting -Values $Values -Key $unit[0])) {
            '{0} {1}: {2}' -f $StartingMark, $unit[1], 'Iniciando...'
        } else {
            '{0} {1}: {2}' -f $OfflineMark, $unit[1], 'Offline'
        }
    }
    return ($lines -join "`r`n")
}

function Get-EndpointText {
    # The url line's value as it came (`not-ready` included); empty without one.
    param([Parameter(Mandatory = $true)][System.Collections.IDictionary]$Values)
    if ($Values.ContainsKey('url')) { return [string]$Values['url'] }
    return ''
}

function Get-Now {
    return [datetime]::UtcNow
}

function Refresh-State {
    # Asks the distro and shows the answer. A call that fails shows everything offline,
    # or starting while the distro may still be booting.
    $lines = @()
    try {
        $lines = @(Invoke-StatusCommand)
    } catch {
        $lines = @()
    }
    $values = ConvertFrom-StatusLines -Lines $lines
    $starting = Test-DistroStarting -Values $values -Now (Get-Now)
    if ($values.ContainsKey('server')) { $script:Answered = $true }
    $script:StatusLabel.Text = Get-StatusText -Values $values -Starting:$starting
    $script:EndpointBox.Text = Get-EndpointText -Values $values
}

function Get-StatusWindowSettings {
    return [ordered]@{
        Text = 'Tolvik'; Size = @(620, 390); BackColor = @(24, 24, 27); ForeColor = 'White'
        Font = @('Segoe UI', 11, 'Regular')
    }
}

function Get-StatusWindowLayout {
    # The controls in the order added. Size $null means the control fits its text; colours
    # and font $null mean those of the window.
    $empty = New-Object 'System.Collections.Generic.Dictionary[string,string]'
    return @(
        (New-ControlRow -Name 'title' -Kind Label -Text 'Tolvik' -Location 28, 20 -Font 'Segoe UI Semibold', 22, 'Regular'),
        (New-ControlRow -Name 'status' -Kind Label -Text (Get-StatusText -Values $empty) -Location 32, 78 -Size 540, 105),
        (New-ControlRow -Name 'endpointLabel' -Kind Label -Text 'Endpoint MCP:' -Location 32, 224),
        (New-ControlRow -Name 'endpoint' -Kind TextBox -Text '' -Location 32, 250 -Size 540, 28 `
            -ForeColor 'White' -BackColor @(39, 39, 42) -Extra @{ ReadOnly = $true }),
        (New-ControlRow -Name 'copy' -Kind Button -Text 'Copiar endereço MCP' -Location 32, 295 -Size 210, 38),
        (New-ControlRow -Name 'connect' -Kind Button -Text 'Conectar ao ChatGPT' -Location 260, 295 -Size 210, 38)
    )
}

function Copy-Endpoint {
    # "Copiar endereço MCP": the endpoint as the box shows it now; nothing while it is empty.
    param([Parameter(Mandatory = $true)]$EndpointBox)
    $text = [string]$EndpointBox.Text
    if ($text.Length -gt 0) { Set-ClipboardText -Text $text }
}

function New-StatusWindow {
    # Builds the window; keeps the status label and the endpoint box for Refresh-State.
    $settings = Get-StatusWindowSettings
    $form = New-Object System.Windows.Forms.Form
    $form.Text = $settings.Text
    $form.Size = New-Object System.Drawing.Size($settings.Size[0], $settings.Size[1])
    $form.FormBorderStyle = [System.Windows.Forms.FormBorderStyle]::Sizable
    $form.StartPosition = [System.Windows.Forms.FormStartPosition]::CenterScreen
    $form.BackColor = ConvertTo-Color $settings.BackColor
    $form.ForeColor = ConvertTo-Color $settings.ForeColor
    $form.Font = New-TolvikFont -Family $settings.Font[0] -Size $settings.Font[1] -Style $settings.Font[2]
    $form.Icon = Get-TolvikIcon

    $controls = Add-TolvikControls -Parent $form -Layout @(Get-StatusWindowLayout)
    $controls.copy.Tag = $controls.endpoint
    $controls.copy.Add_Click({ Copy-Endpoint -EndpointBox $this.Tag })
    $controls.connect.Tag = $ChatGptUrl
    $controls.connect.Add_Click({ Open-WithDefaultProgram -Target $this.Tag })

    $script:StatusLabel = $controls.status
    $script:EndpointBox = $controls.endpoint
    return $form
}

function Start-StatusWindow {
    # Shows the window until the user closes it, refreshed at once and then by a timer.
    Initialize-WindowsForms
    $form = New-StatusWindow
    $script:OpenedAt = Get-Now
    $script:Answered = $false
    $timer = New-Object System.Windows.Forms.Timer
    try {
        $timer.Interval = $RefreshIntervalMs
        $timer.Add_Tick({ Refresh-State })
        $timer.Start()
        Refresh-State
        [void]$form.ShowDialog()
    } finally {
        $timer.Stop()
        $timer.Dispose()
        $form.Dispose()
    }
}

if ($MyInvocation.InvocationName -ne '.') {
    Start-StatusWindow
}
