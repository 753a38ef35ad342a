# ---------------------------------------------------------------------------
# The wizard's Windows seams: each wraps one platform call, so the logic around them
# can be tested with mocks where Windows is not at hand.
# ---------------------------------------------------------------------------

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

function Get-HypervisorPresent {
    # True while a hypervisor runs (Hyper-V, or virtualization-based security): the
    # processors then hide the firmware setting and report it as off.
    return (Get-CimInstance -ClassName Win32_ComputerSystem).HypervisorPresent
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

function Set-UninstallEntry {
    # Writes the installed-programs entry: integers as DWORD values, the rest as strings.
    param([Parameter(Mandatory = $true)][System.Collections.IDictionary]$Values)
    if (-not (Test-Path -LiteralPath $UninstallRegistryKey)) { [void](New-Item -Path $UninstallRegistryKey -Force) }
    foreach ($name in $Values.Keys) {
        $value = $Values[$name]
        $type = if ($value -is [int] -or $value -is [long]) { 'DWord' } else { 'String' }
        [void](New-ItemProperty -LiteralPath $UninstallRegistryKey -Name $name -Value $value -PropertyType $type -Force)
    }
}

function Find-WindowlessWsl {
    # wslg.exe behaves as wsl.exe but is a windowed program, so it starts without a
    # console. The WSL that runs systemd in a distro ships it beside wsl.exe, in the
    # machine's program folder (the known folder, not the environment's), or in the
    # system folder. Returns its full path, or nothing when it is not there.
    $candidates = @()
    $programFiles = Get-ProgramFilesFolder
    if (-not [string]::IsNullOrEmpty($programFiles)) { $candidates += [System.IO.Path]::Combine($programFiles, 'WSL', 'wslg.exe') }
    $candidates += Resolve-SystemProgram 'wslg.exe'
    foreach ($candidate in $candidates) {
        if ([System.IO.File]::Exists($candidate)) { return $candidate }
    }
    return $null
}

function Set-LogonEntry {
    # Writes one named command into a Run key; a value of that name is replaced.
    param([Parameter(Mandatory = $true)][string]$Key, [Parameter(Mandatory = $true)][string]$Name, [Parameter(Mandatory = $true)][string]$Command)
    if (-not (Test-Path -LiteralPath $Key)) { [void](New-Item -Path $Key -Force) }
    [void](New-ItemProperty -LiteralPath $Key -Name $Name -Value $Command -PropertyType String -Force)
}

function Get-MachineDataFolder {
    # ProgramData, from the system's known folder.
    return [Environment]::GetFolderPath([Environment+SpecialFolder]::CommonApplicationData)
}

function Show-FolderPicker {
    # The system's folder picker; returns the chosen folder, or nothing when it was not ended with OK.
    param([Parameter(Mandatory = $true)][string]$Description)
    $dialog = New-Object System.Windows.Forms.FolderBrowserDialog
    try {
        $dialog.Description = $Description
        if ($dialog.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) { return $dialog.SelectedPath }
        return $null
    } finally {
        $dialog.Dispose()
    }
}

function Wait-Seconds {
    param([Parameter(Mandatory = $true)][int]$Seconds)
    Start-Sleep -Seconds $Seconds
}

function Start-InstallLog {
    # The console transcript; a file of the same name is replaced.
    param([Parameter(Mandatory = $true)][string]$Path)
    [void](Start-Transcript -LiteralPath $Path -Force)
}

function Stop-InstallLog {
    [void](Stop-Transcript)
}

function New-FolderSecurity {
    # Owner Administrators, nothing inherited, everything passed on to what the folder
    # holds. Grants lists SID and rights pairs.
    param([Parameter(Mandatory = $true)][object[]]$Grants)
    $security = New-Object System.Security.AccessControl.DirectorySecurity
    $security.SetOwner((New-Object System.Security.Principal.SecurityIdentifier $TrustedSids[0]))
    $security.SetAccessRuleProtection($true, $false)
    $inherit = [System.Security.AccessControl.InheritanceFlags]'ContainerInherit, ObjectInherit'
    foreach ($grant in $Grants) {
        $rule = New-Object System.Security.AccessControl.FileSystemAccessRule(
            (New-Object System.Security.Principal.SecurityIdentifier $grant[0]), [System.Security.AccessControl.FileSystemRights]$grant[1], $inherit,
            [System.Security.AccessControl.PropagationFlags]::None, [System.Security.AccessControl.AccessControlType]::Allow)
        $security.AddAccessRule($rule)
    }
    return $security
}

function New-TrustedFolderSecurity {
    # Administrators and SYSTEM change, users read.
    return New-FolderSecurity -Grants @(
        @($TrustedSids[0], 'FullControl'), @($TrustedSids[1], 'FullControl'), @($UsersSid, 'ReadAndExecute'))
}

function New-SecuredDirectory {
    # Creates the folder with Security from its first moment; an existing one is left as it is.
    param([Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)]$Security)
    if ($PSVersionTable.PSEdition -eq 'Desktop') {
        [void][System.IO.Directory]::CreateDirectory($Path, $Security)
    } else {
        [System.IO.FileSystemAclExtensions]::Create((New-Object System.IO.DirectoryInfo $Path), $Security)
    }
}

function New-TrustedFolder {
    # Creates the folder, and each missing parent, with the trusted rules from its first
    # moment: a parent made here must not inherit rules that let others rename it.
    param([Parameter(Mandatory = $true)][string]$Path)
    $missing = @()
    $folder = $Path
    while (-not [string]::IsNullOrEmpty($folder) -and -not [System.IO.Directory]::Exists($folder)) {
        $missing = @($folder) + $missing
        $folder = [System.IO.Path]::GetDirectoryName($folder)
    }
    foreach ($item in $missing) { New-SecuredDirectory -Path $item -Security (New-TrustedFolderSecurity) }
}

function Set-PrivateFolderAccess {
    # The folder (made when missing) and all it holds open to Administrators, SYSTEM and
    # Account only; Account gets Rights. What the folder holds takes these rules on.
    param([Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)][string]$Account,
        [Parameter(Mandatory = $true)][ValidateSet('ReadAndExecute', 'Modify')][string]$Rights)
    $security = New-FolderSecurity -Grants @(@($TrustedSids[0], 'FullControl'), @($TrustedSids[1], 'FullControl'), @($Account, $Rights))
    if (-not [System.IO.Directory]::Exists($Path)) {
        New-SecuredDirectory -Path $Path -Security $security
        return
    }
    if ($PSVersionTable.PSEdition -eq 'Desktop') {
        [System.IO.Directory]::SetAccessControl($Path, $security)
    } else {
        [System.IO.FileSystemAclExtensions]::SetAccessControl((New-Object System.IO.DirectoryInfo $Path), $security)
    }
}

function Move-FolderAside {
    # Renames the folder (a link is renamed itself, not what it points to).
    param([Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)][string]$Destination)
    [System.IO.Directory]::Move($Path, $Destination)
}

function Write-RestrictedFile {
    # Creates Path holding Bytes, readable and writable only by the accounts named by
    # Sids. The file is created with those access rules (nothing inherited from the
    # folder), so its content is never readable by anyone else, not even for a moment.
    param(
        [Parameter(Mandatory = $true)][string]$Path,
        [Parameter(Mandatory = $true)][AllowEmptyCollection()][byte[]]$Bytes,
        [Parameter(Mandatory = $true)][string[]]$Sids
    )
    $full = Resolve-FullPath $Path
    # A file left by somebody else may carry rules of its own: it goes first.
    if ([System.IO.File]::Exists($full)) { [System.IO.File]::Delete($full) }
    $security = New-Object System.Security.AccessControl.FileSecurity
    $security.SetOwner((New-Object System.Security.Principal.SecurityIdentifier $TrustedSids[0]))
    $security.SetAccessRuleProtection($true, $false)
    foreach ($sid in $Sids) {
        $identity = New-Object System.Security.Principal.SecurityIdentifier $sid
        $rule = New-Object System.Security.AccessControl.FileSystemAccessRule($identity,
            [System.Security.AccessControl.FileSystemRights]::FullControl,
            [System.Security.AccessControl.AccessControlType]::Allow)
        $security.AddAccessRule($rule)
    }
    $rights = [System.Security.AccessControl.FileSystemRights]::Write -bor [System.Security.AccessControl.FileSystemRights]::Synchronize
    if ($PSVersionTable.PSEdition -eq 'Desktop') {
        $stream = New-Object System.IO.FileStream($full, [System.IO.FileMode]::CreateNew, $rights,
            [System.IO.FileShare]::None, 4096, [System.IO.FileOptions]::None, $security)
    } else {
        $stream = [System.IO.FileSystemAclExtensions]::Create((New-Object System.IO.FileInfo $full),
            [System.IO.FileMode]::CreateNew, $rights, [System.IO.FileShare]::None, 4096,
            [System.IO.FileOptions]::None, $security)
    }
    try {
        $stream.Write($Bytes, 0, $Bytes.Length)
        $stream.Flush()
    } finally {
        $stream.Dispose()
    }
}

function Test-RestrictedAccess {
    # True for the access rules that Write-RestrictedFile gives: nothing inherited, only
    # Allow rules for the accounts named by Sids, and an owner among them. A standard
    # user, or the installing account unelevated, can plant a file with any rules but
    # cannot make Administrators or SYSTEM its owner, so such a file fails here.
    param([Parameter(Mandatory = $true)]$Access, [Parameter(Mandatory = $true)][string[]]$Sids)
    if ($null -eq $Access.PSObject.Properties['Protected'] -or -not $Access.Protected) { return $false }
    if ($Sids -notcontains [string]$Access.Owner) { return $false }
    foreach ($rule in @($Access.Rules)) {
        if (-not $rule.Allow -or $Sids -notcontains [string]$rule.Sid) { return $false }
    }
    return $true
}

function Test-RestrictedFile {
    # True when Path is no link and carries the rules of Write-RestrictedFile.
    param([Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)][string[]]$Sids)
    $full = Resolve-FullPath $Path
    if (Test-ReparsePoint $full) { return $false }
    return (Test-RestrictedAccess -Access (Get-PathAccess -Path $full) -Sids $Sids)
}

function Read-ResponseText {
    # A response's whole body as UTF-8 text; a body over MaxBytes raises TooLarge.
    param(
        [Parameter(Mandatory = $true)]$Response,
        [Parameter(Mandatory = $true)][long]$MaxBytes,
        [Parameter(Mandatory = $true)][string]$TooLarge
    )
    $body = $Response.GetResponseStream()
    try {
        $buffer = New-Object System.IO.MemoryStream
        $chunk = New-Object byte[] 65536
        while ($true) {
            $read = $body.Read($chunk, 0, $chunk.Length)
            if ($read -le 0) { break }
            if ($buffer.Length + $read -gt $MaxBytes) { throw $TooLarge }
            $buffer.Write($chunk, 0, $read)
        }
    } finally {
        $body.Dispose()
    }
    return (New-Object System.Text.UTF8Encoding $false).GetString($buffer.ToArray())
}

function Invoke-ReservationRequest {
    # One HTTP POST of a JSON body; returns Status and Body (UTF-8 text). Errors of the
    # connection are raised with the client's own message.
    param(
        [Parameter(Mandatory = $true)][string]$Uri,
        [Parameter(Mandatory = $true)][string]$Body,
        [AllowEmptyString()][AllowNull()][string]$Credential
    )
    $response = Send-JsonRequest -Method POST -Uri $Uri -Body $Body -Credential $Credential
    try {
        $status = [int]$response.StatusCode
        $text = Read-ResponseText -Response $response -MaxBytes $ReservationMaxBytes -TooLarge 'A resposta do serviço de reserva é grande demais.'
        if ($text.Length -gt 0 -and $text[0] -eq [char]0xFEFF) { $text = $text.Substring(1) }
        return New-Object PSObject -Property @{ Status = $status; Body = $text }
    } finally {
        $response.Close()
    }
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

function Invoke-Program {
    # Runs a program on the wizard's console (standard streams inherited) and returns its exit code.
    param([Parameter(Mandatory = $true)][string]$File, [AllowEmptyCollection()][string[]]$Arguments = @())
    $info = New-ProgramStartInfo -File $File -Arguments (Join-CommandLine $Arguments)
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
