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
        (New-ControlRow -Name 'connect' -Kind Button -Text 'Conectar ao ChatGPT' -Location 260, 295 -Size 210, 38),
        (New-ControlRow -Name 'manage' -Kind Button -Text 'Conexões' -Location 482, 295 -Size 90, 38)
    )
}

function Copy-Endpoint {
    # "Copiar endereço MCP": the endpoint as the box shows it now; nothing while it is empty.
    param([Parameter(Mandatory = $true)]$EndpointBox)
    $text = [string]$EndpointBox.Text
    if ($text.Length -gt 0) { Set-ClipboardText -Text $text }
}

function Invoke-ManageCommand {
    # Runs tolvik-manage in the distro as root; returns Started, ExitCode, Stdout and
    # Stderr. Started is false when wsl.exe cannot be run at all.
    $result = @{ Started = $false; ExitCode = -1; Stdout = ''; Stderr = '' }
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = 'wsl.exe'
    $info.Arguments = '-d ' + $Distro + ' -u root -- ' + $ManageCommand
    $info.UseShellExecute = $false
    $info.CreateNoWindow = $true
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    # wsl.exe's own messages in UTF-8 rather than UTF-16, like the distro's.
    $info.EnvironmentVariables['WSL_UTF8'] = '1'
    $utf8 = New-Object System.Text.UTF8Encoding($false)
    $info.StandardOutputEncoding = $utf8
    $info.StandardErrorEncoding = $utf8
    $process = $null
    try {
        $process = [System.Diagnostics.Process]::Start($info)
    } catch {
        return $result
    }
    if ($null -eq $process) { return $result }
    try {
        $stdout = $process.StandardOutput.ReadToEndAsync()
        $stderr = $process.StandardError.ReadToEndAsync()
        $process.WaitForExit()
        $result.Started = $true
        $result.ExitCode = $process.ExitCode
        $result.Stdout = $stdout.Result
        $result.Stderr = $stderr.Result
    } finally {
        $process.Dispose()
    }
    return $result
}

function Test-LocalPort {
    # Whether something answers on Windows' own loopback at this port: with WSL's
    # localhost forwarding, the distro's server does.
    param([Parameter(Mandatory = $true)][int]$Port)
    $client = New-Object System.Net.Sockets.TcpClient
    try {
        $connect = $client.ConnectAsync('127.0.0.1', $Port)
        return ($connect.Wait($LocalPortTimeoutMs) -and $client.Connected)
    } catch {
        return $false
    } finally {
        $client.Close()
    }
}

function Get-ManageFailureText {
    # What the window says when tolvik-manage gave no link; $null when it did.
    param([Parameter(Mandatory = $true)][hashtable]$Result)
    if (-not $Result.Started) {
        return "Não foi possível executar o wsl.exe, então a página de conexões não pode ser aberta.`r`n`r`nVerifique se o WSL está instalado."
    }
    $link = ([string]$Result.Stdout).Trim()
    if ($Result.ExitCode -eq 0 -and $link -match $ManageLinkPattern) { return $null }
    $said = @((([string]$Result.Stderr) -replace "`0", '') -split '\r?\n' | Where-Object { $_.Trim().Length -gt 0 })
    $detail = if ($said.Count -gt 0) { $said[0].Trim() } else { '' }
    if ($Result.ExitCode -eq 127 -or ($detail -match 'tolvik-manage' -and $detail -match 'No such file|not found|execvpe')) {
        return "O comando tolvik-manage não existe na distro Tolvik: esta instalação é anterior a ele.`r`n`r`nExecute o instalador do Tolvik de novo para atualizá-la."
    }
    if ($Result.ExitCode -eq 0) {
        return 'O Tolvik não devolveu um link para a página de conexões. Tente de novo em alguns segundos.'
    }
    $text = "Não foi possível obter o link da página de conexões: a distro Tolvik ou o servidor dela não responderam."
    if ($detail.Length -gt 0) { $text += "`r`n`r`n" + $detail }
    return $text
}

function Open-ManagePage {
    # "Conexões": asks the distro for a one-time link and opens it in the default
    # browser. Every failure becomes a message in a box, never an error of the window.
    try {
        $result = Invoke-ManageCommand
        $failure = Get-ManageFailureText -Result $result
        if ($null -ne $failure) {
            [void](Show-MessageBox -Text $failure -Icon 'Warning')
            return
        }
        $link = ([string]$result.Stdout).Trim()
        $port = [int]([regex]::Match($link, $ManageLinkPattern).Groups[1].Value)
        if (-not (Test-LocalPort -Port $port)) {
            [void](Show-MessageBox -Icon 'Warning' -Text ("O navegador do Windows não alcança o Tolvik em localhost:{0}: o encaminhamento de localhost do WSL parece desligado.`r`n`r`nNo arquivo .wslconfig da sua pasta de usuário, na seção [wsl2], apague a linha localhostForwarding=false, rode wsl --shutdown e clique em Conexões de novo." -f $port))
            return
        }
        Open-WithDefaultProgram -Target $link
    } catch {
        [void](Show-MessageBox -Text ('Não foi possível abrir a página de conexões: ' + $_.Exception.Message) -Icon 'Warning')
    }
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

    $controls = Add-TolvikControls -Parent $form -Layout @(Get-StatusWindowLayout)
    $controls.copy.Tag = $controls.endpoint
    $controls.copy.Add_Click({ Copy-Endpoint -EndpointBox $this.Tag })
    $controls.connect.Tag = $ChatGptUrl
    $controls.connect.Add_Click({ Open-WithDefaultProgram -Target $this.Tag })
    $controls.manage.Add_Click({ Open-ManagePage })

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
