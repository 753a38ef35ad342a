# ---------------------------------------------------------------------------
# The wsl.exe bridge and its encodings: how a command runs as root in the distro,
# how wsl.exe's and Linux programs' output is decoded, and how .wslconfig is read.
# ---------------------------------------------------------------------------

function Get-AnsiEncoding {
    # The system's ANSI code page: Windows PowerShell's default encoding. Newer
    # runtimes default to UTF-8, so there the culture's ANSI code page stands in.
    if ($PSVersionTable.PSEdition -eq 'Desktop') {
        return [System.Text.Encoding]::Default
    }
    return [System.Text.Encoding]::GetEncoding([System.Globalization.CultureInfo]::CurrentCulture.TextInfo.ANSICodePage)
}

function Get-RootCommandArguments {
    # wsl.exe arguments that run a program as root in the distro, its arguments unchanged.
    param([Parameter(Mandatory = $true)][string[]]$Command)
    return @('-d', $Distro, '-u', 'root', '--') + $Command
}

function Enable-WslUtf8 {
    # wsl.exe writes its own messages in UTF-16LE unless WSL_UTF8 is 1; every wsl.exe the
    # wizard starts inherits it from here.
    [Environment]::SetEnvironmentVariable('WSL_UTF8', '1', [EnvironmentVariableTarget]::Process)
}

function Test-Utf16LeBytes {
    # A text whose odd bytes are mostly NUL, and whose even bytes are not, is UTF-16LE.
    param([Parameter(Mandatory = $true)][AllowEmptyCollection()][byte[]]$Bytes)
    $pairs = [int][Math]::Floor($Bytes.Length / 2)
    if ($pairs -eq 0) { return $false }
    $oddZeros = 0
    $evenZeros = 0
    for ($i = 0; $i -lt 2 * $pairs; $i += 2) {
        if ($Bytes[$i] -eq 0) { $evenZeros++ }
        if ($Bytes[$i + 1] -eq 0) { $oddZeros++ }
    }
    return ($oddZeros * 2 -ge $pairs -and $evenZeros * 4 -le $oddZeros)
}

function ConvertFrom-ProgramBytes {
    # Output of wsl.exe or a Linux program: UTF-16LE when it looks so (wsl.exe's own
    # messages, should WSL_UTF8 not be honoured), UTF-8 otherwise. No NUL survives.
    param([Parameter(Mandatory = $true)][AllowEmptyCollection()][byte[]]$Bytes)
    $n = $Bytes.Length
    if ($n -ge 2 -and $Bytes[0] -eq 0xFF -and $Bytes[1] -eq 0xFE) {
        $text = [System.Text.Encoding]::Unicode.GetString($Bytes, 2, $n - 2)
    } elseif (Test-Utf16LeBytes $Bytes) {
        $text = [System.Text.Encoding]::Unicode.GetString($Bytes, 0, $n - ($n % 2))
    } else {
        $text = (New-Object System.Text.UTF8Encoding $false).GetString($Bytes)
        if ($text.Length -gt 0 -and $text[0] -eq [char]0xFEFF) { $text = $text.Substring(1) }
    }
    return (Remove-NulCharacter $text)
}

function Read-StreamBytes {
    param([Parameter(Mandatory = $true)][System.IO.Stream]$Stream)
    $buffer = New-Object System.IO.MemoryStream
    $Stream.CopyTo($buffer)
    return , $buffer.ToArray()
}

function Read-ProgramLines {
    # Runs a program to its end and returns its standard output as lines, decoded as
    # wsl.exe and Linux programs write it; its error output goes to the console.
    param([Parameter(Mandatory = $true)][string]$File, [AllowEmptyCollection()][string[]]$Arguments = @())
    $process = Start-RedirectedProgram -File $File -Arguments $Arguments
    try {
        $output = New-Object System.IO.MemoryStream
        $errors = New-Object System.IO.MemoryStream
        $a = $process.StandardOutput.BaseStream.CopyToAsync($output)
        $b = $process.StandardError.BaseStream.CopyToAsync($errors)
        $process.WaitForExit()
        $a.Wait()
        $b.Wait()
        $global:LASTEXITCODE = $process.ExitCode
        $errorText = ConvertFrom-ProgramBytes $errors.ToArray()
        if ($errorText.Trim().Length -gt 0) { Write-Host $errorText.TrimEnd("`r", "`n") }
        $text = ConvertFrom-ProgramBytes $output.ToArray()
        return (Split-TextLines $text).ToArray()
    } finally {
        $process.Dispose()
    }
}

function Stop-Distro {
    [void](Invoke-Captured -File 'wsl.exe' -Arguments @('--terminate', $Distro))
}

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
