# Set-WslIdleTimeout: the user's .wslconfig gains instanceIdleTimeout=-1 in [general].
# Every case compares the bytes written: UTF-8 without a byte-order mark, CR LF after
# every line.

BeforeAll {
    . "$PSScriptRoot/support/Common.ps1"
    $SavedProfile = $env:USERPROFILE
    $Utf8 = [Text.UTF8Encoding]::new($false)
    # The user's folders here are the installing account's own.
    $script:FakeUserFolders = @("$TestDrive")
    Mock Get-PathAccess { Get-FakeAccess $Path }
    Mock Get-CurrentUserSid { $InstallerSid }

    function New-Profile {
        $dir = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        [void][IO.Directory]::CreateDirectory($dir)
        $env:USERPROFILE = $dir
        Join-Path $dir '.wslconfig'
    }

    function Get-Backups([string]$ConfigPath) {
        , @(Get-ChildItem -Force -LiteralPath (Split-Path $ConfigPath) -Filter '.wslconfig.tolvik-*.bak' | Sort-Object Name)
    }
}

AfterAll {
    $env:USERPROFILE = $SavedProfile
}

Describe 'Set-WslIdleTimeout' {
    BeforeEach {
        Mock Get-TimeStamp { '20250314-092653' }
    }

    It 'writes <Name>' -TestCases @(
        @{ Name = 'an empty file as the two lines'
           Before = ''
           After = "[general]`r`ninstanceIdleTimeout=-1`r`n" }
        @{ Name = 'a [wsl2]-only file ending in a line: empty line, then the section'
           Before = "[wsl2]`nmemory=4GB"
           After = "[wsl2]`r`nmemory=4GB`r`n`r`n[general]`r`ninstanceIdleTimeout=-1`r`n" }
        @{ Name = 'a [wsl2]-only file whose last line ends: still an empty line first'
           Before = "[wsl2]`r`nmemory=4GB`r`n"
           After = "[wsl2]`r`nmemory=4GB`r`n`r`n[general]`r`ninstanceIdleTimeout=-1`r`n" }
        @{ Name = 'a [wsl2]-only file that already ends with an empty line: only the section'
           Before = "[wsl2]`r`nmemory=4GB`r`n`r`n"
           After = "[wsl2]`r`nmemory=4GB`r`n`r`n[general]`r`ninstanceIdleTimeout=-1`r`n" }
        @{ Name = 'a last line of spaces as a line that is not empty'
           Before = "[wsl2]`nswap=0`n   "
           After = "[wsl2]`r`nswap=0`r`n   `r`n`r`n[general]`r`ninstanceIdleTimeout=-1`r`n" }
        @{ Name = '[General] with spaces around the equals sign: that line replaced whole'
           Before = "[General]`ninstanceIdleTimeout = 60000`nnetworkingMode=mirrored`n"
           After = "[General]`r`ninstanceIdleTimeout=-1`r`nnetworkingMode=mirrored`r`n" }
        @{ Name = 'an indented key in upper case'
           Before = "  [general]  `n`tINSTANCEIDLETIMEOUT=5 # five`n"
           After = "  [general]  `r`ninstanceIdleTimeout=-1`r`n" }
        @{ Name = '[general] without the key before [wsl2]: the key right after the header'
           Before = "[general]`nfoo=1`n[wsl2]`nmemory=4GB`n"
           After = "[general]`r`ninstanceIdleTimeout=-1`r`nfoo=1`r`n[wsl2]`r`nmemory=4GB`r`n" }
        @{ Name = 'the key only in another section: it stays, a new [general] at the end'
           Before = "[wsl2]`ninstanceIdleTimeout=5`n"
           After = "[wsl2]`r`ninstanceIdleTimeout=5`r`n`r`n[general]`r`ninstanceIdleTimeout=-1`r`n" }
        @{ Name = 'the key in a later section: [general] gets its own'
           Before = "[general]`n[experimental]`ninstanceIdleTimeout=5`n"
           After = "[general]`r`ninstanceIdleTimeout=-1`r`n[experimental]`r`ninstanceIdleTimeout=5`r`n" }
        @{ Name = 'two keys in [general]: only the first replaced'
           Before = "[general]`ninstanceIdleTimeout=1000`ninstanceIdleTimeout=2000`n"
           After = "[general]`r`ninstanceIdleTimeout=-1`r`ninstanceIdleTimeout=2000`r`n" }
        @{ Name = 'two [general] headers: only the first is the section'
           Before = "[general]`na=1`n[general]`ninstanceIdleTimeout=5`n"
           After = "[general]`r`ninstanceIdleTimeout=-1`r`na=1`r`n[general]`r`ninstanceIdleTimeout=5`r`n" }
        @{ Name = 'a line that only starts like a header as no header'
           Before = "[general] # main`n"
           After = "[general] # main`r`n`r`n[general]`r`ninstanceIdleTimeout=-1`r`n" }
        @{ Name = 'CR, LF and CR LF line ends alike, comments kept'
           Before = "# mine`r[wsl2]`nmemory=2GB`r`n; note`r`n[general]`rkernel=C:\\k`r"
           After = "# mine`r`n[wsl2]`r`nmemory=2GB`r`n; note`r`n[general]`r`ninstanceIdleTimeout=-1`r`nkernel=C:\\k`r`n" }
    ) {
        $config = New-Profile
        [IO.File]::WriteAllBytes($config, $Utf8.GetBytes($Before))

        Set-WslIdleTimeout

        Get-FileBytesHex $config | Should -BeExactly ([Convert]::ToHexString($Utf8.GetBytes($After)))
        $backups = Get-Backups $config
        $backups.Count | Should -Be 1
        $backups[0].Name | Should -BeExactly '.wslconfig.tolvik-20250314-092653.bak'
        Get-FileBytesHex $backups[0].FullName | Should -BeExactly ([Convert]::ToHexString($Utf8.GetBytes($Before)))
    }

    It 'creates the two lines and no backup when there is no file' {
        $config = New-Profile
        Set-WslIdleTimeout
        Get-FileBytesHex $config | Should -BeExactly ([Convert]::ToHexString($Utf8.GetBytes("[general]`r`ninstanceIdleTimeout=-1`r`n")))
        (Get-Backups $config).Count | Should -Be 0
        # Only an empty note that there was no file, for the uninstaller.
        $notes = @(Get-ChildItem -Force -LiteralPath (Split-Path $config) -Filter '.wslconfig.tolvik-*.none')
        $notes.Name | Should -Be @('.wslconfig.tolvik-20250314-092653.none')
        $notes[0].Length | Should -Be 0
    }

    It 'decodes a file with a <Name> byte-order mark and writes UTF-8 without one' -TestCases @(
        @{ Name = 'UTF-16LE'; Encoding = [Text.UnicodeEncoding]::new($false, $true) }
        @{ Name = 'UTF-16BE'; Encoding = [Text.UnicodeEncoding]::new($true, $true) }
        @{ Name = 'UTF-8'; Encoding = [Text.UTF8Encoding]::new($true) }
    ) {
        $config = New-Profile
        $text = "# café ✓`r`n[general]`r`ninstanceIdleTimeout=0`r`n"
        $bytes = [byte[]]($Encoding.GetPreamble() + $Encoding.GetBytes($text))
        [IO.File]::WriteAllBytes($config, $bytes)

        Set-WslIdleTimeout

        Get-FileBytesHex $config | Should -BeExactly ([Convert]::ToHexString($Utf8.GetBytes("# café ✓`r`n[general]`r`ninstanceIdleTimeout=-1`r`n")))
        Get-FileBytesHex (Get-Backups $config)[0].FullName | Should -BeExactly ([Convert]::ToHexString($bytes))
    }

    It 'decodes a file without a byte-order mark with the ANSI code page' {
        # windows-1251 makes the point: its bytes mean other letters in Latin-1 and are not UTF-8.
        Mock Get-AnsiEncoding { [Text.Encoding]::GetEncoding(1251) }
        $config = New-Profile
        $text = "# Привет, мир`r`n[wsl2]`r`nmemory=8GB`r`n"
        [IO.File]::WriteAllBytes($config, [Text.Encoding]::GetEncoding(1251).GetBytes($text))

        Set-WslIdleTimeout

        $expected = "# Привет, мир`r`n[wsl2]`r`nmemory=8GB`r`n`r`n[general]`r`ninstanceIdleTimeout=-1`r`n"
        Get-FileBytesHex $config | Should -BeExactly ([Convert]::ToHexString($Utf8.GetBytes($expected)))
        Should -Invoke Get-AnsiEncoding -Times 1 -Exactly
    }

    It 'keeps one more backup on a later run and replaces the backup of the same second' {
        $config = New-Profile
        [IO.File]::WriteAllBytes($config, $Utf8.GetBytes("[wsl2]`nmemory=4GB`n"))

        Mock Get-TimeStamp { '20250314-092653' }
        Set-WslIdleTimeout
        $afterFirst = Get-FileBytesHex $config

        Mock Get-TimeStamp { '20250314-101500' }
        Set-WslIdleTimeout
        $afterSecond = Get-FileBytesHex $config

        # A run that changes nothing leaves the file as it was.
        $afterSecond | Should -BeExactly $afterFirst
        $backups = Get-Backups $config
        ($backups.Name -join ',') | Should -BeExactly '.wslconfig.tolvik-20250314-092653.bak,.wslconfig.tolvik-20250314-101500.bak'
        Get-FileBytesHex $backups[0].FullName | Should -BeExactly ([Convert]::ToHexString($Utf8.GetBytes("[wsl2]`nmemory=4GB`n")))
        Get-FileBytesHex $backups[1].FullName | Should -BeExactly $afterFirst

        [IO.File]::WriteAllBytes($config, $Utf8.GetBytes("[general]`nx=1`n"))
        Set-WslIdleTimeout
        $backups = Get-Backups $config
        $backups.Count | Should -Be 2
        Get-FileBytesHex $backups[1].FullName | Should -BeExactly ([Convert]::ToHexString($Utf8.GetBytes("[general]`nx=1`n")))
    }
}

Describe 'Get-TimeStamp' {
    It 'writes local time as yyyyMMdd-HHmmss with Gregorian years in any culture' {
        $saved = [cultureinfo]::CurrentCulture
        try {
            [cultureinfo]::CurrentCulture = 'th-TH'   # Buddhist calendar: 543 years ahead
            $before = Get-Date
            $stamp = Get-TimeStamp
            $after = Get-Date
        } finally {
            [cultureinfo]::CurrentCulture = $saved
        }
        $stamp | Should -Match '^\d{8}-\d{6}$'
        $parsed = [datetime]::ParseExact($stamp, 'yyyyMMdd-HHmmss', [cultureinfo]::InvariantCulture)
        $parsed | Should -BeGreaterOrEqual $before.AddSeconds(-1)
        $parsed | Should -BeLessOrEqual $after
    }
}
