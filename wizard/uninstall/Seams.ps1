# ---------------------------------------------------------------------------
# The uninstaller's Windows seams, each wrapping one platform call, and its log.
# ---------------------------------------------------------------------------

function Get-DocumentsFolder {
    $folder = [Environment]::GetFolderPath([Environment+SpecialFolder]::MyDocuments)
    if ([string]::IsNullOrEmpty($folder)) { throw 'A pasta Documentos não foi encontrada.' }
    return $folder
}

function Get-RegisteredInstallBase {
    # The install base that the installed-programs entry names; nothing when there is no entry.
    $entry = Get-ItemProperty -LiteralPath $UninstallRegistryKey -ErrorAction SilentlyContinue
    if ($null -eq $entry -or $null -eq $entry.PSObject.Properties['InstallLocation']) { return $null }
    $location = [string]$entry.InstallLocation
    if ($location.Length -eq 0) { return $null }
    return $location
}

function Get-RegisteredInstaller {
    # The account (SID) that installed Tolvik, as its installed-programs entry records
    # it; nothing for an entry without one.
    $entry = Get-ItemProperty -LiteralPath $UninstallRegistryKey -ErrorAction SilentlyContinue
    if ($null -eq $entry -or $null -eq $entry.PSObject.Properties['InstalledBy']) { return $null }
    return [string]$entry.InstalledBy
}

function Test-DistroInRegistry {
    # True when WSL's registry of this account names the distro.
    param([Parameter(Mandatory = $true)][string]$Name)
    $root = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Lxss'
    if (-not (Test-Path -LiteralPath $root)) { return $false }
    foreach ($key in @(Get-ChildItem -LiteralPath $root)) {
        $values = Get-ItemProperty -LiteralPath $key.PSPath
        if ($null -ne $values.PSObject.Properties['DistributionName'] -and
            [string]::Equals([string]$values.DistributionName, $Name, [System.StringComparison]::OrdinalIgnoreCase)) { return $true }
    }
    return $false
}

function Remove-UninstallEntry {
    if (Test-Path -LiteralPath $UninstallRegistryKey) { Remove-Item -LiteralPath $UninstallRegistryKey -Recurse -Force }
}

function Get-LogonEntry {
    # The command of the Run key's value of that name; nothing when there is none.
    param([Parameter(Mandatory = $true)][string]$Key, [Parameter(Mandatory = $true)][string]$Name)
    $values = Get-ItemProperty -LiteralPath $Key -ErrorAction SilentlyContinue
    if ($null -eq $values -or $null -eq $values.PSObject.Properties[$Name]) { return $null }
    return [string]$values.$Name
}

function Remove-LogonEntry {
    param([Parameter(Mandatory = $true)][string]$Key, [Parameter(Mandatory = $true)][string]$Name)
    Remove-ItemProperty -LiteralPath $Key -Name $Name -Force
}

function New-ArchiveStream {
    # The saved archive; an existing file of that name is never overwritten.
    param([Parameter(Mandatory = $true)][string]$Path)
    return New-Object System.IO.FileStream($Path, [System.IO.FileMode]::CreateNew, [System.IO.FileAccess]::Write,
        [System.IO.FileShare]::None)
}

function Get-TarProgram {
    # Windows' own tar.exe from the system folder, never one found elsewhere on the path.
    return Resolve-SystemProgram 'tar.exe'
}

function Invoke-ReleaseRequest {
    # One HTTP DELETE with a JSON body; returns the status. Connection errors are raised
    # with the client's own message.
    param(
        [Parameter(Mandatory = $true)][string]$Uri,
        [Parameter(Mandatory = $true)][string]$Body,
        [AllowEmptyString()][AllowNull()][string]$Credential
    )
    $response = Send-JsonRequest -Method DELETE -Uri $Uri -Body $Body -Credential $Credential
    try {
        return [int]$response.StatusCode
    } finally {
        $response.Close()
    }
}

function Invoke-Decoded {
    # Runs a program to its end; returns ExitCode, Output (standard output) and Error,
    # each decoded as wsl.exe and Linux programs write them.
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
        return New-Object PSObject -Property @{
            ExitCode = $process.ExitCode
            Output   = ConvertFrom-ProgramBytes $output.ToArray()
            Error    = ConvertFrom-ProgramBytes $errors.ToArray()
        }
    } finally {
        $process.Dispose()
    }
}

function Split-NonEmptyLines {
    param([AllowEmptyString()][string]$Text)
    return @($Text -split "`r`n|`n|`r" | Where-Object { $_.Length -gt 0 })
}

function Write-UninstallLog {
    # One line on the console and in the log file, with the time.
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Text)
    $line = (Get-Date).ToString('HH:mm:ss', [System.Globalization.CultureInfo]::InvariantCulture) + ' ' + (Remove-NulCharacter $Text)
    Write-Host $line
    if ($null -ne $UninstallState.LogStream) {
        $bytes = (New-Object System.Text.UTF8Encoding $false).GetBytes($line + "`r`n")
        $UninstallState.LogStream.Write($bytes, 0, $bytes.Length)
        $UninstallState.LogStream.Flush()
    }
}

function Start-UninstallLog {
    # A new file in the temporary folder (the install base, where the wizard logs, goes
    # away), kept open to the end: the name is never opened again, so nothing put in its
    # place is written through. Without a folder of the user's own, the console only.
    $folder = [System.IO.Path]::GetTempPath()
    $path = [System.IO.Path]::Combine($folder, 'Tolvik-uninstall-' + (Get-TimeStamp) + '.log')
    try {
        Assert-AccountWritable -Path $folder -Account (Get-CurrentUserSid)
        $UninstallState.LogStream = New-Object System.IO.FileStream($path, [System.IO.FileMode]::CreateNew,
            [System.IO.FileAccess]::Write, [System.IO.FileShare]::Read)
        $UninstallState.LogPath = $path
    } catch {
        Write-Host "Log não gravado em ${path}: $((Get-InnerException $_).Message)"
    }
    Write-UninstallLog "Desinstalador do Tolvik $ProductVersion"
    return $path
}
