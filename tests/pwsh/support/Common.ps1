# Shared set-up for the wizard's Pester suites. Dot-source it from a BeforeAll block:
#
#   BeforeAll { . "$PSScriptRoot/support/Common.ps1" }
#
# It loads the wizard's functions (the composed script is dot-sourced, so its main
# sequence does not run), and the helpers for the stand-ins: the wsl.exe stand-in on PATH, the
# loopback HTTP server and the cached image fixtures.

$RepoRoot = (Resolve-Path (Join-Path $PSScriptRoot '../../..')).Path
# The shipped scripts, as the build composed them from their modules.
$ScriptsDir = if ($env:TOLVIK_WINDOWS_SCRIPTS) { $env:TOLVIK_WINDOWS_SCRIPTS } else { Join-Path $RepoRoot 'build/windows' }
$WizardScript = Join-Path $ScriptsDir 'install.ps1'
$StandInDir = Join-Path $PSScriptRoot '../standins'
$CacheDir = if ($env:TOLVIK_PWSH_CACHE) { $env:TOLVIK_PWSH_CACHE } else { Join-Path ([IO.Path]::GetTempPath()) 'tolvik-pwsh-cache' }
[void][IO.Directory]::CreateDirectory($CacheDir)

. $WizardScript -SetupScript 'C:\bundle\setup-tolvik.sh' -Payload 'C:\bundle\brisklet-payload.tar.gz' -StatusUi 'C:\bundle\status-ui.ps1'

# The system folder, where the scripts take Windows' programs from: a folder of our
# own holding the stand-ins (tar.exe here, wsl.exe once Initialize-WslStandIn runs).
function New-SystemFolderStandIn([string]$Folder) {
    [void][IO.Directory]::CreateDirectory($Folder)
    $tar = Join-Path $Folder 'tar.exe'
    if (-not (Test-Path -LiteralPath $tar)) { [void][IO.File]::CreateSymbolicLink($tar, (Get-Command -Name tar -CommandType Application)[0].Source) }
    $env:TOLVIK_TEST_SYSTEM32 = $Folder
}
New-SystemFolderStandIn (Join-Path ([IO.Path]::GetTempPath()) "tolvik-system32-$PID")
function Get-SystemFolder { $env:TOLVIK_TEST_SYSTEM32 }

# No test may restart or power off the machine it runs on, even when it forgets a mock:
# functions win over cmdlets of the same name.
function global:Restart-Computer { throw 'test harness: Restart-Computer is not allowed here' }
function global:Stop-Computer { throw 'test harness: Stop-Computer is not allowed here' }

# ---------------------------------------------------------------------------
# wsl.exe stand-in
# ---------------------------------------------------------------------------

function ConvertTo-PrintfEscaped([string]$Text) {
    $builder = [Text.StringBuilder]::new()
    foreach ($c in $Text.ToCharArray()) {
        if ($c -eq [char]'\') { [void]$builder.Append('\\') }
        elseif ([int]$c -lt 0x20 -or [int]$c -eq 0x7f) { [void]$builder.Append('\0' + [Convert]::ToString([int]$c, 8).PadLeft(3, '0')) }
        else { [void]$builder.Append($c) }
    }
    $builder.ToString()
}

function Initialize-WslStandIn {
    # Puts the stand-in first on PATH with a fresh call log and an empty scenario.
    param([string]$Root = (Join-Path ([IO.Path]::GetTempPath()) "tolvik-wsl-$([guid]::NewGuid().ToString('N'))"))
    $bin = Join-Path $Root 'bin'
    [void][IO.Directory]::CreateDirectory($bin)
    Copy-Item -LiteralPath (Join-Path $StandInDir 'wsl.exe') -Destination (Join-Path $bin 'wsl.exe') -Force
    & chmod 755 (Join-Path $bin 'wsl.exe')
    New-SystemFolderStandIn $bin
    if (-not ($env:PATH -split [IO.Path]::PathSeparator -contains $bin)) {
        $env:PATH = $bin + [IO.Path]::PathSeparator + $env:PATH
    }
    $env:TOLVIK_WSL_LOG = Join-Path $Root 'calls.log'
    $env:TOLVIK_WSL_SCENARIO = Join-Path $Root 'scenario'
    Set-WslScenario @()
    [pscustomobject]@{ Root = $Root; Bin = $bin }
}

function Set-WslScenario {
    # Rules, first match wins. Keys: Match (glob over the arguments joined by spaces),
    # Times, Exit, Stdout, Utf16 (stdout as UTF-16LE), StdoutFile, Stderr, Utf16Stderr, Stdin ('drain'),
    # StdinTo (a file that receives standard input).
    param([AllowEmptyCollection()][object[]]$Rules)
    $us = [char]0x1f
    $lines = foreach ($rule in $Rules) {
        $out = if ($rule.ContainsKey('Utf16')) { 'utf16:' + (ConvertTo-PrintfEscaped $rule.Utf16) }
               elseif ($rule.ContainsKey('StdoutFile')) { 'file:' + $rule.StdoutFile }
               elseif ($rule.ContainsKey('Stdout')) { 'text:' + (ConvertTo-PrintfEscaped $rule.Stdout) }
               else { '' }
        $err = if ($rule.ContainsKey('Utf16Stderr')) { 'utf16:' + (ConvertTo-PrintfEscaped $rule.Utf16Stderr) }
               elseif ($rule.ContainsKey('Stderr')) { 'text:' + (ConvertTo-PrintfEscaped $rule.Stderr) } else { '' }
        $in = if ($rule.ContainsKey('StdinTo')) { 'sink:' + $rule.StdinTo } elseif ($rule.ContainsKey('Stdin')) { $rule.Stdin } else { '' }
        $times = if ($rule.ContainsKey('Times')) { [string]$rule.Times } else { '' }
        $code = if ($rule.ContainsKey('Exit')) { [string]$rule.Exit } else { '0' }
        @($rule.Match, $times, $code, $out, $err, $in) -join $us
    }
    Get-ChildItem -Path "$($env:TOLVIK_WSL_SCENARIO).used.*" -ErrorAction SilentlyContinue | Remove-Item -Force
    $text = (@($lines) | ForEach-Object { "$_`n" }) -join ''
    [IO.File]::WriteAllText($env:TOLVIK_WSL_SCENARIO, $text, [Text.UTF8Encoding]::new($false))
}

function Clear-WslCalls {
    [IO.File]::WriteAllText($env:TOLVIK_WSL_LOG, '')
}

function Get-WslCalls {
    # Every call since the last clear, each as its list of arguments.
    if (-not (Test-Path -LiteralPath $env:TOLVIK_WSL_LOG)) { return @() }
    $records = [IO.File]::ReadAllText($env:TOLVIK_WSL_LOG) -split "`n" | Where-Object { $_ -ne '' }
    foreach ($record in $records) {
        # Every argument is followed by a separator, so the last field is always empty.
        $fields = $record -split [char]0x1f
        $arguments = if ($fields.Count -gt 1) { [string[]]$fields[0..($fields.Count - 2)] } else { [string[]]@() }
        , $arguments
    }
}

# ---------------------------------------------------------------------------
# Loopback HTTP server
# ---------------------------------------------------------------------------

function Import-LoopbackHttpServer {
    # Compiling the server takes seconds; the assembly is cached by the source's hash.
    if ('TolvikTests.LoopbackHttpServer' -as [type]) { return }
    $source = Join-Path $PSScriptRoot 'LoopbackHttpServer.cs'
    $hash = (Get-FileHash -LiteralPath $source -Algorithm SHA256).Hash.Substring(0, 16)
    $dll = Join-Path $CacheDir "LoopbackHttpServer-$hash.dll"
    if (-not (Test-Path -LiteralPath $dll)) {
        $temp = "$dll.$PID.tmp"
        Add-Type -TypeDefinition ([IO.File]::ReadAllText($source)) -OutputAssembly $temp -OutputType Library
        Move-Item -LiteralPath $temp -Destination $dll -Force
    }
    if (-not ('TolvikTests.LoopbackHttpServer' -as [type])) { Add-Type -LiteralPath $dll }
}

function Start-LoopbackHttpServer {
    Import-LoopbackHttpServer
    $server = [TolvikTests.LoopbackHttpServer]::new()
    $server.Start()
    $server
}

function New-ServedResponse([hashtable]$Properties = @{}) {
    $response = [TolvikTests.ServedResponse]::new()
    foreach ($key in $Properties.Keys) { $response.$key = $Properties[$key] }
    $response
}

# ---------------------------------------------------------------------------
# Image fixtures (made once, cached in the build folder)
# ---------------------------------------------------------------------------

function Use-FixtureLock([scriptblock]$Body) {
    # Suites run in parallel and may ask for the same fixture at once.
    $mutex = [Threading.Mutex]::new($false, 'tolvik-pwsh-fixtures')
    [void]$mutex.WaitOne()
    try { & $Body } finally { $mutex.ReleaseMutex(); $mutex.Dispose() }
}

function Get-ValidRootfsImage {
    # A real gzip-compressed tar a little over 100 MiB: random content does not compress.
    $path = Join-Path $CacheDir 'rootfs-valid.tar.gz'
    Use-FixtureLock {
        if (Test-Path -LiteralPath $path) { return }
        $work = Join-Path $CacheDir "rootfs-work-$PID"
        [void][IO.Directory]::CreateDirectory($work)
        try {
            $content = Join-Path $work 'rootfs.bin'
            $stream = [IO.File]::Create($content)
            try {
                $chunk = [byte[]]::new(1MB)
                for ($i = 0; $i -lt 102; $i++) {
                    [Security.Cryptography.RandomNumberGenerator]::Fill($chunk)
                    $stream.Write($chunk, 0, $chunk.Length)
                }
            } finally { $stream.Dispose() }
            & tar -C $work -czf "$path.tmp" rootfs.bin
            if ($LASTEXITCODE -ne 0) { throw "tar failed making the image fixture" }
            Move-Item -LiteralPath "$path.tmp" -Destination $path -Force
        } finally {
            Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue
        }
    }
    $path
}

function Get-CorruptRootfsImage {
    # The valid image cut short: over 100 MiB, but the archive cannot be listed to its end.
    $valid = Get-ValidRootfsImage
    $path = Join-Path $CacheDir 'rootfs-truncated.tar.gz'
    Use-FixtureLock {
        if (Test-Path -LiteralPath $path) { return }
        $source = [IO.File]::OpenRead($valid)
        $target = [IO.File]::Create("$path.tmp")
        try {
            $buffer = [byte[]]::new(1MB)
            $remaining = 101MB
            while ($remaining -gt 0) {
                $n = $source.Read($buffer, 0, [Math]::Min($buffer.Length, $remaining))
                if ($n -le 0) { break }
                $target.Write($buffer, 0, $n)
                $remaining -= $n
            }
        } finally { $source.Dispose(); $target.Dispose() }
        Move-Item -LiteralPath "$path.tmp" -Destination $path -Force
    }
    $path
}

function New-SparseFile([string]$Path, [long]$Length) {
    # A file of the given length whose bytes are all zero, without writing them.
    $stream = [IO.File]::Create($Path)
    try { $stream.SetLength($Length) } finally { $stream.Dispose() }
}

function Get-FileBytesHex([string]$Path) {
    [Convert]::ToHexString([IO.File]::ReadAllBytes($Path))
}

# ---------------------------------------------------------------------------
# Owners and access rules, as Windows would report them, kept in Unix mode bits so that
# they travel with a file or folder when it is renamed. Under FakeAclRoot:
#   setuid  (u+s)  the owner is another, standard account (PlanterSid)
#   o+w            Users may create files and write (0x6)
#   setgid  (g+s)  Users may modify, delete and rename (0x1301BF)
# otherwise the owner is Administrators, SYSTEM has full control and Users may read.
# Items under one of FakeUserFolders belong to the installing account (InstallerSid).
# Everything outside FakeAclRoot is trusted.
# ---------------------------------------------------------------------------

$PlanterSid = 'S-1-5-21-1004336348-1177238915-682003330-1002'
$InstallerSid = 'S-1-5-21-1004336348-1177238915-682003330-1001'
$script:FakeAclRoot = $null
$script:FakeUserFolders = @()

function Test-UnderFolder([string]$Path, [string]$Folder) {
    if ([string]::IsNullOrEmpty($Folder)) { return $false }
    $Path -eq $Folder -or $Path.StartsWith($Folder.TrimEnd('/') + '/')
}

function Get-FakeAccess([string]$Path) {
    $rule = { param($Sid, $Rights) [pscustomobject]@{ Sid = $Sid; Rights = $Rights; Allow = $true; InheritOnly = $false } }
    foreach ($folder in $script:FakeUserFolders) {
        if (Test-UnderFolder $Path $folder) {
            return [pscustomobject]@{ Owner = $InstallerSid; Rules = @((& $rule $InstallerSid 0x1F01FF), (& $rule 'S-1-5-18' 0x1F01FF)) }
        }
    }
    $rules = @((& $rule 'S-1-5-18' 0x1F01FF), (& $rule 'S-1-5-32-544' 0x1F01FF), (& $rule 'S-1-5-32-545' 0x1200A9))
    if (-not (Test-UnderFolder $Path $script:FakeAclRoot)) { return [pscustomobject]@{ Owner = 'S-1-5-32-544'; Rules = $rules } }
    if (-not (Test-Path -LiteralPath $Path)) { throw "Could not find a part of the path '$Path'." }
    $mode = [IO.File]::GetUnixFileMode($Path)
    $owner = if ($mode -band [IO.UnixFileMode]::SetUser) { $PlanterSid } else { 'S-1-5-32-544' }
    if ($mode -band [IO.UnixFileMode]::OtherWrite) { $rules += & $rule 'S-1-5-32-545' 0x6 }
    if ($mode -band [IO.UnixFileMode]::SetGroup) { $rules += & $rule 'S-1-5-32-545' 0x1301BF }
    [pscustomobject]@{ Owner = $owner; Rules = $rules }
}

function Set-FakeAccess([string]$Path, [ValidateSet('OtherOwner', 'UsersWrite', 'UsersModify')][string]$Grant) {
    $mode = [IO.File]::GetUnixFileMode($Path)
    $bit = switch ($Grant) { 'OtherOwner' { [IO.UnixFileMode]::SetUser } 'UsersWrite' { [IO.UnixFileMode]::OtherWrite } 'UsersModify' { [IO.UnixFileMode]::SetGroup } }
    [IO.File]::SetUnixFileMode($Path, $mode -bor $bit)
}
