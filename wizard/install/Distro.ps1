# ---------------------------------------------------------------------------
# The distro: every wsl.exe call of the wizard, and the WSL setting that keeps the
# idle distro running.
# ---------------------------------------------------------------------------

function Invoke-Checked {
    # Runs a program on the console; a non-zero exit code is an error.
    param([Parameter(Mandatory = $true)][string]$File, [AllowEmptyCollection()][string[]]$Arguments = @())
    $code = Invoke-Program -File $File -Arguments $Arguments
    if ($code -ne 0) {
        throw "$File terminou com código $code"
    }
}

function Invoke-AsRoot {
    # Runs a program in the distro as root on the console; returns the exit code.
    param([Parameter(Mandatory = $true)][string[]]$Command)
    return Invoke-Program -File 'wsl.exe' -Arguments (Get-RootCommandArguments $Command)
}

function Read-AsRoot {
    # Runs a program in the distro as root and returns its output lines.
    param([Parameter(Mandatory = $true)][string[]]$Command)
    return @(Read-ProgramLines -File 'wsl.exe' -Arguments (Get-RootCommandArguments $Command))
}

function Test-WslUsable {
    return ((Invoke-Captured -File 'wsl.exe' -Arguments @('--status')).ExitCode -eq 0)
}

function Install-WslPlatform {
    [void](Invoke-Program -File 'wsl.exe' -Arguments @('--install', '--no-distribution'))
}

function ConvertFrom-DistroListing {
    # The names of a wsl.exe listing, one a line. wsl.exe lists in UTF-16LE; read as
    # single-byte text a NUL follows every character.
    param([AllowEmptyCollection()][string[]]$Lines = @())
    $names = foreach ($line in $Lines) {
        $name = (Remove-NulCharacter $line).Trim()
        if ($name.Length -gt 0) { $name }
    }
    return @($names)
}

function Get-RegisteredDistroName {
    return @(ConvertFrom-DistroListing @(Read-ProgramLines -File 'wsl.exe' -Arguments @('--list', '--quiet')))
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
        $info = New-ProgramStartInfo -File 'wsl.exe' -Arguments "-d $Distro -u root -- sh -c `"umask 077; cat > '$Destination'`""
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
            $errorText = ConvertFrom-ProgramBytes (Read-StreamBytes $process.StandardError.BaseStream)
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

function Invoke-Echoed {
    # Runs a program and writes its output lines through the host as they arrive, so that
    # the installation log holds them: a transcript misses what a program writes straight
    # to the console. Standard error follows once the program has ended. Returns the exit code.
    param([Parameter(Mandatory = $true)][string]$File, [AllowEmptyCollection()][string[]]$Arguments = @())
    $process = Start-RedirectedProgram -File $File -Arguments $Arguments -Encoding (New-Object System.Text.UTF8Encoding $false)
    try {
        # Standard error as bytes, so that wsl.exe's own UTF-16LE messages can be told apart.
        $errorBytes = New-Object System.IO.MemoryStream
        $errors = $process.StandardError.BaseStream.CopyToAsync($errorBytes)
        while ($true) {
            $line = $process.StandardOutput.ReadLine()
            if ($null -eq $line) { break }
            Write-Host (Remove-NulCharacter $line)
        }
        $process.WaitForExit()
        $errors.Wait()
        $errorText = ConvertFrom-ProgramBytes $errorBytes.ToArray()
        if ($errorText.Length -gt 0) { Write-Host $errorText.TrimEnd("`r", "`n") }
        $global:LASTEXITCODE = $process.ExitCode
        return $process.ExitCode
    } finally {
        $process.Dispose()
    }
}

function Invoke-Provisioning {
    $code = Invoke-Echoed -File 'wsl.exe' -Arguments (Get-RootCommandArguments @('bash', "$StagingDir/setup-tolvik.sh", "$StagingDir/payload.tar.gz", "$StagingDir/endpoint.json"))
    if ($code -ne 0) {
        throw 'Falha ao configurar o serviço Tolvik.'
    }
}

function Remove-StagingFolder {
    [void](Invoke-AsRoot @('rm', '-rf', $StagingDir))
}

function Get-RunningDistroName {
    # The running distros; nothing is known (null) when the listing fails.
    $result = Invoke-Captured -File 'wsl.exe' -Arguments @('--list', '--running', '--quiet')
    if ($result.ExitCode -ne 0) { return $null }
    return , @(ConvertFrom-DistroListing ($result.Output -split "`r`n|`n|`r"))
}

function Stop-DistroForSettings {
    # WSL reads .wslconfig when its virtual machine starts, not when a distro starts: a
    # terminated distro that starts again in the running machine keeps the old idle
    # time-out. When no other distro runs, shutting WSL down costs the user nothing and the
    # next start reads the new setting. Otherwise only this distro stops, and the caller
    # keeps it running until the machine restarts. Returns true when WSL was shut down.
    $running = Get-RunningDistroName
    if ($null -ne $running -and
        @($running | Where-Object { -not [string]::Equals($_, $Distro, [System.StringComparison]::OrdinalIgnoreCase) }).Count -eq 0) {
        [void](Invoke-Captured -File 'wsl.exe' -Arguments @('--shutdown'))
        return $true
    }
    Stop-Distro
    Write-Host ('Outras distribuições do WSL estão em execução; o WSL não foi reiniciado. A configuração ' +
        'instanceIdleTimeout vale a partir do próximo início do WSL; até lá um processo oculto mantém o Tolvik ativo.')
    return $false
}

function Start-DistroKeeper {
    # A wsl.exe client that never ends keeps the distro from idling out, without a window,
    # until the user signs out or WSL stops. Not waited for.
    $info = New-ProgramStartInfo -File 'wsl.exe' -Arguments (Join-CommandLine (Get-RootCommandArguments @('sleep', 'infinity')))
    $info.CreateNoWindow = $true
    $process = [System.Diagnostics.Process]::Start($info)
    $process.Dispose()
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
    # The file is the user's: read and written only as the user could, never through a link.
    $path = [System.IO.Path]::Combine($env:USERPROFILE, '.wslconfig')
    $account = Get-CurrentUserSid
    Assert-AccountWritable -Path $env:USERPROFILE -Account $account
    $stamp = Get-TimeStamp
    $lines = New-Object System.Collections.Generic.List[string]
    if ([System.IO.File]::Exists($path)) {
        Assert-AccountWritable -Path $path -Account $account
        $bytes = [System.IO.File]::ReadAllBytes($path)
        Write-NewFile -Path "$path.tolvik-$stamp.bak" -Bytes $bytes
        $lines = Split-TextLines (ConvertFrom-SettingsBytes $bytes)
    } else {
        # An empty note that there was no file: the uninstaller then removes what was added.
        Write-NewFile -Path "$path.tolvik-$stamp.none" -Bytes ([byte[]]@())
    }
    $lines = Set-IdleTimeoutLine $lines

    $builder = New-Object System.Text.StringBuilder
    foreach ($line in $lines) { [void]$builder.Append($line).Append("`r`n") }
    Write-NewFile -Path $path -Bytes ((New-Object System.Text.UTF8Encoding $false).GetBytes($builder.ToString()))
}
