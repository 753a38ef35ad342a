# ---------------------------------------------------------------------------
# Elevation and accounts.
# ---------------------------------------------------------------------------

function Test-Administrator {
    # Under UAC an administrator's filtered token is not in the role: true only when elevated.
    $identity = [System.Security.Principal.WindowsIdentity]::GetCurrent()
    $principal = New-Object System.Security.Principal.WindowsPrincipal $identity
    return $principal.IsInRole([System.Security.Principal.WindowsBuiltInRole]::Administrator)
}

$WindowsPowerShellProgram = 'WindowsPowerShell\v1.0\powershell.exe'

function Get-ElevationStartInfo {
    # Windows PowerShell from the system folder, started in it: the shell's RunAs verb
    # would otherwise take a powershell.exe from the folder the installer runs in.
    param([Parameter(Mandatory = $true)][string]$Arguments)
    $info = New-ProgramStartInfo -File $WindowsPowerShellProgram -Arguments $Arguments
    $info.UseShellExecute = $true
    $info.Verb = 'RunAs'
    return $info
}

function Start-ElevatedInstance {
    # The RunAs verb raises the elevation prompt; a refused prompt makes Start fail.
    param([Parameter(Mandatory = $true)][string]$Arguments)
    $process = [System.Diagnostics.Process]::Start((Get-ElevationStartInfo -Arguments $Arguments))
    try {
        $process.WaitForExit()
        return $process.ExitCode
    } finally {
        $process.Dispose()
    }
}

function Get-CurrentUserSid {
    return [System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value
}

function Assert-SameAccount {
    # An elevation prompt answered with another account's credentials runs the script as
    # that account: the distro, .wslconfig and the desktop files are in the profile of the
    # user who started it, out of that account's reach. Refusal is the script's own message.
    param([AllowEmptyString()][string]$StartedBy, [Parameter(Mandatory = $true)][string]$Refusal)
    if ([string]::IsNullOrEmpty($StartedBy)) { return }
    $current = Get-CurrentUserSid
    if (-not [string]::Equals($current, $StartedBy, [System.StringComparison]::OrdinalIgnoreCase)) {
        throw $Refusal
    }
}

function Get-PathAccess {
    # A file's or folder's owner and access rules as SIDs and rights masks.
    param([Parameter(Mandatory = $true)][string]$Path)
    $folder = [System.IO.Directory]::Exists($Path)
    if ($PSVersionTable.PSEdition -eq 'Desktop') {
        if ($folder) { $security = [System.IO.Directory]::GetAccessControl($Path) } else { $security = [System.IO.File]::GetAccessControl($Path) }
    } elseif ($folder) {
        $security = [System.IO.FileSystemAclExtensions]::GetAccessControl((New-Object System.IO.DirectoryInfo $Path))
    } else {
        $security = [System.IO.FileSystemAclExtensions]::GetAccessControl((New-Object System.IO.FileInfo $Path))
    }
    return ConvertFrom-AccessSecurity -Security $security
}

function ConvertFrom-AccessSecurity {
    # A security descriptor's owner and access rules as SIDs and rights masks.
    param([Parameter(Mandatory = $true)]$Security)
    $sidType = [System.Security.Principal.SecurityIdentifier]
    $rules = foreach ($rule in $Security.GetAccessRules($true, $true, $sidType)) {
        New-Object PSObject -Property @{
            Sid    = $rule.IdentityReference.Value
            Rights = [long]$rule.FileSystemRights
            Allow  = ($rule.AccessControlType -eq [System.Security.AccessControl.AccessControlType]::Allow)
            # A rule only passed on to what the folder holds gives nothing on the folder.
            InheritOnly = (($rule.PropagationFlags -band [System.Security.AccessControl.PropagationFlags]::InheritOnly) -ne 0)
        }
    }
    return New-Object PSObject -Property @{
        Owner = $Security.GetOwner($sidType).Value; Rules = @($rules)
        # Rules of its own: nothing inherited from the folder.
        Protected = $Security.AreAccessRulesProtected
    }
}

function Write-NewFile {
    # Writes Bytes to a new file beside Path, then moves it into Path's place: whatever
    # stood there (a link, a hard link to some other file) is replaced, never written
    # through.
    param([Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)][AllowEmptyCollection()][byte[]]$Bytes)
    $temp = $Path + '.' + [guid]::NewGuid().ToString('N').Substring(0, 8) + '.tolvik-new'
    $stream = New-Object System.IO.FileStream($temp, [System.IO.FileMode]::CreateNew, [System.IO.FileAccess]::Write, [System.IO.FileShare]::None)
    try {
        $stream.Write($Bytes, 0, $Bytes.Length)
        $stream.Flush()
    } finally {
        $stream.Dispose()
    }
    try {
        # Deleting a link deletes the link, not what it points to.
        [System.IO.File]::Delete($Path)
        [System.IO.File]::Move($temp, $Path)
    } catch {
        $failure = Get-InnerException $_
        try { [System.IO.File]::Delete($temp) } catch { Write-Verbose "not deleted: $temp" }
        throw $failure
    }
}

function Test-AccountWritable {
    # True when Account could write in the folder by itself: it owns it or has a rule
    # that lets it create files there. The elevated scripts write the user's own files
    # only in such folders, so a folder setting that points elsewhere (the system
    # folder, say) gains nobody anything.
    param([Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)][string]$Account)
    $access = Get-PathAccess -Path $Path
    if ([string]$access.Owner -eq $Account) { return $true }
    foreach ($rule in @($access.Rules)) {
        if ($rule.Allow -and [string]$rule.Sid -eq $Account -and ([long]$rule.Rights -band 0x2) -ne 0 -and
            -not ($null -ne $rule.PSObject.Properties['InheritOnly'] -and $rule.InheritOnly)) { return $true }
    }
    return $false
}

function Assert-AccountWritable {
    # A folder or file of the user's that the elevated scripts may write: no link, and
    # one that the user could write by itself.
    param([Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)][string]$Account)
    if ([System.IO.File]::Exists($Path) -and (Test-ReparsePoint $Path)) {
        throw "$Path é um link; o Tolvik não grava através dele."
    }
    if (-not (Test-AccountWritable -Path $Path -Account $Account)) {
        throw "$Path não pertence à sua conta; o Tolvik não grava nem apaga arquivos ali."
    }
}

function Test-ReparsePoint {
    # True for a link of any kind (junction, symbolic link, mount point).
    param([Parameter(Mandatory = $true)][string]$Path)
    return (([System.IO.File]::GetAttributes($Path) -band [System.IO.FileAttributes]::ReparsePoint) -ne 0)
}

function Find-DiskImage {
    # The first virtual disk (.vhdx) under Path, links not followed; nothing when there is none.
    param([Parameter(Mandatory = $true)][string]$Path)
    if (Test-ReparsePoint $Path) { return $null }
    foreach ($file in [System.IO.Directory]::GetFiles($Path, '*.vhdx')) { return $file }
    foreach ($folder in [System.IO.Directory]::GetDirectories($Path)) {
        $found = Find-DiskImage -Path $folder
        if ($null -ne $found) { return $found }
    }
    return $null
}
