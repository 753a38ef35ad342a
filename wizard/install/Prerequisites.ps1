# ---------------------------------------------------------------------------
# Before the installation: elevation, the virtualisation prerequisites, failures
# before the installation log, and a trusted install base.
# ---------------------------------------------------------------------------

function Get-ElevatedArguments {
    # Paths go inside literal double quotes, unescaped, as the relaunch has always passed them.
    param(
        [Parameter(Mandatory = $true)][string]$ScriptPath,
        [Parameter(Mandatory = $true)][AllowEmptyString()][string]$SetupScript,
        [Parameter(Mandatory = $true)][AllowEmptyString()][string]$Payload,
        [Parameter(Mandatory = $true)][AllowEmptyString()][string]$StatusUi,
        [string]$Uninstaller = '',
        [string]$StartedBy = ''
    )
    $parts = @(
        '-NoProfile', '-ExecutionPolicy', 'Bypass',
        '-File', ('"' + $ScriptPath + '"'),
        '-SetupScript', ('"' + $SetupScript + '"'),
        '-Payload', ('"' + $Payload + '"'),
        '-StatusUi', ('"' + $StatusUi + '"')
    )
    if ($Uninstaller.Length -gt 0) { $parts += @('-Uninstaller', ('"' + $Uninstaller + '"')) }
    # The elevated copy compares its account with this one (a SID holds no quote or space).
    if ($StartedBy.Length -gt 0) { $parts += @('-StartedBy', ('"' + $StartedBy + '"')) }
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
    # While a hypervisor runs the processors report the firmware setting as off, and the
    # running hypervisor is itself the proof that it is on.
    $hypervisor = $false
    try {
        $hypervisor = ((Get-HypervisorPresent) -eq $true)
    } catch {
        $hypervisor = $false
    }
    $values = @()
    if (-not $hypervisor) {
        try {
            $values = @(Get-ProcessorRecord | ForEach-Object { $_.VirtualizationFirmwareEnabled } |
                    Where-Object { $null -ne $_ })
        } catch {
            $values = @()
        }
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

function Write-EarlyFailureLog {
    # Writes the failure to a log file: in the install base's logs when the base is known
    # and trusted, else in the temporary folder. Returns the file's path.
    param(
        [Parameter(Mandatory = $true)][AllowEmptyString()][string]$Text,
        [AllowEmptyString()][AllowNull()][string]$InstallBase
    )
    $name = 'install-' + (Get-TimeStamp) + '.log'
    $places = @()
    if (-not [string]::IsNullOrEmpty($InstallBase)) { $places += , @([System.IO.Path]::Combine($InstallBase, 'logs'), $name, $false) }
    $places += , @([System.IO.Path]::GetTempPath(), ('Tolvik-' + $name), $true)
    $path = $null
    foreach ($place in $places) {
        $path = [System.IO.Path]::Combine($place[0], $place[1])
        try {
            # The temporary folder is the user's: written only when the user could write
            # there too, and as a new file, never through one that stands there.
            if ($place[2]) { Assert-AccountWritable -Path $place[0] -Account (Get-CurrentUserSid) }
            else { [void][System.IO.Directory]::CreateDirectory($place[0]) }
            $bytes = (New-Object System.Text.UTF8Encoding $false).GetBytes($Text)
            $stream = New-Object System.IO.FileStream($path, [System.IO.FileMode]::CreateNew, [System.IO.FileAccess]::Write, [System.IO.FileShare]::None)
            try { $stream.Write($bytes, 0, $bytes.Length) } finally { $stream.Dispose() }
            return $path
        } catch {
            Write-Verbose "log not written: $path"
        }
    }
    return $path
}

function Show-EarlyFailure {
    # Failures before the installation log get the same box as later ones, and a log file
    # of their own that the box names. Returns the exit code.
    param([Parameter(Mandatory = $true)]$ErrorRecord, [AllowEmptyString()][AllowNull()][string]$InstallBase)
    $failure = Get-InnerException $ErrorRecord
    $message = Remove-NulCharacter $failure.Message
    $crlf = "`r`n"
    $text = 'Tolvik ' + $ProductVersion + ' - ' + (Get-TimeStamp) + $crlf + 'Falha na instalação: ' + $message + $crlf
    $trace = [string]$ErrorRecord.ScriptStackTrace
    if ($trace.Length -gt 0) { $text += (Remove-NulCharacter $trace).Replace("`r`n", "`n").Replace("`n", $crlf) + $crlf }
    Show-Failure -Message $message -LogPath (Write-EarlyFailureLog -Text $text -InstallBase $InstallBase)
    return 1
}

# ---------------------------------------------------------------------------
# Install base: only administrators and SYSTEM may change what the wizard runs
# ---------------------------------------------------------------------------

# Rights that let an account change a folder or what it holds: write or append data,
# extended attributes, attributes, delete children, delete, change rules or owner, and
# the generic write and all.
$ChangeRightsMask = [long](0x2 -bor 0x4 -bor 0x10 -bor 0x40 -bor 0x100 -bor 0x10000 -bor 0x40000 -bor 0x80000 -bor 0x10000000 -bor 0x40000000)
# Rights on a folder above the install base that let an account move or replace the way
# to it: delete, delete a child (which renames it too), change rules or owner, generic all.
# Creating new entries beside it (ProgramData allows that to everyone) changes nothing.
$ParentChangeMask = [long](0x40 -bor 0x10000 -bor 0x40000 -bor 0x80000 -bor 0x10000000)
# Creator owner, creator group and owner rights stand for the owner or the creator of a
# child, which are trusted once the folder is.
$CreatorSids = @('S-1-3-0', 'S-1-3-1', 'S-1-3-4')

function Get-UntrustedAccess {
    # Why anyone but the accounts in Owners could change the item: an owner outside
    # Owners, or an Allow rule with a right of Mask for an account outside Owners and
    # Writers. None when it is trusted.
    param(
        [Parameter(Mandatory = $true)]$Access,
        [long]$Mask = $ChangeRightsMask,
        [string[]]$Owners = $TrustedSids,
        [AllowEmptyCollection()][string[]]$Writers = @()
    )
    $reasons = @()
    if ($Owners -notcontains [string]$Access.Owner) { $reasons += "dono $($Access.Owner)" }
    foreach ($rule in @($Access.Rules)) {
        $sid = [string]$rule.Sid
        if (-not $rule.Allow -or $Owners -contains $sid -or $Writers -contains $sid -or $CreatorSids -contains $sid) { continue }
        if ($null -ne $rule.PSObject.Properties['InheritOnly'] -and $rule.InheritOnly) { continue }
        if (([long]$rule.Rights -band $Mask) -ne 0) { $reasons += "escrita para $sid" }
    }
    return @($reasons | Select-Object -Unique)
}

function Get-AccessProblem {
    # The reasons for one item, each naming it; unreadable rules are a reason too.
    param([Parameter(Mandatory = $true)][string]$Path, [long]$Mask = $ChangeRightsMask, [string[]]$Owners = $TrustedSids,
        [AllowEmptyCollection()][string[]]$Writers = @())
    try {
        if (Test-ReparsePoint $Path) { return @("${Path}: é um link") }
        $reasons = @(Get-UntrustedAccess -Access (Get-PathAccess -Path $Path) -Mask $Mask -Owners $Owners -Writers $Writers)
    } catch {
        # Rules that an administrator may not even read are no one's to keep.
        $reasons = @("regras ilegíveis: $((Get-InnerException $_).Message)")
    }
    return @($reasons | ForEach-Object { "${Path}: $_" })
}

function Get-ParentProblem {
    # What lets a non-administrator move, rename or replace a folder above Path.
    param([Parameter(Mandatory = $true)][string]$Path)
    $problems = @()
    $parent = [System.IO.Path]::GetDirectoryName($Path)
    while (-not [string]::IsNullOrEmpty($parent)) {
        if ([System.IO.Directory]::Exists($parent)) {
            $problems += @(Get-AccessProblem -Path $parent -Mask $ParentChangeMask -Owners ($TrustedSids + $TrustedInstallerSid))
        }
        $parent = [System.IO.Path]::GetDirectoryName($parent)
    }
    return $problems
}

function Test-DistroFolderName {
    param([Parameter(Mandatory = $true)][string]$Name)
    return ($Name -eq 'distro' -or $Name -like 'distro-*')
}

function Get-ForeignEntry {
    # The names in the install base that the wizard does not make.
    param([Parameter(Mandatory = $true)][string]$Path)
    $foreign = foreach ($entry in [System.IO.Directory]::GetFileSystemEntries($Path)) {
        $name = [System.IO.Path]::GetFileName($entry)
        $ours = ($InstallBaseFileNames -contains $name -or $name -like $NewFilePattern)
        if ([System.IO.Directory]::Exists($entry)) {
            $ours = @($InstallBaseFolderPatterns | Where-Object { $name -like $_ }).Count -gt 0
        }
        if (-not $ours) { $name }
    }
    return @($foreign)
}

function Get-TreeProblem {
    # What in the install base a non-administrator owns or may change: the folder and
    # everything in it, links not followed. A distro folder may also be changed by the
    # installing account (Account), and what it holds belongs to WSL: it is not looked into.
    param([Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)][string]$Account)
    $problems = @(Get-AccessProblem -Path $Path)
    if ($problems.Count -gt 0) { return $problems }
    $pending = New-Object System.Collections.Generic.Queue[string]
    $pending.Enqueue($Path)
    while ($pending.Count -gt 0) {
        $folder = $pending.Dequeue()
        foreach ($entry in [System.IO.Directory]::GetFileSystemEntries($folder)) {
            $distro = ($folder -eq $Path -and [System.IO.Directory]::Exists($entry) -and (Test-DistroFolderName ([System.IO.Path]::GetFileName($entry))))
            $writers = if ($distro) { @($Account) } else { @() }
            $found = @(Get-AccessProblem -Path $entry -Writers $writers)
            $problems += $found
            if ($found.Count -eq 0 -and -not $distro -and [System.IO.Directory]::Exists($entry)) { $pending.Enqueue($entry) }
        }
    }
    return $problems
}

function Get-AsideName {
    # A free name beside Path for a folder that is moved out of the way.
    param([Parameter(Mandatory = $true)][string]$Path)
    $stem = $Path.TrimEnd('\', '/') + '-anterior-' + (Get-TimeStamp)
    $candidate = $stem
    for ($n = 2; [System.IO.Directory]::Exists($candidate) -or [System.IO.File]::Exists($candidate); $n++) { $candidate = "$stem-$n" }
    return $candidate
}

function Initialize-InstallBase {
    # Makes sure that the install base, and the way to it, are Tolvik's and out of other
    # accounts' reach before anything in it is read, run or written. Typed says the user
    # typed the folder (it is not the default one). Returns the notes for the log and the
    # completion dialog; refuses with the reason when the base cannot be made safe.
    param([Parameter(Mandatory = $true)][string]$Path, [switch]$Typed, [Parameter(Mandatory = $true)][string]$Account)
    $parents = @(Get-ParentProblem -Path $Path)
    if ($parents.Count -gt 0) {
        throw ("A pasta de instalação $Path está dentro de uma pasta que outras contas podem mover ou alterar " +
            "($($parents -join '; ')). Escolha outra pasta.")
    }
    $exists = ([System.IO.Directory]::Exists($Path) -or [System.IO.File]::Exists($Path))
    if (-not $exists) {
        New-TrustedFolder -Path $Path
    } elseif ($Typed -and [System.IO.Directory]::Exists($Path) -and -not (Test-ReparsePoint $Path)) {
        $foreign = @(Get-ForeignEntry -Path $Path)
        if ($foreign.Count -gt 0) {
            throw ("A pasta $Path já contém arquivos que não são do Tolvik ($(($foreign | Select-Object -First 5) -join ', ')). " +
                'Escolha uma pasta nova ou vazia para o Tolvik.')
        }
    }
    # Checked also after creating it: someone may have made the folder first in between.
    $problems = @()
    if ([System.IO.File]::Exists($Path) -and -not [System.IO.Directory]::Exists($Path)) {
        $problems = @("${Path}: é um arquivo")
    } else {
        $problems = @(Get-TreeProblem -Path $Path -Account $Account)
    }
    if ($problems.Count -eq 0) { return @() }

    $reasons = ($problems | Select-Object -First 5) -join '; '
    if ([System.IO.Directory]::Exists($Path) -and -not (Test-ReparsePoint $Path)) {
        $disk = Find-DiskImage -Path $Path
        if ($null -ne $disk) {
            throw ("A pasta de instalação $Path pode ser alterada por outras contas ($reasons) e guarda o disco de uma " +
                "distribuição ($disk); ela não foi alterada. Escolha outra pasta, ou peça a um administrador que a corrija.")
        }
    }
    $aside = Get-AsideName -Path $Path
    try {
        Move-FolderAside -Path $Path -Destination $aside
    } catch {
        throw ("A pasta de instalação $Path pode ser alterada por outras contas ($reasons) e não pôde ser movida para " +
            "${aside}: $((Get-InnerException $_).Message). Escolha outra pasta.")
    }
    New-TrustedFolder -Path $Path
    $again = @(Get-TreeProblem -Path $Path -Account $Account)
    if ($again.Count -gt 0) {
        throw "A pasta de instalação $Path foi recriada, mas outra conta a alterou de novo ($(($again | Select-Object -First 5) -join '; ')). Escolha outra pasta."
    }
    return @("A pasta de instalação $Path podia ser alterada por outras contas ($reasons): ela foi movida para $aside, " +
        'e uma pasta nova foi criada.')
}
