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
    [Parameter(Mandatory = $true)][string]$StatusUi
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
$ChatGptUrl = 'https://chatgpt.com/plugins'
# Endpoint-reservation service: gives this installation its public URL and tunnel token.
$ReservationServiceUrl = 'https://endpoints.tolvik.app/v1/reservations'

$UserAgent = "Tolvik-Installer/$ProductVersion"
$StagingDir = '/tmp/tolvik-installer'
$RootfsFileName = 'ubuntu-24.04-wsl-rootfs.tar.gz'
$MinimumRootfsBytes = 100MB
$DownloadAttempts = 3
$DownloadRetryPauseSeconds = 3
$DownloadBufferBytes = 1MB
$ResponseTimeoutMs = 60000   # to obtain the response
$ReadTimeoutMs = 60000       # for each read of the body

$WizardPath = $PSCommandPath

# Controls of the progress window (Bar, Percent, Stage) while it exists.
$ProgressControls = $null

# ---------------------------------------------------------------------------
# Windows seams: each wraps one platform call, so the logic around them can be
# tested with mocks where Windows is not at hand.
# ---------------------------------------------------------------------------

function Initialize-WindowsForms {
    Add-Type -AssemblyName System.Windows.Forms
    Add-Type -AssemblyName System.Drawing
    [System.Windows.Forms.Application]::EnableVisualStyles()
}

function Test-Administrator {
    # Under UAC an administrator's filtered token is not in the role: true only when elevated.
    $identity = [System.Security.Principal.WindowsIdentity]::GetCurrent()
    $principal = New-Object System.Security.Principal.WindowsPrincipal $identity
    return $principal.IsInRole([System.Security.Principal.WindowsBuiltInRole]::Administrator)
}

function Start-ElevatedInstance {
    # The RunAs verb raises the elevation prompt; a refused prompt makes Start fail.
    param([Parameter(Mandatory = $true)][string]$Arguments)
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = 'powershell.exe'
    $info.Arguments = $Arguments
    $info.UseShellExecute = $true
    $info.Verb = 'RunAs'
    $process = [System.Diagnostics.Process]::Start($info)
    try {
        $process.WaitForExit()
        return $process.ExitCode
    } finally {
        $process.Dispose()
    }
}

function Show-MessageBox {
    param(
        [Parameter(Mandatory = $true)][string]$Text,
        [string]$Caption = 'Tolvik',
        [string]$Buttons = 'OK',
        [string]$Icon = 'None'
    )
    $result = [System.Windows.Forms.MessageBox]::Show($Text, $Caption,
        [System.Windows.Forms.MessageBoxButtons]$Buttons, [System.Windows.Forms.MessageBoxIcon]$Icon)
    return $result.ToString()
}

function Set-ClipboardText {
    param([Parameter(Mandatory = $true)][string]$Text)
    [System.Windows.Forms.Clipboard]::SetText($Text)
}

function Open-WithDefaultProgram {
    # Files and addresses go to the program the shell associates with them.
    param([Parameter(Mandatory = $true)][string]$Target)
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $Target
    $info.UseShellExecute = $true
    $process = [System.Diagnostics.Process]::Start($info)
    if ($null -ne $process) { $process.Dispose() }
}

function Restart-Windows {
    Restart-Computer -Force
}

function Get-OptionalFeatureState {
    param([Parameter(Mandatory = $true)][string]$Name)
    $feature = Get-WindowsOptionalFeature -Online -FeatureName $Name
    return [string]$feature.State
}

function Enable-OptionalFeature {
    # Returns true when Windows must restart for the feature to take effect.
    param([Parameter(Mandatory = $true)][string]$Name)
    $result = Enable-WindowsOptionalFeature -Online -FeatureName $Name -All -NoRestart
    return [bool]$result.RestartNeeded
}

function Get-BootConfigurationText {
    # The current boot entry, standard output and standard error as one text.
    $result = Invoke-Captured -File 'bcdedit.exe' -Arguments @('/enum', '{current}')
    return $result.Output
}

function Set-HypervisorLaunchAuto {
    # Returns bcdedit's exit code; its output is discarded.
    $result = Invoke-Captured -File 'bcdedit.exe' -Arguments @('/set', 'hypervisorlaunchtype', 'Auto')
    return $result.ExitCode
}

function Get-ProcessorRecord {
    Get-CimInstance -ClassName Win32_Processor
}

function Get-ServiceStatus {
    # Throws when there is no such service.
    param([Parameter(Mandatory = $true)][string]$Name)
    return [string](Get-Service -Name $Name -ErrorAction Stop).Status
}

function Start-ServiceByName {
    param([Parameter(Mandatory = $true)][string]$Name)
    Start-Service -Name $Name -ErrorAction Stop
}

function Get-AnsiEncoding {
    # The system's ANSI code page: Windows PowerShell's default encoding. Newer
    # runtimes default to UTF-8, so there the culture's ANSI code page stands in.
    if ($PSVersionTable.PSEdition -eq 'Desktop') {
        return [System.Text.Encoding]::Default
    }
    return [System.Text.Encoding]::GetEncoding([System.Globalization.CultureInfo]::CurrentCulture.TextInfo.ANSICodePage)
}

# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------

function Get-TimeStamp {
    # Local time; the invariant culture keeps the Gregorian calendar and ASCII digits.
    return (Get-Date).ToString('yyyyMMdd-HHmmss', [System.Globalization.CultureInfo]::InvariantCulture)
}

function Resolve-FullPath {
    # .NET resolves relative paths against the process directory, not PowerShell's location.
    param([Parameter(Mandatory = $true)][string]$Path)
    return $ExecutionContext.SessionState.Path.GetUnresolvedProviderPathFromPSPath($Path)
}

function Remove-Quietly {
    # Deletes a file if it is there; failures are ignored.
    param([Parameter(Mandatory = $true)][string]$Path)
    try {
        $full = Resolve-FullPath $Path
        if ([System.IO.File]::Exists($full)) { [System.IO.File]::Delete($full) }
    } catch {
        Write-Verbose "not deleted: $Path"
    }
}

function Get-InnerException {
    # The exception a .NET call raised, without PowerShell's "Exception calling" wrapper.
    param([Parameter(Mandatory = $true)]$ErrorRecord)
    $exception = $ErrorRecord.Exception
    while ($exception -is [System.Management.Automation.MethodInvocationException] -and $null -ne $exception.InnerException) {
        $exception = $exception.InnerException
    }
    return $exception
}

function ConvertTo-CommandLineArgument {
    # Quotes one argument so that the Windows command-line rules give it back unchanged.
    param([AllowEmptyString()][string]$Argument)
    if ($Argument.Length -gt 0 -and $Argument -notmatch '[\s"]') { return $Argument }
    $backslash = [char]'\'
    $builder = New-Object System.Text.StringBuilder
    [void]$builder.Append('"')
    $pending = 0
    foreach ($c in $Argument.ToCharArray()) {
        if ($c -eq $backslash) { $pending++; continue }
        if ($c -eq [char]'"') {
            [void]$builder.Append($backslash, 2 * $pending + 1)
        } elseif ($pending -gt 0) {
            [void]$builder.Append($backslash, $pending)
        }
        [void]$builder.Append($c)
        $pending = 0
    }
    if ($pending -gt 0) { [void]$builder.Append($backslash, 2 * $pending) }
    [void]$builder.Append('"')
    return $builder.ToString()
}

function Join-CommandLine {
    param([AllowEmptyCollection()][string[]]$Arguments = @())
    $quoted = foreach ($argument in $Arguments) { ConvertTo-CommandLineArgument $argument }
    return (@($quoted) -join ' ')
}

function Invoke-Program {
    # Runs a program on the wizard's console (standard streams inherited) and returns its exit code.
    param([Parameter(Mandatory = $true)][string]$File, [AllowEmptyCollection()][string[]]$Arguments = @())
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $File
    $info.Arguments = Join-CommandLine $Arguments
    $info.UseShellExecute = $false
    try {
        $process = [System.Diagnostics.Process]::Start($info)
    } catch {
        throw (Get-InnerException $_)
    }
    try {
        $process.WaitForExit()
        $global:LASTEXITCODE = $process.ExitCode
        return $process.ExitCode
    } finally {
        $process.Dispose()
    }
}

function Invoke-Captured {
    # Runs a program without a window and collects its output; returns ExitCode and
    # Output (standard output, then standard error).
    param([Parameter(Mandatory = $true)][string]$File, [AllowEmptyCollection()][string[]]$Arguments = @())
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $File
    $info.Arguments = Join-CommandLine $Arguments
    $info.UseShellExecute = $false
    $info.CreateNoWindow = $true
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    try {
        $process = [System.Diagnostics.Process]::Start($info)
    } catch {
        throw (Get-InnerException $_)
    }
    try {
        # Both pipes drain at once, so a chatty program never blocks on a full one.
        $stdout = $process.StandardOutput.ReadToEndAsync()
        $stderr = $process.StandardError.ReadToEndAsync()
        $process.WaitForExit()
        return New-Object PSObject -Property @{
            ExitCode = $process.ExitCode
            Output   = $stdout.Result + $stderr.Result
        }
    } finally {
        $process.Dispose()
    }
}

function Set-Progress {
    # Updates the progress window; without one (not built yet, or closed) nothing shows.
    param([int]$Value, [string]$Text)
    $controls = $ProgressControls
    if ($null -eq $controls) { return }
    $controls.Bar.Value = [Math]::Max(0, [Math]::Min(100, $Value))
    $controls.Percent.Text = "$Value%"
    $controls.Stage.Text = $Text
    [System.Windows.Forms.Application]::DoEvents()
}

# ---------------------------------------------------------------------------
# Elevation and virtualisation prerequisites
# ---------------------------------------------------------------------------

function Get-ElevatedArguments {
    # Paths go inside literal double quotes, unescaped, as the relaunch has always passed them.
    param(
        [Parameter(Mandatory = $true)][string]$ScriptPath,
        [Parameter(Mandatory = $true)][AllowEmptyString()][string]$SetupScript,
        [Parameter(Mandatory = $true)][AllowEmptyString()][string]$Payload,
        [Parameter(Mandatory = $true)][AllowEmptyString()][string]$StatusUi
    )
    $parts = @(
        '-NoProfile', '-ExecutionPolicy', 'Bypass',
        '-File', ('"' + $ScriptPath + '"'),
        '-SetupScript', ('"' + $SetupScript + '"'),
        '-Payload', ('"' + $Payload + '"'),
        '-StatusUi', ('"' + $StatusUi + '"')
    )
    return ($parts -join ' ')
}

function Initialize-WslPrerequisites {
    # Returns true when Windows must restart before the installation can go on.
    $restartNeeded = $false

    foreach ($feature in @('Microsoft-Windows-Subsystem-Linux', 'VirtualMachinePlatform')) {
        $state = Get-OptionalFeatureState -Name $feature
        if ($state -ne 'Enabled') {
            if (Enable-OptionalFeature -Name $feature) { $restartNeeded = $true }
        }
    }

    $boot = Get-BootConfigurationText
    if ($boot -match '(?i)hypervisorlaunchtype\s+Off') {
        if ((Set-HypervisorLaunchAuto) -ne 0) {
            throw 'Não foi possível habilitar o hipervisor no boot.'
        }
        $restartNeeded = $true
    }

    # Checked whatever the steps above found: a restart does not turn firmware virtualisation on.
    $values = @()
    try {
        $values = @(Get-ProcessorRecord | ForEach-Object { $_.VirtualizationFirmwareEnabled } |
                Where-Object { $null -ne $_ })
    } catch {
        $values = @()
    }
    if ($values.Count -gt 0 -and @($values | Where-Object { $_ -eq $true }).Count -eq 0) {
        throw 'A virtualização de hardware está desativada no BIOS/UEFI. Ative Intel VT-x ou AMD-V/SVM e execute novamente.'
    }

    $status = $null
    try {
        $status = Get-ServiceStatus -Name 'vmcompute'
    } catch {
        $status = $null
    }
    if ($null -eq $status) {
        # The host compute service arrives with the features, after a restart.
        $restartNeeded = $true
    } elseif (-not $restartNeeded -and $status -ne 'Running') {
        try { Start-ServiceByName -Name 'vmcompute' } catch { Write-Verbose 'vmcompute did not start' }
        try { $status = Get-ServiceStatus -Name 'vmcompute' } catch { $status = $null }
        if ($status -ne 'Running') {
            throw 'O serviço de virtualização do WSL2 não iniciou. Reinicie o Windows e execute o instalador novamente.'
        }
    }

    return $restartNeeded
}

function Request-WindowsRestart {
    # Asks to restart now; the wizard ends with 3010 whatever the answer.
    $answer = Show-MessageBox -Caption 'Tolvik' -Buttons 'YesNo' -Icon 'Information' -Text (
        'Os componentes do WSL2 foram habilitados. O Windows precisa ser reiniciado antes de continuar. ' +
        'Deseja reiniciar agora?')
    if ($answer -eq 'Yes') { Restart-Windows }
    return 3010
}

# ---------------------------------------------------------------------------
# Distro bridge: every wsl.exe call of the wizard
# ---------------------------------------------------------------------------

function Invoke-Checked {
    # Runs a program on the console; a non-zero exit code is an error.
    param([Parameter(Mandatory = $true)][string]$File, [AllowEmptyCollection()][string[]]$Arguments = @())
    $code = Invoke-Program -File $File -Arguments $Arguments
    if ($code -ne 0) {
        throw "$File terminou com código $code"
    }
}

function Get-RootCommandArguments {
    # wsl.exe arguments that run a program as root in the distro, its arguments unchanged.
    param([Parameter(Mandatory = $true)][string[]]$Command)
    return @('-d', $Distro, '-u', 'root', '--') + $Command
}

function Invoke-AsRoot {
    # Runs a program in the distro as root on the console; returns the exit code.
    param([Parameter(Mandatory = $true)][string[]]$Command)
    return Invoke-Program -File 'wsl.exe' -Arguments (Get-RootCommandArguments $Command)
}

function Read-AsRoot {
    # Runs a program in the distro as root and returns its output lines.
    param([Parameter(Mandatory = $true)][string[]]$Command)
    $arguments = Get-RootCommandArguments $Command
    return @(& wsl.exe @arguments)
}

function Test-WslUsable {
    return ((Invoke-Captured -File 'wsl.exe' -Arguments @('--status')).ExitCode -eq 0)
}

function Install-WslPlatform {
    [void](Invoke-Program -File 'wsl.exe' -Arguments @('--install', '--no-distribution'))
}

function Get-RegisteredDistroName {
    # wsl.exe lists in UTF-16LE; read as single-byte text a NUL follows every character.
    $lines = @(& wsl.exe --list --quiet)
    $names = foreach ($line in $lines) {
        $name = ([string]$line).Replace([string][char]0, '').Trim()
        if ($name.Length -gt 0) { $name }
    }
    return @($names)
}

function Test-DistroRegistered {
    param([string]$Name = $Distro)
    foreach ($registered in Get-RegisteredDistroName) {
        if ([string]::Equals($registered, $Name, [System.StringComparison]::OrdinalIgnoreCase)) { return $true }
    }
    return $false
}

function New-StagingFolder {
    [void](Invoke-AsRoot @('mkdir', '-p', $StagingDir))
}

function Copy-ToWsl {
    # Streams a Windows file into a root-only file in the distro (umask 077).
    param([Parameter(Mandatory = $true)][string]$Source, [Parameter(Mandatory = $true)][string]$Destination)
    $sourceStream = [System.IO.File]::OpenRead((Resolve-FullPath $Source))
    try {
        $info = New-Object System.Diagnostics.ProcessStartInfo
        $info.FileName = 'wsl.exe'
        $info.Arguments = "-d $Distro -u root -- sh -c `"umask 077; cat > '$Destination'`""
        $info.UseShellExecute = $false
        $info.CreateNoWindow = $true
        $info.RedirectStandardInput = $true
        $info.RedirectStandardError = $true
        $process = Start-RawInputProcess $info
        try {
            $copyError = $null
            try {
                $sourceStream.CopyTo($process.StandardInput.BaseStream)
            } catch {
                # Usually the other side ended early; its exit code and error text tell why.
                $copyError = Get-InnerException $_
            } finally {
                $sourceStream.Dispose()
                try { $process.StandardInput.Close() } catch { Write-Verbose 'standard input already closed' }
            }
            $errorText = $process.StandardError.ReadToEnd()
            $process.WaitForExit()
            if ($process.ExitCode -ne 0) {
                throw "Falha ao copiar arquivo: $errorText"
            }
            if ($null -ne $copyError) { throw $copyError }
        } finally {
            $process.Dispose()
        }
    } finally {
        $sourceStream.Dispose()
    }
}

function Start-RawInputProcess {
    # Starts a process whose standard input carries raw bytes. Windows PowerShell's runtime
    # writes the console input encoding's byte-order mark into that pipe when the encoding
    # has one (UTF-8 consoles), so it is swapped for one without while the process starts.
    param([Parameter(Mandatory = $true)][System.Diagnostics.ProcessStartInfo]$Info)
    if ($null -ne $Info.PSObject.Properties['StandardInputEncoding']) {
        $Info.StandardInputEncoding = New-Object System.Text.UTF8Encoding $false
        return [System.Diagnostics.Process]::Start($Info)
    }
    $saved = $null
    try {
        if ([Console]::InputEncoding.GetPreamble().Length -gt 0) {
            $saved = [Console]::InputEncoding
            [Console]::InputEncoding = New-Object System.Text.UTF8Encoding $false
        }
    } catch {
        $saved = $null
    }
    try {
        return [System.Diagnostics.Process]::Start($Info)
    } finally {
        if ($null -ne $saved) { [Console]::InputEncoding = $saved }
    }
}

function Invoke-Provisioning {
    $code = Invoke-AsRoot @('bash', "$StagingDir/setup-tolvik.sh", "$StagingDir/payload.tar.gz", "$StagingDir/endpoint.json")
    if ($code -ne 0) {
        throw 'Falha ao configurar o serviço Tolvik.'
    }
}

function Remove-StagingFolder {
    [void](Invoke-AsRoot @('rm', '-rf', $StagingDir))
}

function Stop-Distro {
    [void](Invoke-Captured -File 'wsl.exe' -Arguments @('--terminate', $Distro))
}

function Start-TolvikServices {
    [void](Invoke-AsRoot @('systemctl', 'start', 'tolvik.service', 'tolvik-tunnel.service'))
}

function Get-TolvikStatus {
    return Read-AsRoot @('/opt/sandbox/bin/tolvik-status')
}

function Get-TolvikPassphraseOutput {
    return Read-AsRoot @('/opt/sandbox/bin/tolvik-passphrase')
}

# ---------------------------------------------------------------------------
# WSL settings: never stop the idle distro
# ---------------------------------------------------------------------------

function ConvertFrom-SettingsBytes {
    # Decoded by the byte-order mark when there is one, else with the ANSI code page.
    param([Parameter(Mandatory = $true)][AllowEmptyCollection()][byte[]]$Bytes)
    $n = $Bytes.Length
    if ($n -ge 3 -and $Bytes[0] -eq 0xEF -and $Bytes[1] -eq 0xBB -and $Bytes[2] -eq 0xBF) {
        return [System.Text.Encoding]::UTF8.GetString($Bytes, 3, $n - 3)
    }
    if ($n -ge 4 -and $Bytes[0] -eq 0xFF -and $Bytes[1] -eq 0xFE -and $Bytes[2] -eq 0 -and $Bytes[3] -eq 0) {
        return [System.Text.Encoding]::UTF32.GetString($Bytes, 4, $n - 4)
    }
    if ($n -ge 2 -and $Bytes[0] -eq 0xFF -and $Bytes[1] -eq 0xFE) {
        return [System.Text.Encoding]::Unicode.GetString($Bytes, 2, $n - 2)
    }
    if ($n -ge 2 -and $Bytes[0] -eq 0xFE -and $Bytes[1] -eq 0xFF) {
        return [System.Text.Encoding]::BigEndianUnicode.GetString($Bytes, 2, $n - 2)
    }
    if ($n -ge 4 -and $Bytes[0] -eq 0 -and $Bytes[1] -eq 0 -and $Bytes[2] -eq 0xFE -and $Bytes[3] -eq 0xFF) {
        return (New-Object System.Text.UTF32Encoding $true, $true).GetString($Bytes, 4, $n - 4)
    }
    return (Get-AnsiEncoding).GetString($Bytes)
}

function Split-TextLines {
    # CR LF, LF and CR each end a line; a line end at the very end starts no further line.
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Text)
    $lines = New-Object System.Collections.Generic.List[string]
    $start = 0
    $i = 0
    while ($i -lt $Text.Length) {
        $c = $Text[$i]
        if ($c -eq "`r" -or $c -eq "`n") {
            $lines.Add($Text.Substring($start, $i - $start))
            if ($c -eq "`r" -and $i + 1 -lt $Text.Length -and $Text[$i + 1] -eq "`n") { $i++ }
            $start = $i + 1
        }
        $i++
    }
    if ($start -lt $Text.Length) { $lines.Add($Text.Substring($start)) }
    return , $lines
}

function Set-IdleTimeoutLine {
    # Makes section [general] hold instanceIdleTimeout=-1; returns the new list of lines.
    param([Parameter(Mandatory = $true)][AllowEmptyCollection()][AllowEmptyString()][System.Collections.Generic.List[string]]$Lines)
    $setting = 'instanceIdleTimeout=-1'
    $header = -1
    for ($i = 0; $i -lt $Lines.Count; $i++) {
        if ($Lines[$i] -match '(?i)^\s*\[general\]\s*$') { $header = $i; break }
    }

    if ($header -lt 0) {
        if ($Lines.Count -gt 0 -and $Lines[$Lines.Count - 1] -ne '') { $Lines.Add('') }
        $Lines.Add('[general]')
        $Lines.Add($setting)
        return , $Lines
    }

    $end = $Lines.Count
    for ($i = $header + 1; $i -lt $Lines.Count; $i++) {
        if ($Lines[$i] -match '^\s*\[.+\]\s*$') { $end = $i; break }
    }
    for ($i = $header + 1; $i -lt $end; $i++) {
        if ($Lines[$i] -match '(?i)^\s*instanceIdleTimeout\s*=') {
            $Lines[$i] = $setting
            return , $Lines
        }
    }
    $Lines.Insert($header + 1, $setting)
    return , $Lines
}

function Set-WslIdleTimeout {
    # WSL stops a distro that nobody uses; the services must keep running, so the user's
    # .wslconfig gets instanceIdleTimeout=-1 in [general]. A backup is kept on every run.
    $path = [System.IO.Path]::Combine($env:USERPROFILE, '.wslconfig')
    $stamp = Get-TimeStamp
    $lines = New-Object System.Collections.Generic.List[string]
    if ([System.IO.File]::Exists($path)) {
        [System.IO.File]::Copy($path, "$path.tolvik-$stamp.bak", $true)
        $text = ConvertFrom-SettingsBytes ([System.IO.File]::ReadAllBytes($path))
        $lines = Split-TextLines $text
    }
    $lines = Set-IdleTimeoutLine $lines

    $builder = New-Object System.Text.StringBuilder
    foreach ($line in $lines) { [void]$builder.Append($line).Append("`r`n") }
    [System.IO.File]::WriteAllText($path, $builder.ToString(), (New-Object System.Text.UTF8Encoding $false))
}

# ---------------------------------------------------------------------------
# Root filesystem image
# ---------------------------------------------------------------------------

function Test-RootfsArchive {
    # A usable image is at least 100 MiB and lists completely as a gzip-compressed tar.
    param([Parameter(Mandatory = $true)][string]$Path)
    if (-not (Test-Path -LiteralPath $Path -PathType Leaf)) { return $false }
    $full = Resolve-FullPath $Path
    if ((New-Object System.IO.FileInfo $full).Length -lt $MinimumRootfsBytes) { return $false }
    $tar = Get-Command -Name 'tar.exe' -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1
    $program = if ($null -ne $tar) { $tar.Path } else { 'tar' }
    $result = Invoke-Captured -File $program -Arguments @('-tzf', $full)
    return ($result.ExitCode -eq 0)
}

function Format-Mebibytes {
    # MiB to one decimal, half to even, full stop, no trailing zero: 0, 12.5, 340.
    param([Parameter(Mandatory = $true)][long]$Bytes)
    $mebibytes = [Math]::Round([decimal]$Bytes / 1048576, 1, [MidpointRounding]::ToEven)
    return $mebibytes.ToString('0.#', [System.Globalization.CultureInfo]::InvariantCulture)
}

function Enable-ModernTls {
    # Windows PowerShell 5.1's web client may still default to TLS 1.0.
    [System.Net.ServicePointManager]::SecurityProtocol =
        [System.Net.ServicePointManager]::SecurityProtocol -bor [System.Net.SecurityProtocolType]::Tls12
}

function Test-PrematureEnd {
    # True for the error newer runtimes raise when a body ends before its announced length.
    param($Exception)
    while ($null -ne $Exception) {
        if ($Exception.GetType().Name -eq 'HttpIOException' -and [string]$Exception.HttpRequestError -eq 'ResponseEnded') {
            return $true
        }
        $Exception = $Exception.InnerException
    }
    return $false
}

function Read-BodyChunk {
    # One read of the body. Windows PowerShell's client reports a body cut short as its
    # end; newer clients raise. Both become the end here, and the length check names it.
    param([Parameter(Mandatory = $true)]$Stream, [Parameter(Mandatory = $true)][byte[]]$Buffer)
    try {
        return $Stream.Read($Buffer, 0, $Buffer.Length)
    } catch {
        if (Test-PrematureEnd $_.Exception) { return 0 }
        throw
    }
}

function Receive-DownloadAttempt {
    # One attempt: the body goes into Partial with progress after every read.
    param(
        [Parameter(Mandatory = $true)][string]$Uri,
        [Parameter(Mandatory = $true)][string]$Partial,
        [Parameter(Mandatory = $true)][int]$Attempt
    )
    $request = [System.Net.WebRequest]::Create($Uri)
    $request.Method = 'GET'
    $request.UserAgent = $UserAgent
    $request.Timeout = $ResponseTimeoutMs
    $request.ReadWriteTimeout = $ReadTimeoutMs
    $request.AllowAutoRedirect = $true
    $response = $request.GetResponse()
    $count = [long]0
    $total = [long]-1
    try {
        $total = $response.ContentLength
        $totalText = if ($total -gt 0) { Format-Mebibytes $total } else { '?' }
        $body = $response.GetResponseStream()
        try {
            $file = New-Object System.IO.FileStream $Partial, ([System.IO.FileMode]::Create), ([System.IO.FileAccess]::Write), ([System.IO.FileShare]::None)
            try {
                $buffer = New-Object byte[] $DownloadBufferBytes
                while ($true) {
                    $read = Read-BodyChunk -Stream $body -Buffer $buffer
                    if ($read -le 0) { break }
                    $file.Write($buffer, 0, $read)
                    $count += $read
                    $percent = 0
                    if ($total -gt 0) { $percent = [int][Math]::Floor([decimal]$count * 100 / $total) }
                    Set-Progress -Value $percent -Text "Baixando Ubuntu 24.04 - $(Format-Mebibytes $count) MB de $totalText MB (tentativa $Attempt/$DownloadAttempts)"
                }
            } finally {
                $file.Dispose()
            }
        } finally {
            $body.Dispose()
        }
    } finally {
        $response.Close()
    }
    if ($total -gt 0 -and $count -ne $total) {
        throw "Download incompleto: $count de $total bytes"
    }
}

function Invoke-DownloadWithProgress {
    # Up to three attempts, each from the start; returns when OutFile holds a valid image.
    param([Parameter(Mandatory = $true)][string]$Uri, [Parameter(Mandatory = $true)][string]$OutFile)
    Enable-ModernTls
    $target = Resolve-FullPath $OutFile
    $partial = "$target.part"
    for ($attempt = 1; $attempt -le $DownloadAttempts; $attempt++) {
        Remove-Quietly $partial
        try {
            Receive-DownloadAttempt -Uri $Uri -Partial $partial -Attempt $attempt
            if ([System.IO.File]::Exists($target)) { [System.IO.File]::Delete($target) }
            [System.IO.File]::Move($partial, $target)
            Set-Progress -Value 100 -Text 'Validando a imagem baixada...'
            if (-not (Test-RootfsArchive -Path $target)) {
                throw 'A imagem baixada esta corrompida ou incompleta.'
            }
            Set-Progress -Value 100 -Text 'Download e validacao concluidos'
            return
        } catch {
            $failure = Get-InnerException $_
            Remove-Quietly $partial
            Remove-Quietly $target
            if ($attempt -ge $DownloadAttempts) { throw $failure }
            Set-Progress -Value 0 -Text "Falha no download. Tentando novamente ($($attempt + 1)/$DownloadAttempts)..."
            Start-Sleep -Seconds $DownloadRetryPauseSeconds
        }
    }
}

function New-DistroFolder {
    # `distro` in the install base, or `distro-<time stamp>` beside an earlier one.
    param([Parameter(Mandatory = $true)][string]$InstallBase)
    $folder = [System.IO.Path]::Combine((Resolve-FullPath $InstallBase), 'distro')
    if (Test-Path -LiteralPath $folder) {
        $folder = [System.IO.Path]::Combine((Resolve-FullPath $InstallBase), 'distro-' + (Get-TimeStamp))
    }
    [void][System.IO.Directory]::CreateDirectory($folder)
    return $folder
}

function Install-DistroImage {
    # The image step and the import, for a distro that is not registered yet.
    param([Parameter(Mandatory = $true)][string]$InstallBase)
    $image = [System.IO.Path]::Combine((Resolve-FullPath $InstallBase), $RootfsFileName)
    if (Test-RootfsArchive -Path $image) {
        Set-Progress -Value 100 -Text 'Imagem existente validada'
    } else {
        Remove-Quietly $image
        Invoke-DownloadWithProgress -Uri $RootfsUrl -OutFile $image
    }
    Set-Progress -Value 65 -Text 'Importando o Tolvik no WSL2...'
    $folder = New-DistroFolder -InstallBase $InstallBase
    Invoke-Checked -File 'wsl.exe' -Arguments @('--import', $Distro, $folder, $image, '--version', '2')
}

# ---------------------------------------------------------------------------
# Main sequence
# ---------------------------------------------------------------------------

function Main {
    # Returns the wizard's exit code. Errors before the windows are not caught: started
    # with -File, Windows PowerShell prints them on the error output and exits with 1.
    Initialize-WindowsForms

    if (-not (Test-Administrator)) {
        $arguments = Get-ElevatedArguments -ScriptPath $WizardPath -SetupScript $SetupScript -Payload $Payload -StatusUi $StatusUi
        return (Start-ElevatedInstance -Arguments $arguments)
    }

    if (Initialize-WslPrerequisites) {
        return (Request-WindowsRestart)
    }

    # The location dialog, the progress window and the installation proper follow here;
    # until they are part of the script, an elevated run ends as a failure.
    throw 'O assistente ainda não inclui as etapas de instalação.'
}

if ($MyInvocation.InvocationName -ne '.') {
    exit (Main)
}
