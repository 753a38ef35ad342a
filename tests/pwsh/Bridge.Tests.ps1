# The distro bridge: programs run with checked exit codes, files streamed into the
# distro, the registered distro names and every wsl.exe call of the wizard, all against
# the wsl.exe stand-in.

BeforeAll {
    . "$PSScriptRoot/support/Common.ps1"
    $standIn = Initialize-WslStandIn
    $US = [string][char]0x1f
    $Work = Join-Path $standIn.Root 'work'
    [void][IO.Directory]::CreateDirectory($Work)

    function New-RandomFile([string]$Path, [int]$Length) {
        $bytes = [byte[]]::new($Length)
        [Security.Cryptography.RandomNumberGenerator]::Fill($bytes)
        [IO.File]::WriteAllBytes($Path, $bytes)
    }
}

AfterAll {
    Remove-Item -LiteralPath $standIn.Root -Recurse -Force -ErrorAction SilentlyContinue
}

Describe 'Invoke-Checked' {
    BeforeEach { Clear-WslCalls }

    It 'hands every argument over as one argument, whatever it holds' {
        Set-WslScenario @(@{ Match = '*'; Exit = 0 })
        $arguments = @('--import', 'Tolvik', 'C:\ProgramData\Tolvik base\distro', 'C:\trailing\', 'say "hi"', '', 'tab	inside', 'a\\"b')
        Invoke-Checked -File 'wsl.exe' -Arguments $arguments
        $calls = @(Get-WslCalls)
        $calls.Count | Should -Be 1
        ($calls[0] -join $US) | Should -BeExactly ($arguments -join $US)
    }

    It 'fails with "<File> terminou com código <Code>" for exit code <Code>' -TestCases @(
        @{ File = 'wsl.exe'; Code = 1 }
        @{ File = 'wsl.exe'; Code = 255 }
    ) {
        Set-WslScenario @(@{ Match = '*'; Exit = $Code; Stderr = "refused`n" })
        { Invoke-Checked -File $File -Arguments @('--import', 'Tolvik') } |
            Should -Throw -ExpectedMessage "$File terminou com código $Code"
    }

    It 'writes a negative exit code with an ASCII minus sign, whatever the culture' {
        # wsl.exe ends with -1 on Windows; Linux cannot produce one, so the program run is mocked.
        Mock Invoke-Program { -1 }
        $saved = [cultureinfo]::CurrentCulture
        try {
            [cultureinfo]::CurrentCulture = 'sv-SE'   # its negative sign is U+2212
            { Invoke-Checked -File 'wsl.exe' -Arguments @('--import') } |
                Should -Throw -ExpectedMessage 'wsl.exe terminou com código -1'
        } finally {
            [cultureinfo]::CurrentCulture = $saved
        }
    }

    It 'raises the platform error for a program that cannot start' {
        $thrown = $null
        try { Invoke-Checked -File 'no-such-program-tolvik' -Arguments @() } catch { $thrown = $_ }
        $thrown | Should -Not -BeNullOrEmpty
        $thrown.Exception.Message | Should -Not -Match 'terminou com código'
        $thrown.Exception.Message | Should -Not -Match '^Exception calling'
    }
}

Describe 'Copy-ToWsl' {
    BeforeEach { Clear-WslCalls }

    It 'streams the file byte for byte through "sh -c" as root' {
        $source = Join-Path $Work 'payload [1].bin'
        New-RandomFile $source (3MB + 17)
        $sink = Join-Path $Work 'received.bin'
        Set-WslScenario @(@{ Match = '-d Tolvik -u root -- sh -c *'; Exit = 0; StdinTo = $sink })

        Copy-ToWsl -Source $source -Destination '/tmp/tolvik-installer/payload.tar.gz'

        Get-FileHash -LiteralPath $sink | Select-Object -ExpandProperty Hash |
            Should -Be (Get-FileHash -LiteralPath $source).Hash
        $calls = @(Get-WslCalls)
        $calls.Count | Should -Be 1
        ($calls[0] -join $US) | Should -BeExactly (@('-d', 'Tolvik', '-u', 'root', '--', 'sh', '-c',
                "umask 077; cat > '/tmp/tolvik-installer/payload.tar.gz'") -join $US)
    }

    It 'copies an empty file' {
        $source = Join-Path $Work 'empty.json'
        [IO.File]::WriteAllBytes($source, [byte[]]@())
        $sink = Join-Path $Work 'received-empty'
        Set-WslScenario @(@{ Match = '*'; Exit = 0; StdinTo = $sink })
        Copy-ToWsl -Source $source -Destination '/tmp/tolvik-installer/endpoint.json'
        (Get-Item -LiteralPath $sink).Length | Should -Be 0
    }

    It 'fails with "Falha ao copiar arquivo: " and the whole error text (<Name>)' -TestCases @(
        @{ Name = 'shell message, input left unread'; Stderr = "sh: 1: cannot create /tmp/tolvik-installer/x: Directory nonexistent`n"; Stdin = $null; Size = 4MB }
        @{ Name = 'no error text at all'; Stderr = $null; Stdin = 'drain'; Size = 1024 }
        @{ Name = 'error text longer than a pipe holds'; Stderr = ('e' * 300000) + "`r`nlast line`n"; Stdin = 'drain'; Size = 2MB }
    ) {
        $source = Join-Path $Work 'source.bin'
        New-RandomFile $source $Size
        $rule = @{ Match = '-d Tolvik -u root -- sh -c *'; Exit = 2 }
        if ($Stderr) { $rule.Stderr = $Stderr }
        if ($Stdin) { $rule.Stdin = $Stdin }
        Set-WslScenario @($rule)

        $thrown = $null
        try { Copy-ToWsl -Source $source -Destination '/tmp/tolvik-installer/x' } catch { $thrown = $_ }
        $thrown | Should -Not -BeNullOrEmpty
        $thrown.Exception.Message | Should -BeExactly ('Falha ao copiar arquivo: ' + [string]$Stderr)
    }

    It 'fails before starting wsl.exe when the source file is missing' {
        Set-WslScenario @(@{ Match = '*'; Exit = 0; Stdin = 'drain' })
        { Copy-ToWsl -Source (Join-Path $Work 'missing.bin') -Destination '/tmp/tolvik-installer/x' } | Should -Throw
        @(Get-WslCalls).Count | Should -Be 0
    }
}

Describe 'Registered distro names' {
    BeforeEach { Clear-WslCalls }

    It 'finds Tolvik: <Expected> for <Name>' -TestCases @(
        @{ Name = 'a UTF-16LE listing with CR LF'; Listing = "Ubuntu-24.04`r`nTolvik`r`n"; Expected = $true; Exit = 0 }
        @{ Name = 'the name in lower case'; Listing = "docker-desktop`r`ntolvik`r`n"; Expected = $true; Exit = 0 }
        @{ Name = 'the name in upper case'; Listing = "TOLVIK`r`n"; Expected = $true; Exit = 0 }
        @{ Name = 'white space around the name'; Listing = "  Tolvik `t`r`n"; Expected = $true; Exit = 0 }
        @{ Name = 'LF only, no final line end'; Listing = "Ubuntu`nTolvik"; Expected = $true; Exit = 0 }
        @{ Name = 'names that only contain it'; Listing = "Tolvik-old`r`nMyTolvik`r`nTolvik 2`r`n"; Expected = $false; Exit = 0 }
        @{ Name = 'a message instead of names'; Listing = "Windows Subsystem for Linux has no installed distributions.`r`n"; Expected = $false; Exit = 255 }
        @{ Name = 'no output'; Listing = ''; Expected = $false; Exit = 0 }
    ) {
        Set-WslScenario @(@{ Match = '--list --quiet'; Utf16 = $Listing; Exit = $Exit })
        Test-DistroRegistered | Should -Be $Expected
        (@(Get-WslCalls)[0] -join ' ') | Should -BeExactly '--list --quiet'
    }

    It 'compares without letter case independently of the culture (Turkish dotless i)' {
        Set-WslScenario @(@{ Match = '--list --quiet'; Utf16 = "TOLVIK`r`n" })
        $saved = [cultureinfo]::CurrentCulture
        try {
            [cultureinfo]::CurrentCulture = 'tr-TR'
            Test-DistroRegistered | Should -BeTrue
        } finally {
            [cultureinfo]::CurrentCulture = $saved
        }
    }

    It 'returns the names without NULs, blanks or empty lines' {
        Set-WslScenario @(@{ Match = '--list --quiet'; Utf16 = "Ubuntu-24.04`r`n`r`n  Tolvik  `r`ndocker-desktop`r`n" })
        $names = @(Get-RegisteredDistroName)
        ($names -join '|') | Should -BeExactly 'Ubuntu-24.04|Tolvik|docker-desktop'
        ($names -join '').IndexOf([char]0) | Should -Be -1
    }
}

Describe 'wsl.exe calls of the wizard' {
    BeforeEach { Clear-WslCalls }

    It '<Call> runs wsl.exe <Expected>' -TestCases @(
        @{ Call = 'Test-WslUsable'; Expected = '--status' }
        @{ Call = 'Install-WslPlatform'; Expected = '--install --no-distribution' }
        @{ Call = 'New-StagingFolder'; Expected = '-d Tolvik -u root -- mkdir -p /tmp/tolvik-installer' }
        @{ Call = 'Invoke-Provisioning'; Expected = '-d Tolvik -u root -- bash /tmp/tolvik-installer/setup-tolvik.sh /tmp/tolvik-installer/payload.tar.gz /tmp/tolvik-installer/endpoint.json' }
        @{ Call = 'Remove-StagingFolder'; Expected = '-d Tolvik -u root -- rm -rf /tmp/tolvik-installer' }
        @{ Call = 'Stop-Distro'; Expected = '--terminate Tolvik' }
        @{ Call = 'Start-TolvikServices'; Expected = '-d Tolvik -u root -- systemctl start tolvik.service tolvik-tunnel.service' }
        @{ Call = 'Get-TolvikStatus'; Expected = '-d Tolvik -u root -- /opt/sandbox/bin/tolvik-status' }
        @{ Call = 'Get-TolvikPassphraseOutput'; Expected = '-d Tolvik -u root -- /opt/sandbox/bin/tolvik-passphrase' }
    ) {
        Set-WslScenario @(@{ Match = '*'; Exit = 0 })
        $null = & $Call
        $calls = @(Get-WslCalls)
        $calls.Count | Should -Be 1
        # Each word is one argument: compare the argument lists, not a joined line.
        ($calls[0] -join $US) | Should -BeExactly (($Expected -split ' ') -join $US)
    }

    It '<Call> ignores exit code 1' -TestCases @(
        @{ Call = 'Install-WslPlatform' }
        @{ Call = 'New-StagingFolder' }
        @{ Call = 'Remove-StagingFolder' }
        @{ Call = 'Stop-Distro' }
        @{ Call = 'Start-TolvikServices' }
        @{ Call = 'Get-TolvikStatus' }
    ) {
        Set-WslScenario @(@{ Match = '*'; Exit = 1; Stderr = "failed`n" })
        { $null = & $Call } | Should -Not -Throw
    }

    It 'Test-WslUsable is true only for exit code 0 and returns nothing of the output' -TestCases @(
        @{ Code = 0; Expected = $true }
        @{ Code = 1; Expected = $false }
        @{ Code = 255; Expected = $false }
    ) {
        Set-WslScenario @(@{ Match = '--status'; Exit = $Code; Stdout = "Default Version: 2`r`n"; Stderr = "note`n" })
        $result = @(Test-WslUsable)
        $result.Count | Should -Be 1
        $result[0] | Should -BeExactly $Expected
    }

    It 'Stop-Distro returns nothing of the output' {
        Set-WslScenario @(@{ Match = '--terminate Tolvik'; Stdout = "The operation completed successfully.`r`n" })
        @(Stop-Distro).Count | Should -Be 0
    }

    It 'provisioning that exits <Code> fails with "Falha ao configurar o serviço Tolvik."' -TestCases @(
        @{ Code = 1 }
        @{ Code = 100 }
    ) {
        Set-WslScenario @(@{ Match = '-d Tolvik -u root -- bash *'; Exit = $Code })
        { Invoke-Provisioning } | Should -Throw -ExpectedMessage 'Falha ao configurar o serviço Tolvik.'
    }

    It 'reads the status output as lines' {
        Set-WslScenario @(@{ Match = '*tolvik-status'; Stdout = "server=active`ntunnel=inactive`nurl=https://a.example/mcp`n" })
        (@(Get-TolvikStatus) -join '|') | Should -BeExactly 'server=active|tunnel=inactive|url=https://a.example/mcp'
    }
}

Describe 'wsl.exe stand-in routing into a booted container' {
    # The end-to-end tests route "-d Tolvik -u root -- ..." into the provisioning container
    # with nsenter. Here a recording nsenter runs the command on this machine instead, so
    # the Linux side is real: sh, umask and cat.
    BeforeAll {
        $nsenterLog = Join-Path $standIn.Root 'nsenter.log'
        [IO.File]::WriteAllText((Join-Path $standIn.Bin 'nsenter'), (@(
                    '#!/bin/sh'
                    "printf '%s\n' `"`$*`" >> '$nsenterLog'"
                    '[ "$1" = -t ] && [ "$3" = -a ] && [ "$4" = -- ] || exit 99'
                    'shift 4'
                    'exec "$@"') -join "`n") + "`n")
        & chmod 755 (Join-Path $standIn.Bin 'nsenter')
        $env:TOLVIK_WSL_NSENTER_PID = '4242'
        $Target = Join-Path $Work 'distro-root'
        [void][IO.Directory]::CreateDirectory($Target)
    }

    AfterAll {
        Remove-Item Env:TOLVIK_WSL_NSENTER_PID -ErrorAction SilentlyContinue
    }

    BeforeEach {
        Set-WslScenario @()
        Clear-WslCalls
        if (Test-Path -LiteralPath $nsenterLog) { Remove-Item -LiteralPath $nsenterLog }
    }

    It 'copies a file into a root-only file through the real shell' {
        $source = Join-Path $Work 'setup-tolvik.sh'
        New-RandomFile $source (256KB + 3)
        $destination = Join-Path $Target 'setup-tolvik.sh'
        [IO.File]::WriteAllText($destination, 'an older, longer file that must be replaced whole' * 10000)

        Copy-ToWsl -Source $source -Destination $destination

        (Get-FileHash -LiteralPath $destination).Hash | Should -Be (Get-FileHash -LiteralPath $source).Hash
        # umask 077 holds for files the copy creates.
        $created = Join-Path $Target 'endpoint.json'
        Copy-ToWsl -Source $source -Destination $created
        (& stat -c '%a' $created) | Should -Be '600'
        (Get-Content -LiteralPath $nsenterLog -TotalCount 1) | Should -BeExactly "-t 4242 -a -- sh -c umask 077; cat > '$destination'"
    }

    It 'fails with the shell''s own message when the folder is missing' {
        $source = Join-Path $Work 'small.bin'
        New-RandomFile $source 100
        $thrown = $null
        try { Copy-ToWsl -Source $source -Destination '/nonexistent-tolvik/x' } catch { $thrown = $_ }
        $thrown.Exception.Message | Should -Match "^Falha ao copiar arquivo: sh: \d+: cannot create /nonexistent-tolvik/x: Directory nonexistent`n$"
    }

    It 'routes the distro name in any letter case, and nothing else' {
        $exitCodes = foreach ($arguments in @(
                @('-d', 'tolvik', '-u', 'root', '--', 'true'),
                @('-d', 'Ubuntu', '-u', 'root', '--', 'true'),
                @('-d', 'Tolvik', '-u', 'sandbox', '--', 'true'),
                @('--status'))) {
            Invoke-Program -File 'wsl.exe' -Arguments $arguments
        }
        ($exitCodes -join ',') | Should -BeExactly '0,96,96,96'
        @(Get-Content -LiteralPath $nsenterLog).Count | Should -Be 1
    }

    It 'reads the output of a program run as root' {
        (@(Read-AsRoot @('printf', 'server=active\nurl=https://x.example\n')) -join '|') | Should -BeExactly 'server=active|url=https://x.example'
    }
}

Describe 'Text that wsl.exe and Linux programs write' {
    It 'decodes <Name> without any NUL' -TestCases @(
        @{ Name = 'UTF-16LE without a byte-order mark'; Bytes = [Text.Encoding]::Unicode.GetBytes("Não foi possível iniciar.`r`n"); Expected = "Não foi possível iniciar.`r`n" }
        @{ Name = 'UTF-16LE with a byte-order mark'; Bytes = [byte[]](0xFF, 0xFE) + [Text.Encoding]::Unicode.GetBytes('Erro'); Expected = 'Erro' }
        @{ Name = 'UTF-8'; Bytes = [Text.Encoding]::UTF8.GetBytes("ação`n"); Expected = "ação`n" }
        @{ Name = 'UTF-8 with a stray NUL'; Bytes = [byte[]](0x61, 0, 0x62, 0x63, 0x64, 0x65); Expected = 'abcde' }
        @{ Name = 'UTF-16LE of an odd length'; Bytes = [Text.Encoding]::Unicode.GetBytes('ok') + [byte[]](0x21); Expected = 'ok' }
        @{ Name = 'nothing'; Bytes = [byte[]]@(); Expected = '' }
    ) {
        $text = ConvertFrom-ProgramBytes -Bytes $Bytes
        $text | Should -BeExactly $Expected
        $text.IndexOf([char]0) | Should -Be -1
    }

    It 'reads status lines that arrive in UTF-16LE without NUL' {
        Set-WslScenario @(@{ Match = '*tolvik-status'; Utf16 = "server=active`nurl=https://a.example/mcp`n" })
        $lines = @(Get-TolvikStatus)
        ($lines -join '').IndexOf([char]0) | Should -Be -1
        $lines | Should -Contain 'url=https://a.example/mcp'
    }
}

Describe 'The keeper of the distro' {
    It 'starts wsl.exe with sleep infinity as root in the distro and does not wait for it' {
        Clear-WslCalls
        Set-WslScenario @(@{ Match = '-d Tolvik -u root -- sleep infinity'; Exit = 0 })
        Start-DistroKeeper
        # The stand-in ends at once; its record arrives a moment later.
        $deadline = [DateTime]::UtcNow.AddSeconds(20)
        while (@(Get-WslCalls).Count -eq 0 -and [DateTime]::UtcNow -lt $deadline) { Start-Sleep -Milliseconds 100 }
        $calls = @(Get-WslCalls)
        $calls.Count | Should -Be 1
        ($calls[0] -join $US) | Should -BeExactly ((@('-d', 'Tolvik', '-u', 'root', '--', 'sleep', 'infinity')) -join $US)
    }
}
