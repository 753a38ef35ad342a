# ---------------------------------------------------------------------------
# Running programs: command lines, captured output, errors and time stamps.
# ---------------------------------------------------------------------------

function Get-TimeStamp {
    # Local time; the invariant culture keeps the Gregorian calendar and ASCII digits.
    return (Get-Date).ToString('yyyyMMdd-HHmmss', [System.Globalization.CultureInfo]::InvariantCulture)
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

function Get-SystemFolder {
    # System32, from the system's known folder: neither the environment nor the current
    # folder names it.
    $folder = [Environment]::GetFolderPath([Environment+SpecialFolder]::System)
    if ([string]::IsNullOrEmpty($folder)) { throw 'A pasta de sistema do Windows não foi encontrada.' }
    return $folder
}

function Get-ProgramFilesFolder {
    # The machine's program folder from the system's known folder; nothing when unknown.
    return [Environment]::GetFolderPath([Environment+SpecialFolder]::ProgramFiles)
}

function Resolve-SystemProgram {
    # A program of Windows by its full path in the system folder (Name may hold a
    # subfolder, as WindowsPowerShell\v1.0\powershell.exe does). Windows looks for a bare
    # name in the current folder first, where a download may have left one; a full path
    # is taken as it is.
    param([Parameter(Mandatory = $true)][string]$Name)
    if ([System.IO.Path]::IsPathRooted($Name)) { return $Name }
    return [System.IO.Path]::Combine((Get-SystemFolder), $Name)
}

function New-ProgramStartInfo {
    # How every program of these scripts starts: by its full path, in the system folder,
    # not in whatever folder the script was started from.
    param([Parameter(Mandatory = $true)][string]$File, [AllowEmptyString()][string]$Arguments = '')
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = Resolve-SystemProgram $File
    $info.WorkingDirectory = Get-SystemFolder
    $info.Arguments = $Arguments
    $info.UseShellExecute = $false
    return $info
}

function Get-SystemModulePath {
    # The module path of a session that nothing of the user's reaches: PowerShell's own
    # modules, the machine's program folder and the machine's setting, without the
    # user's Documents that an unelevated program may fill.
    param([Parameter(Mandatory = $true)][string]$PowerShellHome, [AllowEmptyString()][AllowNull()][string]$ProgramFiles, [AllowEmptyString()][AllowNull()][string]$Machine)
    $parts = @([System.IO.Path]::Combine($PowerShellHome, 'Modules'))
    if (-not [string]::IsNullOrEmpty($ProgramFiles)) { $parts += [System.IO.Path]::Combine($ProgramFiles, 'WindowsPowerShell', 'Modules') }
    if (-not [string]::IsNullOrEmpty($Machine)) {
        $parts += @($Machine.Split([System.IO.Path]::PathSeparator) | Where-Object { $_.Length -gt 0 })
    }
    return ((@($parts) | Select-Object -Unique) -join [System.IO.Path]::PathSeparator)
}

function Reset-ModulePath {
    # First thing of an elevated script: the Dism and CIM modules load from the system.
    $env:PSModulePath = Get-SystemModulePath -PowerShellHome $PSHOME `
        -ProgramFiles (Get-ProgramFilesFolder) `
        -Machine ([Environment]::GetEnvironmentVariable('PSModulePath', [EnvironmentVariableTarget]::Machine))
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

function Start-RedirectedProgram {
    # Starts a program without a window of its own, its standard output and error piped
    # to the wizard. Failing to start raises the platform's own error.
    param([Parameter(Mandatory = $true)][string]$File, [AllowEmptyCollection()][string[]]$Arguments = @(), $Encoding = $null)
    $info = New-ProgramStartInfo -File $File -Arguments (Join-CommandLine $Arguments)
    $info.CreateNoWindow = $true
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    if ($null -ne $Encoding) {
        $info.StandardOutputEncoding = $Encoding
        $info.StandardErrorEncoding = $Encoding
    }
    try {
        return [System.Diagnostics.Process]::Start($info)
    } catch {
        throw (Get-InnerException $_)
    }
}

function Invoke-Captured {
    # Runs a program without a window and collects its output; returns ExitCode and
    # Output (standard output, then standard error).
    param([Parameter(Mandatory = $true)][string]$File, [AllowEmptyCollection()][string[]]$Arguments = @())
    $process = Start-RedirectedProgram -File $File -Arguments $Arguments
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

function Format-Mebibytes {
    # MiB to one decimal, half to even, full stop, no trailing zero: 0, 12.5, 340.
    param([Parameter(Mandatory = $true)][long]$Bytes)
    $mebibytes = [Math]::Round([decimal]$Bytes / 1048576, 1, [MidpointRounding]::ToEven)
    return $mebibytes.ToString('0.#', [System.Globalization.CultureInfo]::InvariantCulture)
}

function Remove-NulCharacter {
    # A NUL ends a message box's text and garbles the log.
    param([AllowEmptyString()][AllowNull()][string]$Text)
    if ($null -eq $Text) { return '' }
    return $Text.Replace([string][char]0, '')
}
