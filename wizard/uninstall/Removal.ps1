# ---------------------------------------------------------------------------
# What the uninstaller removes, step by step. Elevation first: only a script that no
# other account can change runs elevated.
# ---------------------------------------------------------------------------

$ChangeRightsMask = [long](0x2 -bor 0x4 -bor 0x10 -bor 0x40 -bor 0x100 -bor 0x10000 -bor 0x40000 -bor 0x80000 -bor 0x10000000 -bor 0x40000000)
$CreatorSids = @('S-1-3-0', 'S-1-3-1', 'S-1-3-4')

function Test-TrustedAccess {
    # True when only Administrators and SYSTEM own or may change the item.
    param([Parameter(Mandatory = $true)]$Access)
    if ($TrustedSids -notcontains [string]$Access.Owner) { return $false }
    foreach ($rule in @($Access.Rules)) {
        $sid = [string]$rule.Sid
        if (-not $rule.Allow -or $TrustedSids -contains $sid -or $CreatorSids -contains $sid) { continue }
        if (([long]$rule.Rights -band $ChangeRightsMask) -ne 0) { return $false }
    }
    return $true
}

function Assert-TrustedScript {
    # The script and its folder must be out of other accounts' reach: whoever can change
    # them would run code as administrator with the next uninstall.
    param([Parameter(Mandatory = $true)][string]$Path)
    $folder = [System.IO.Path]::GetDirectoryName($Path)
    foreach ($item in @($folder, $Path)) {
        $trusted = $false
        try { $trusted = Test-TrustedAccess -Access (Get-PathAccess -Path $item) } catch { $trusted = $false }
        if (-not $trusted) {
            throw ("O desinstalador em $Path está numa pasta que outras contas podem alterar e por isso não será executado " +
                'como administrador. Use a entrada Tolvik em Configurações > Aplicativos > Aplicativos instalados, ' +
                'ou execute o instalador do Tolvik novamente para proteger a pasta de instalação.')
        }
    }
}

function Get-UninstallerToRun {
    # The copy that the installed-programs entry names, when there is one; else this script.
    $base = Get-RegisteredInstallBase
    if ($null -ne $base) {
        $copy = [System.IO.Path]::Combine($base, $UninstallerFileName)
        if ([System.IO.File]::Exists($copy)) { return $copy }
    }
    return $UninstallerPath
}

function Get-UninstallerArguments {
    param([Parameter(Mandatory = $true)][string]$ScriptPath, [string]$StartedBy = '')
    $parts = @('-NoProfile', '-ExecutionPolicy', 'Bypass', '-STA', '-File', ('"' + $ScriptPath + '"'))
    if ($StartedBy.Length -gt 0) { $parts += @('-StartedBy', ('"' + $StartedBy + '"')) }
    return ($parts -join ' ')
}

# ---------------------------------------------------------------------------
# The distro
# ---------------------------------------------------------------------------

function Get-DistroState {
    # Present, Absent, or NoWsl when WSL is gone (its wsl.exe with it). A listing that
    # fails is no answer: the distro holds the user's files, so the uninstaller stops
    # unless WSL's own registry of this account says that there is no such distro
    # (wsl.exe fails its listing when there are no distros at all).
    if (-not [System.IO.File]::Exists((Resolve-SystemProgram 'wsl.exe'))) {
        Write-UninstallLog 'O wsl.exe não existe neste Windows.'
        return 'NoWsl'
    }
    $reason = ''
    try {
        $result = Invoke-Decoded -File 'wsl.exe' -Arguments @('--list', '--quiet')
        foreach ($line in (Split-NonEmptyLines $result.Output)) {
            if ([string]::Equals($line.Trim(), $Distro, [System.StringComparison]::OrdinalIgnoreCase)) { return 'Present' }
        }
        if ($result.ExitCode -eq 0) { return 'Absent' }
        $reason = "o wsl.exe terminou com código $($result.ExitCode): $(($result.Error + $result.Output).Trim())"
    } catch {
        $reason = "o wsl.exe não pôde ser executado: $((Get-InnerException $_).Message)"
    }
    $registered = $true
    try { $registered = Test-DistroInRegistry -Name $Distro } catch { $registered = $true }
    if (-not $registered) {
        Write-UninstallLog "A lista do WSL falhou ($reason), e o registro do WSL não tem a distribuição $Distro."
        return 'Absent'
    }
    throw ("Não foi possível saber se a distribuição $Distro existe ($reason). Nada foi removido: " +
        'a distribuição guarda os seus arquivos. Verifique o WSL (wsl.exe --list) e execute o desinstalador novamente.')
}

function Assert-InstallingAccount {
    # The distro lives in the profile of the account that installed Tolvik; another
    # administrator would see no distro and delete its disk with the install base.
    param([Parameter(Mandatory = $true)][string]$Account)
    $installer = Get-RegisteredInstaller
    if ([string]::IsNullOrEmpty($installer) -or [string]::Equals($installer, $Account, [System.StringComparison]::OrdinalIgnoreCase)) { return }
    $name = $installer
    try {
        $name = (New-Object System.Security.Principal.SecurityIdentifier $installer).Translate([System.Security.Principal.NTAccount]).Value
    } catch {
        $name = $installer
    }
    throw ("O Tolvik foi instalado pela conta $name, e a distribuição dele fica no perfil dessa conta. " +
        'Entre no Windows com essa conta e desinstale o Tolvik por ela.')
}

function Unregister-Distro {
    $result = Invoke-Decoded -File 'wsl.exe' -Arguments @('--unregister', $Distro)
    if ($result.ExitCode -ne 0) {
        throw "Não foi possível remover a distribuição $Distro do WSL: $(($result.Error + $result.Output).Trim())"
    }
}

function ConvertTo-EntryName {
    # A tar or find entry as a path relative to the sandbox root, without ./ or a final /.
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Name)
    $name = $Name
    if ($name.StartsWith('./')) { $name = $name.Substring(2) }
    return $name.TrimEnd('/')
}

function Test-SavedArchive {
    # The archive must read to its end as a gzip-compressed tar and hold every entry that
    # the sandbox holds. Names outside ASCII are counted only: their spelling in tar's
    # listing depends on the console code page.
    param([Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)][AllowEmptyCollection()][string[]]$Expected)
    $listing = Invoke-Decoded -File (Get-TarProgram) -Arguments @('-tzf', $Path)
    if ($listing.ExitCode -ne 0) {
        throw "O arquivo salvo não pôde ser lido: $($listing.Error.Trim())"
    }
    $saved = New-Object 'System.Collections.Generic.HashSet[string]' ([System.StringComparer]::Ordinal)
    foreach ($line in (Split-NonEmptyLines $listing.Output)) {
        $name = ConvertTo-EntryName $line
        if ($name.Length -gt 0) { [void]$saved.Add($name) }
    }
    $wanted = @($Expected | ForEach-Object { ConvertTo-EntryName $_ } | Where-Object { $_.Length -gt 0 })
    foreach ($name in $wanted) {
        if ($name -match '^[\x20-\x7E]+$' -and -not $saved.Contains($name)) {
            throw "O arquivo salvo não contém $SandboxRoot/$name."
        }
    }
    if ($saved.Count -lt $wanted.Count) {
        throw "O arquivo salvo contém $($saved.Count) itens, mas $SandboxRoot tem $($wanted.Count)."
    }
}

function Measure-SandboxBytes {
    # The size of the files in /srv/sandbox, as tar will read them; 0 when it cannot be
    # measured (the progress then shows what was written, without a total).
    $result = Invoke-Decoded -File 'wsl.exe' -Arguments (Get-RootCommandArguments @('du', '-s', '--apparent-size', '-B1', $SandboxRoot))
    if ($result.ExitCode -eq 0 -and $result.Output -match '^\s*(\d+)') { return [long]$Matches[1] }
    Write-UninstallLog "O tamanho de $SandboxRoot não pôde ser medido: $($result.Error.Trim())"
    return [long]0
}

function Receive-TarMessages {
    # Takes the lines tar has written to standard error so far: its checkpoints count the
    # records of the archive written, anything else is a message. With -ToEnd it reads
    # to the end of the stream.
    param([Parameter(Mandatory = $true)][hashtable]$Tar, [switch]$ToEnd)
    while (-not $Tar.Ended -and ($ToEnd -or $Tar.Line.IsCompleted)) {
        $line = $Tar.Line.Result
        if ($null -eq $line) { $Tar.Ended = $true; break }
        if ($line -match '^tar: (\d+)$') {
            $Tar.Records = [long]$Matches[1]
        } else {
            [void]$Tar.Messages.AppendLine((Remove-NulCharacter $line))
        }
        $Tar.Line = $Tar.Reader.ReadLineAsync()
    }
}

function Save-SandboxFiles {
    # Streams /srv/sandbox as a gzip-compressed tar from the distro into Documents, then
    # checks it, with the progress window open. Returns the archive's path; a failure
    # removes the partial archive.
    $folder = Get-DocumentsFolder
    Assert-AccountWritable -Path $folder -Account (Get-CurrentUserSid)
    $path = [System.IO.Path]::Combine($folder, 'Tolvik-arquivos-' + (Get-TimeStamp) + '.tar.gz')
    Write-UninstallLog "Salvando $SandboxRoot em $path"
    $created = $false
    Show-SaveProgressWindow -Archive $path
    try {
        $total = Measure-SandboxBytes
        Write-UninstallLog "Tamanho de ${SandboxRoot}: $total bytes"
        Set-SaveProgress -Value 0 -Text (Get-SaveProgress -Written 0 -Total $total).Text
        # tar reports every $TarCheckpointRecords records (of $TarRecordBytes bytes) on its
        # error output, which is how far the save has come.
        $arguments = Get-RootCommandArguments @('tar', 'czf', '-', "--checkpoint=$TarCheckpointRecords", '--checkpoint-action=echo=%u', '-C', $SandboxRoot, '.')
        $process = Start-RedirectedProgram -File 'wsl.exe' -Arguments $arguments -Encoding (New-Object System.Text.UTF8Encoding $false)
        try {
            $tar = @{ Reader = $process.StandardError; Line = $process.StandardError.ReadLineAsync(); Records = [long]0; Messages = (New-Object System.Text.StringBuilder); Ended = $false }
            $writeError = $null
            try {
                $file = New-ArchiveStream -Path $path
                $created = $true
                try {
                    $output = $process.StandardOutput.BaseStream
                    $buffer = New-Object byte[] $SaveBufferBytes
                    while ($true) {
                        # Waiting for output, the window and tar's messages are serviced.
                        $read = $output.ReadAsync($buffer, 0, $buffer.Length)
                        while (-not $read.Wait($SaveRefreshMs)) {
                            Receive-TarMessages -Tar $tar
                            $progress = Get-SaveProgress -Written ($tar.Records * $TarRecordBytes) -Total $total
                            Set-SaveProgress -Value $progress.Percent -Text $progress.Text
                        }
                        $count = $read.Result
                        if ($count -le 0) { break }
                        $file.Write($buffer, 0, $count)
                        Receive-TarMessages -Tar $tar
                        $progress = Get-SaveProgress -Written ($tar.Records * $TarRecordBytes) -Total $total
                        Set-SaveProgress -Value $progress.Percent -Text $progress.Text
                    }
                    $file.Flush()
                } finally {
                    try { $file.Dispose() } catch { if ($null -eq $writeError) { $writeError = Get-InnerException $_ } }
                }
            } catch {
                # Usually a full disk: tar must not wait forever on a pipe nobody reads.
                $writeError = Get-InnerException $_
                try { $process.Kill() } catch { Write-Verbose 'tar had already ended' }
            }
            Receive-TarMessages -Tar $tar -ToEnd
            $process.WaitForExit()
            if ($null -ne $writeError) { throw "Não foi possível gravar $($path): $($writeError.Message)" }
            if ($process.ExitCode -ne 0) {
                throw "O tar da distribuição terminou com código $($process.ExitCode): $($tar.Messages.ToString().Trim())"
            }
        } finally {
            $process.Dispose()
        }
        Set-SaveProgress -Value 100 -Text 'Conferindo o arquivo salvo...'
        $expected = Invoke-Decoded -File 'wsl.exe' -Arguments (Get-RootCommandArguments @('find', $SandboxRoot, '-mindepth', '1', '!', '-type', 's', '-printf', '%P\n'))
        if ($expected.ExitCode -ne 0) {
            throw "Não foi possível listar $($SandboxRoot): $($expected.Error.Trim())"
        }
        Test-SavedArchive -Path $path -Expected (Split-NonEmptyLines $expected.Output)
    } catch {
        $failure = Get-InnerException $_
        if ($created) {
            try { [System.IO.File]::Delete($path) } catch { Write-Verbose "not deleted: $path" }
        }
        throw $failure
    } finally {
        Close-SaveProgressWindow
    }
    $size = (New-Object System.IO.FileInfo $path).Length
    Write-UninstallLog "Arquivos salvos e conferidos: $path ($size bytes)"
    return $path
}

# ---------------------------------------------------------------------------
# The reservation
# ---------------------------------------------------------------------------

function Get-SavedInstallationKey {
    # The wizard's key, or nothing when it is missing or is not 64 lower-case hex digits.
    param([AllowEmptyString()][AllowNull()][string]$InstallBase)
    if ([string]::IsNullOrEmpty($InstallBase)) { return $null }
    $path = [System.IO.Path]::Combine($InstallBase, $InstallationKeyFileName)
    if (-not [System.IO.File]::Exists($path)) { return $null }
    $text = [System.IO.File]::ReadAllText($path)
    if ($text -cmatch '\A[0-9a-f]{64}\z') { return $text }
    return $null
}

function Invoke-ReservationRelease {
    # Gives the public endpoint back; returns Released, Skipped (no key) or Failed. Never
    # fails the uninstall: the service's own clean-up removes a reservation that nobody
    # connects to.
    param([AllowEmptyString()][AllowNull()][string]$InstallBase)
    $key = Get-SavedInstallationKey -InstallBase $InstallBase
    if ($null -eq $key) {
        Write-UninstallLog 'Chave da instalação ausente ou inválida: a liberação do endpoint público foi pulada.'
        return 'Skipped'
    }
    try {
        $uri = $null
        if (-not [System.Uri]::TryCreate($ReservationServiceUrl, [System.UriKind]::Absolute, [ref]$uri) -or
            ($uri.Scheme -ne 'https' -and -not ($uri.Scheme -eq 'http' -and ($uri.IsLoopback -or $uri.Host -eq 'localhost')))) {
            throw "O endereço do serviço de reserva deve usar https: $ReservationServiceUrl"
        }
        $body = '{"installation_key":"' + $key + '"}'
        $status = Invoke-ReleaseRequest -Uri $ReservationServiceUrl -Body $body -Credential $ReservationCredential
        if ($status -ge 200 -and $status -le 299) {
            Write-UninstallLog 'Endpoint público liberado.'
            return 'Released'
        }
        if ($status -eq 404) {
            # Released by an earlier run, or by the service's clean-up.
            Write-UninstallLog 'O serviço de reserva não tinha endpoint para esta instalação.'
            return 'Released'
        }
        Write-UninstallLog "O serviço de reserva respondeu com o status $status; o endpoint não foi liberado."
    } catch {
        Write-UninstallLog "O endpoint público não foi liberado: $((Get-InnerException $_).Message)"
    }
    return 'Failed'
}

# ---------------------------------------------------------------------------
# .wslconfig: instanceIdleTimeout as it was before Tolvik's first run
# ---------------------------------------------------------------------------

function Read-SettingsLines {
    param([Parameter(Mandatory = $true)][string]$Path)
    return , (Split-TextLines (ConvertFrom-SettingsBytes ([System.IO.File]::ReadAllBytes($Path))))
}

function Find-GeneralSection {
    # Header index, end (exclusive) and the first instanceIdleTimeout line of the first
    # [general] section, as the wizard finds them; Header -1 when there is none.
    param([Parameter(Mandatory = $true)][AllowEmptyCollection()][AllowEmptyString()][System.Collections.Generic.List[string]]$Lines)
    $section = @{ Header = -1; End = $Lines.Count; Key = -1 }
    for ($i = 0; $i -lt $Lines.Count; $i++) {
        if ($Lines[$i] -match '(?i)^\s*\[general\]\s*$') { $section.Header = $i; break }
    }
    if ($section.Header -lt 0) { return $section }
    for ($i = $section.Header + 1; $i -lt $Lines.Count; $i++) {
        if ($Lines[$i] -match '^\s*\[.+\]\s*$') { $section.End = $i; break }
    }
    for ($i = $section.Header + 1; $i -lt $section.End; $i++) {
        if ($Lines[$i] -match '(?i)^\s*instanceIdleTimeout\s*=') { $section.Key = $i; break }
    }
    return $section
}

function Get-WslSettingsPath {
    return [System.IO.Path]::Combine($env:USERPROFILE, '.wslconfig')
}

function Get-WslSettingsRecords {
    # The wizard's backups of .wslconfig (.bak) and its notes that there was none (.none),
    # oldest first.
    $path = Get-WslSettingsPath
    $folder = [System.IO.Path]::GetDirectoryName($path)
    if (-not [System.IO.Directory]::Exists($folder)) { return @() }
    $records = foreach ($file in [System.IO.Directory]::GetFiles($folder, '.wslconfig.tolvik-*')) {
        $name = [System.IO.Path]::GetFileName($file)
        if ($name -match '^\.wslconfig\.tolvik-(\d{8}-\d{6})\.(bak|none)$') {
            New-Object PSObject -Property @{ Path = $file; Stamp = $Matches[1]; Absent = ($Matches[2] -eq 'none') }
        }
    }
    return @($records | Sort-Object -Property Stamp, Path)
}

function Get-RestoredSettingsLines {
    # The current lines with instanceIdleTimeout in [general] as Before had it: Before's
    # line put back, or the line removed when Before had none (with the [general] header
    # and the empty line before it when the wizard added them). Before is $null when there
    # was no file. Everything else stays as it is.
    param(
        [Parameter(Mandatory = $true)][AllowEmptyCollection()][AllowEmptyString()][System.Collections.Generic.List[string]]$Current,
        [AllowNull()]$Before
    )
    $now = Find-GeneralSection $Current
    if ($now.Header -lt 0 -or $now.Key -lt 0) { return , $Current }
    if ($null -ne $Before) {
        $then = Find-GeneralSection $Before
        if ($then.Key -ge 0) {
            $Current[$now.Key] = $Before[$then.Key]
            return , $Current
        }
    }
    $Current.RemoveAt($now.Key)
    $hadHeader = ($null -ne $Before -and (Find-GeneralSection $Before).Header -ge 0)
    if (-not $hadHeader) {
        $end = $now.End - 1
        $empty = $true
        for ($i = $now.Header + 1; $i -lt $end; $i++) { if ($Current[$i].Trim().Length -gt 0) { $empty = $false } }
        if ($empty) {
            $atEnd = ($end -eq $Current.Count)
            $Current.RemoveAt($now.Header)
            $beforeEndedEmpty = ($null -ne $Before -and $Before.Count -gt 0 -and $Before[$Before.Count - 1] -eq '')
            if ($atEnd -and $now.Header -gt 0 -and $Current[$now.Header - 1] -eq '' -and -not $beforeEndedEmpty) {
                $Current.RemoveAt($now.Header - 1)
            }
        }
    }
    return , $Current
}

function Restore-WslIdleTimeout {
    # Puts instanceIdleTimeout back as the oldest record of the wizard shows it, then
    # removes the records. Without a record nothing says what the file held before
    # Tolvik: it is left as it is. Returns true when .wslconfig was changed.
    $path = Get-WslSettingsPath
    $records = @(Get-WslSettingsRecords)
    $changed = $false
    if ($records.Count -eq 0) {
        Write-UninstallLog "Nenhuma cópia de $path feita pelo Tolvik: o arquivo foi mantido como está."
        return $false
    }
    Assert-AccountWritable -Path ([System.IO.Path]::GetDirectoryName($path)) -Account (Get-CurrentUserSid)
    if ([System.IO.File]::Exists($path)) {
        Assert-AccountWritable -Path $path -Account (Get-CurrentUserSid)
        $before = $null
        if ($records.Count -gt 0 -and -not $records[0].Absent) { $before = Read-SettingsLines $records[0].Path }
        $current = Read-SettingsLines $path
        $original = @($current)
        $lines = Get-RestoredSettingsLines -Current $current -Before $before
        $changed = (($original -join "`n") -cne (@($lines) -join "`n"))
        $blank = (@($lines | Where-Object { $_.Trim().Length -gt 0 }).Count -eq 0)
        if ($blank -and ($null -eq $before)) {
            # Tolvik made the file and nothing else is in it.
            [System.IO.File]::Delete($path)
            Write-UninstallLog "Removido: $path (criado pelo Tolvik)"
            $changed = $true
        } elseif ($changed) {
            $builder = New-Object System.Text.StringBuilder
            foreach ($line in $lines) { [void]$builder.Append($line).Append("`r`n") }
            Write-NewFile -Path $path -Bytes ((New-Object System.Text.UTF8Encoding $false).GetBytes($builder.ToString()))
            Write-UninstallLog "Restaurado: instanceIdleTimeout em $path"
        }
    }
    foreach ($record in $records) {
        [System.IO.File]::Delete($record.Path)
        Write-UninstallLog "Removido: $($record.Path)"
    }
    return $changed
}

# ---------------------------------------------------------------------------
# The install base and the desktop
# ---------------------------------------------------------------------------

function Get-DesktopArtefacts {
    $desktop = Get-DesktopFolder
    return @($DesktopArtefactNames | ForEach-Object { [System.IO.Path]::Combine($desktop, $_) } |
            Where-Object { [System.IO.File]::Exists($_) })
}

function Remove-DesktopArtefacts {
    Assert-AccountWritable -Path (Get-DesktopFolder) -Account (Get-CurrentUserSid)
    foreach ($file in @(Get-DesktopArtefacts)) {
        [System.IO.File]::Delete($file)
        Write-UninstallLog "Removido: $file"
    }
}

function Remove-TreeItem {
    # A link is removed itself, never what it points to.
    param([Parameter(Mandatory = $true)][string]$Path)
    if (([System.IO.File]::GetAttributes($Path) -band [System.IO.FileAttributes]::ReparsePoint) -ne 0) {
        [System.IO.Directory]::Delete($Path)
    } else {
        foreach ($child in [System.IO.Directory]::GetDirectories($Path)) { Remove-TreeItem $child }
        foreach ($file in [System.IO.Directory]::GetFiles($Path)) {
            [System.IO.File]::SetAttributes($file, [System.IO.FileAttributes]::Normal)
            [System.IO.File]::Delete($file)
        }
        [System.IO.Directory]::Delete($Path)
    }
}

function Remove-InstallBase {
    # What the wizard put there, then the folder when nothing else is left in it. A
    # distro folder that holds a disk (.vhdx) goes only when this run unregistered the
    # distro (Unregistered): otherwise that disk may be the user's only copy. Returns
    # true when the folder itself is gone.
    param([Parameter(Mandatory = $true)][string]$Path, [bool]$Unregistered = $false)
    if (-not [System.IO.Directory]::Exists($Path)) { return $true }
    foreach ($name in $InstallBaseFiles) {
        $file = [System.IO.Path]::Combine($Path, $name)
        if ([System.IO.File]::Exists($file)) {
            [System.IO.File]::SetAttributes($file, [System.IO.FileAttributes]::Normal)
            [System.IO.File]::Delete($file)
            Write-UninstallLog "Removido: $file"
        }
    }
    foreach ($pattern in $InstallBaseFolders) {
        foreach ($folder in [System.IO.Directory]::GetDirectories($Path, $pattern)) {
            $disk = Find-DiskImage -Path $folder
            if (-not $Unregistered -and $null -ne $disk) {
                Write-UninstallLog "Mantido: $folder (guarda o disco $disk, e a distribuição não foi removida do WSL)"
                continue
            }
            Remove-TreeItem $folder
            Write-UninstallLog "Removido: $folder"
        }
    }
    if (@([System.IO.Directory]::GetFileSystemEntries($Path)).Count -gt 0) {
        Write-UninstallLog "A pasta $Path contém outros arquivos e foi mantida."
        return $false
    }
    [System.IO.Directory]::Delete($Path)
    Write-UninstallLog "Removido: $Path"
    return $true
}
