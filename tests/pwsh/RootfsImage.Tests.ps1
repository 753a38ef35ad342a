# The root filesystem image: validation with tar, the download with progress and retries
# against a loopback HTTP server, and the image step with the import through wsl.exe.
# The valid image is a real gzip-compressed tar over 100 MiB, made once and cached.

BeforeAll {
    . "$PSScriptRoot/support/Common.ps1"
    $ValidImage = Get-ValidRootfsImage
    $CorruptImage = Get-CorruptRootfsImage
    $ValidHash = (Get-FileHash -LiteralPath $ValidImage).Hash
    $ValidLength = (Get-Item -LiteralPath $ValidImage).Length
    $Server = Start-LoopbackHttpServer
    $BuildVersion = [regex]::Match([IO.File]::ReadAllText((Join-Path $RepoRoot 'CMakeLists.txt')), 'set\(TOLVIK_VERSION "([^"]+)"\)').Groups[1].Value
    $Invariant = [cultureinfo]::InvariantCulture

    function New-WorkDir {
        $dir = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        [void][IO.Directory]::CreateDirectory($dir)
        $dir
    }

    function Get-ProgressRecords { $script:ProgressLog.ToArray() }

    # MiB with one decimal, worked out here with integer arithmetic (half to even), to
    # check the wizard's texts against something other than its own formatting.
    function Get-ExpectedMebibytes([long]$Bytes) {
        $tenths = [Math]::DivRem($Bytes * 10, 1048576, [ref]$null)
        $remainder = ($Bytes * 10) % 1048576
        if ($remainder * 2 -gt 1048576 -or ($remainder * 2 -eq 1048576 -and $tenths % 2 -eq 1)) { $tenths++ }
        $whole = [Math]::DivRem($tenths, 10, [ref]$null)
        $decimal = $tenths % 10
        if ($decimal -eq 0) { "$whole" } else { "$whole.$decimal" }
    }

    function New-ImageCopy([string]$Path) {
        # The valid image under another name: a hard link where the file system allows it.
        & ln -- $ValidImage $Path 2>$null
        if ($LASTEXITCODE -ne 0) { [IO.File]::Copy($ValidImage, $Path) }
    }

    function Read-RandomBytes([int]$Length) {
        $bytes = [byte[]]::new($Length)
        [Security.Cryptography.RandomNumberGenerator]::Fill($bytes)
        , $bytes
    }
}

AfterAll {
    $Server.Dispose()
}

Describe 'Test-RootfsArchive' {
    BeforeAll { $Dir = New-WorkDir }

    It 'is <Expected> for <Name>' -TestCases @(
        @{ Name = 'no file'; Kind = 'none'; Expected = $false }
        @{ Name = 'a folder'; Kind = 'folder'; Expected = $false }
        @{ Name = 'a valid archive under 100 MiB'; Kind = 'small'; Expected = $false }
        @{ Name = 'a file one byte short of 100 MiB'; Kind = 'short'; Expected = $false }
        @{ Name = '100 MiB that is no archive'; Kind = 'zeros'; Expected = $false }
        @{ Name = 'an image cut short'; Kind = 'corrupt'; Expected = $false }
        @{ Name = 'a valid image'; Kind = 'valid'; Expected = $true }
        @{ Name = 'a valid image at a path with brackets and spaces'; Kind = 'brackets'; Expected = $true }
    ) {
        $path = Join-Path $Dir "$Kind.tar.gz"
        switch ($Kind) {
            'folder' { [void][IO.Directory]::CreateDirectory($path) }
            'small' {
                $content = Join-Path $Dir 'small.txt'
                [IO.File]::WriteAllText($content, 'hello')
                & tar -C $Dir -czf $path small.txt
            }
            'short' { New-SparseFile $path (100MB - 1) }
            'zeros' { New-SparseFile $path 100MB }
            'corrupt' { $path = $CorruptImage }
            'valid' { $path = $ValidImage }
            'brackets' {
                $path = Join-Path $Dir '[rootfs] image *.tar.gz'
                New-ImageCopy $path
            }
        }
        Test-RootfsArchive -Path $path | Should -BeExactly $Expected
    }

    It 'lists the archive with the system folder''s tar.exe, never one on the command path' {
        $system = Join-Path $Dir 'System32'
        $planted = Join-Path $Dir 'planted'
        $log = Join-Path $Dir 'tar.log'
        foreach ($folder in @($system, $planted)) {
            [void][IO.Directory]::CreateDirectory($folder)
            [IO.File]::WriteAllText((Join-Path $folder 'tar.exe'), "#!/bin/sh`nprintf '%s\n' '$folder' `"`$@`" > '$log'`nexit `${TAR_EXIT:-0}`n")
            & chmod 755 (Join-Path $folder 'tar.exe')
        }
        $image = Join-Path $Dir 'not-an-archive.tar.gz'
        New-SparseFile $image 100MB
        $savedPath = $env:PATH
        try {
            Mock Get-SystemFolder { $system }
            $env:PATH = $planted + [IO.Path]::PathSeparator + $env:PATH
            $env:TAR_EXIT = '0'
            Test-RootfsArchive -Path $image | Should -BeTrue
            (Get-Content -LiteralPath $log) -join '|' | Should -BeExactly "$system|-tzf|$image"
            $env:TAR_EXIT = '2'
            Test-RootfsArchive -Path $image | Should -BeFalse
        } finally {
            $env:PATH = $savedPath
            Remove-Item Env:TAR_EXIT -ErrorAction SilentlyContinue
        }
    }
}

Describe 'Format-Mebibytes' {
    It '<Bytes> bytes are "<Expected>" MiB' -TestCases @(
        @{ Bytes = 0; Expected = '0' }
        @{ Bytes = 13107200; Expected = '12.5' }
        @{ Bytes = 356515840; Expected = '340' }
        @{ Bytes = 262144; Expected = '0.2' }       # 0.25: half to even goes down
        @{ Bytes = 786432; Expected = '0.8' }       # 0.75: half to even goes up
        @{ Bytes = 1310720; Expected = '1.2' }      # 1.25
        @{ Bytes = 1048575; Expected = '1' }        # 0.99999...: no trailing zero
        @{ Bytes = 104858; Expected = '0.1' }
        @{ Bytes = 1127219200; Expected = '1075' }
    ) {
        Format-Mebibytes $Bytes | Should -BeExactly $Expected
        Get-ExpectedMebibytes $Bytes | Should -BeExactly $Expected
    }

    It 'writes a full stop whatever the culture' {
        $saved = [cultureinfo]::CurrentCulture
        try {
            [cultureinfo]::CurrentCulture = 'pt-BR'
            Format-Mebibytes 13107200 | Should -BeExactly '12.5'
        } finally {
            [cultureinfo]::CurrentCulture = $saved
        }
    }
}

Describe 'Invoke-DownloadWithProgress' {
    BeforeAll {
        $script:ProgressLog = [Collections.Generic.List[object]]::new()
        Mock Set-Progress { $script:ProgressLog.Add([pscustomobject]@{ Value = $Value; Text = $Text }) }
        Mock Start-Sleep { }
        $Pattern = '^Baixando Ubuntu 24\.04 - (?<mb>\d+(\.\d)?) MB de (?<total>\d+(\.\d)?|\?) MB \(tentativa (?<attempt>\d)/3\)$'
    }

    BeforeEach {
        $Server.Clear()
        $Server.ProbePath = $null
        $script:ProgressLog.Clear()
        $Dir = New-WorkDir
        $Out = Join-Path $Dir 'ubuntu-24.04-wsl-rootfs.tar.gz'
    }

    It 'downloads a valid image <Name>, with a progress text after every read' -TestCases @(
        @{ Name = 'directly'; Path = '/image.tar.gz' }
        @{ Name = 'through a redirect'; Path = '/current' }
    ) {
        $Server.Add('/image.tar.gz', (New-ServedResponse @{ BodyFile = $ValidImage }))
        $Server.Add('/current', (New-ServedResponse @{ Status = 302; Location = '/image.tar.gz' }))
        [Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::SystemDefault

        Invoke-DownloadWithProgress -Uri ($Server.BaseUrl + $Path) -OutFile $Out

        (Get-FileHash -LiteralPath $Out).Hash | Should -Be $ValidHash
        Test-Path -LiteralPath "$Out.part" | Should -BeFalse
        $requests = @($Server.RequestsFor('/image.tar.gz'))
        $requests.Count | Should -Be 1
        $requests[0].UserAgent | Should -BeExactly "Tolvik-Installer/$BuildVersion"
        [Net.ServicePointManager]::SecurityProtocol.HasFlag([Net.SecurityProtocolType]::Tls12) | Should -BeTrue

        $records = @(Get-ProgressRecords)
        $downloads = @($records | Where-Object Text -like 'Baixando*')
        $downloads.Count | Should -BeGreaterThan 2
        $totalMb = Get-ExpectedMebibytes $ValidLength
        # Checked record by record; the faults are collected so one assertion reports them all.
        $faults = [Collections.Generic.List[string]]::new()
        $previous = -1
        foreach ($record in $downloads) {
            $match = [regex]::Match($record.Text, $Pattern)
            if (-not $match.Success -or $match.Groups['total'].Value -ne $totalMb -or $match.Groups['attempt'].Value -ne '1') {
                $faults.Add("text: $($record.Text)")
                continue
            }
            # The bar agrees with the text it shows, and never goes back.
            $shown = [double]::Parse($match.Groups['mb'].Value, $Invariant) * 100 / [double]::Parse($totalMb, $Invariant)
            if ([Math]::Abs($record.Value - $shown) -ge 1.1) { $faults.Add("value $($record.Value) for $($record.Text)") }
            if ($record.Value -lt $previous) { $faults.Add("value $($record.Value) after $previous") }
            $previous = $record.Value
        }
        $faults | Should -BeNullOrEmpty
        $downloads[0].Value | Should -BeLessThan 100
        $tail = $records | Select-Object -Last 3
        ($tail | ForEach-Object { "$($_.Value) $($_.Text)" }) -join '|' | Should -BeExactly (
            "100 Baixando Ubuntu 24.04 - $totalMb MB de $totalMb MB (tentativa 1/3)|" +
            '100 Validando a imagem baixada...|100 Download e validacao concluidos')
        Should -Invoke Start-Sleep -Times 0 -Exactly
    }

    It 'keeps a download whose SHA-256 is the expected one (letter case aside)' {
        $Server.Add('/image.tar.gz', (New-ServedResponse @{ BodyFile = $ValidImage }))
        Invoke-DownloadWithProgress -Uri "$($Server.BaseUrl)/image.tar.gz" -OutFile $Out -Sha256 $ValidHash.ToUpperInvariant()
        (Get-FileHash -LiteralPath $Out).Hash | Should -Be $ValidHash
    }

    It 'fails after three attempts with the checksum message when the download has another SHA-256, and leaves no file' {
        $Server.Add('/image.tar.gz', (New-ServedResponse @{ BodyFile = $ValidImage }))
        { Invoke-DownloadWithProgress -Uri "$($Server.BaseUrl)/image.tar.gz" -OutFile $Out -Sha256 ('0' * 64) } |
            Should -Throw -ExpectedMessage "A imagem baixada não confere com a soma SHA-256 publicada pelo Ubuntu ($RootfsChecksumsUrl)."
        @($Server.RequestsFor('/image.tar.gz')).Count | Should -Be 3
        Test-Path -LiteralPath $Out | Should -BeFalse
        Test-Path -LiteralPath "$Out.part" | Should -BeFalse
    }

    It 'never lets tar read a download whose SHA-256 is not the published one' {
        Mock Test-RootfsArchive { $true }
        $Server.Add('/image.tar.gz', (New-ServedResponse @{ BodyFile = $ValidImage }))
        { Invoke-DownloadWithProgress -Uri "$($Server.BaseUrl)/image.tar.gz" -OutFile $Out -Sha256 ('0' * 64) } | Should -Throw '*SHA-256*'
        Should -Invoke Test-RootfsArchive -Times 0 -Exactly
    }

    It 'refuses a redirect that leaves https, and follows those that stay: <From> to <Location>' -TestCases @(
        @{ From = 'https://cloud-images.ubuntu.com/wsl/a.tar.gz'; Location = 'http://mirror.example/a.tar.gz'; Expected = $null }
        @{ From = 'https://cloud-images.ubuntu.com/wsl/a.tar.gz'; Location = 'ftp://mirror.example/a.tar.gz'; Expected = $null }
        @{ From = 'https://cloud-images.ubuntu.com/wsl/a.tar.gz'; Location = 'https://mirror.example/a.tar.gz'; Expected = 'https://mirror.example/a.tar.gz' }
        @{ From = 'https://cloud-images.ubuntu.com/wsl/a.tar.gz'; Location = '/other/b.tar.gz'; Expected = 'https://cloud-images.ubuntu.com/other/b.tar.gz' }
    ) {
        if ($null -eq $Expected) {
            { Get-RedirectTarget -From $From -Location $Location } | Should -Throw '*recusado*'
        } else {
            (Get-RedirectTarget -From $From -Location $Location).AbsoluteUri | Should -BeExactly $Expected
        }
    }

    It 'shows "?" and 0 % when the server gives no length, and still validates' {
        $Server.Add('/image.tar.gz', (New-ServedResponse @{ BodyFile = $ValidImage; OmitLength = $true }))

        Invoke-DownloadWithProgress -Uri "$($Server.BaseUrl)/image.tar.gz" -OutFile $Out

        (Get-FileHash -LiteralPath $Out).Hash | Should -Be $ValidHash
        $downloads = @(Get-ProgressRecords | Where-Object Text -like 'Baixando*')
        $downloads.Count | Should -BeGreaterThan 2
        @($downloads | Where-Object Value -ne 0).Count | Should -Be 0
        @($downloads | Where-Object Text -notmatch ' MB de \? MB \(tentativa 1/3\)$').Count | Should -Be 0
        $downloads[-1].Text | Should -BeExactly "Baixando Ubuntu 24.04 - $(Get-ExpectedMebibytes $ValidLength) MB de ? MB (tentativa 1/3)"
        @(Get-ProgressRecords)[-2].Text | Should -BeExactly 'Validando a imagem baixada...'
    }

    It 'fails with the incomplete-download text after three short bodies' {
        $body = Read-RandomBytes (3MB)
        $Server.Add('/image.tar.gz', (New-ServedResponse @{ Body = $body; SendLimit = 1MB }))

        { Invoke-DownloadWithProgress -Uri "$($Server.BaseUrl)/image.tar.gz" -OutFile $Out } |
            Should -Throw -ExpectedMessage 'Download incompleto: 1048576 de 3145728 bytes'

        @($Server.RequestsFor('/image.tar.gz')).Count | Should -Be 3
        Test-Path -LiteralPath $Out | Should -BeFalse
        Test-Path -LiteralPath "$Out.part" | Should -BeFalse
        $retries = @(Get-ProgressRecords | Where-Object Text -like 'Falha*')
        ($retries | ForEach-Object { "$($_.Value) $($_.Text)" }) -join '|' | Should -BeExactly (
            '0 Falha no download. Tentando novamente (2/3)...|0 Falha no download. Tentando novamente (3/3)...')
        $attempts = @(Get-ProgressRecords | Where-Object Text -like 'Baixando*' |
                ForEach-Object { [regex]::Match($_.Text, $Pattern).Groups['attempt'].Value } | Select-Object -Unique)
        $attempts -join ',' | Should -BeExactly '1,2,3'
        @(Get-ProgressRecords | Where-Object Text -like 'Validando*').Count | Should -Be 0
        Should -Invoke Start-Sleep -Times 2 -Exactly -ParameterFilter { $Seconds -eq 3 }
    }

    It 'retries after a failed first attempt and succeeds on the second' {
        $Server.Add('/image.tar.gz', (New-ServedResponse @{ Status = 503; Body = [Text.Encoding]::ASCII.GetBytes('busy') }))
        $Server.Add('/image.tar.gz', (New-ServedResponse @{ BodyFile = $ValidImage }))

        Invoke-DownloadWithProgress -Uri "$($Server.BaseUrl)/image.tar.gz" -OutFile $Out

        (Get-FileHash -LiteralPath $Out).Hash | Should -Be $ValidHash
        @($Server.RequestsFor('/image.tar.gz')).Count | Should -Be 2
        $records = @(Get-ProgressRecords)
        "$($records[0].Value) $($records[0].Text)" | Should -BeExactly '0 Falha no download. Tentando novamente (2/3)...'
        $downloads = @($records | Where-Object Text -like 'Baixando*')
        @($downloads | Where-Object Text -notlike '*(tentativa 2/3)').Count | Should -Be 0
        $records[-1].Text | Should -BeExactly 'Download e validacao concluidos'
        Should -Invoke Start-Sleep -Times 1 -Exactly -ParameterFilter { $Seconds -eq 3 }
    }

    It 'fails with the corruption text when every download is an archive that does not list' {
        $Server.Add('/image.tar.gz', (New-ServedResponse @{ BodyFile = $CorruptImage }))

        { Invoke-DownloadWithProgress -Uri "$($Server.BaseUrl)/image.tar.gz" -OutFile $Out } |
            Should -Throw -ExpectedMessage 'A imagem baixada esta corrompida ou incompleta.'

        @($Server.RequestsFor('/image.tar.gz')).Count | Should -Be 3
        @(Get-ProgressRecords | Where-Object Text -eq 'Validando a imagem baixada...').Count | Should -Be 3
        Test-Path -LiteralPath $Out | Should -BeFalse
        Test-Path -LiteralPath "$Out.part" | Should -BeFalse
    }

    It 'deletes a partial file left by an earlier run before it asks for the image' {
        New-SparseFile "$Out.part" (110MB)
        [IO.File]::WriteAllText($Out, 'an older, broken image')
        $Server.ProbePath = "$Out.part"
        $Server.Add('/image.tar.gz', (New-ServedResponse @{ BodyFile = $ValidImage }))

        Invoke-DownloadWithProgress -Uri "$($Server.BaseUrl)/image.tar.gz" -OutFile $Out

        $request = @($Server.RequestsFor('/image.tar.gz'))[0]
        $request.ProbeExisted | Should -BeFalse
        (Get-FileHash -LiteralPath $Out).Hash | Should -Be $ValidHash
        Test-Path -LiteralPath "$Out.part" | Should -BeFalse
    }

    It 'raises the HTTP client''s own message after three error statuses' {
        $Server.Add('/image.tar.gz', (New-ServedResponse @{ Status = 404 }))
        $thrown = $null
        try { Invoke-DownloadWithProgress -Uri "$($Server.BaseUrl)/image.tar.gz" -OutFile $Out } catch { $thrown = $_ }
        $thrown.Exception.Message | Should -BeExactly 'The remote server returned an error: (404) Not Found.'
        @($Server.RequestsFor('/image.tar.gz')).Count | Should -Be 3
    }

    It 'gives up an attempt <Name>' -TestCases @(
        @{ Name = 'whose body stalls longer than the read time-out'; Response = @{ Body = $null; SendLimit = 1MB; StallMs = 5000 }; Read = 1000; Answer = 60000 }
        @{ Name = 'whose answer takes longer than the response time-out'; Response = @{ Body = $null; HeadDelayMs = 5000 }; Read = 60000; Answer = 1000 }
    ) {
        # The two time-outs are settings; shortened here so a stall costs a second, not a minute.
        $ReadTimeoutMs = $Read
        $ResponseTimeoutMs = $Answer
        $Response.Body = Read-RandomBytes (3MB)
        $Server.Add('/image.tar.gz', (New-ServedResponse $Response))

        $thrown = $null
        try { Invoke-DownloadWithProgress -Uri "$($Server.BaseUrl)/image.tar.gz" -OutFile $Out } catch { $thrown = $_ }

        # Had the time-out not fired, the server's answer after 5 s would have
        # completed the download and nothing would have been thrown.
        $thrown | Should -Not -BeNullOrEmpty
        $thrown.Exception.Message | Should -Not -BeLike 'Download incompleto*'
        # The server notes a request once it has read it, which on a loaded
        # machine can come after the client already gave up: wait for it.
        $deadline = [DateTime]::UtcNow.AddSeconds(20)
        while (@($Server.RequestsFor('/image.tar.gz')).Count -lt 3 -and [DateTime]::UtcNow -lt $deadline) {
            [Threading.Thread]::Sleep(100)
        }
        @($Server.RequestsFor('/image.tar.gz')).Count | Should -Be 3
    }
}

Describe 'Image step and import' {
    BeforeAll {
        $standIn = Initialize-WslStandIn
        $script:ProgressLog = [Collections.Generic.List[object]]::new()
        $script:Downloads = [Collections.Generic.List[object]]::new()
        Mock Set-Progress { $script:ProgressLog.Add([pscustomobject]@{ Value = $Value; Text = $Text }) }
        Mock Invoke-DownloadWithProgress {
            $script:Downloads.Add([pscustomobject]@{ Uri = $Uri; OutFile = $OutFile; Existed = (Test-Path -LiteralPath $OutFile); Sha256 = $Sha256 })
        }
        Mock Get-TimeStamp { '20250314-092653' }
        $script:PublishedSum = $ValidHash.ToLowerInvariant()
        Mock Get-RootfsChecksum { $script:PublishedSum }
        Mock Get-CurrentUserSid { $InstallerSid }
        Mock Set-PrivateFolderAccess { $script:PrivateFolders.Add("$Path $Account $Rights"); [void][IO.Directory]::CreateDirectory($Path) }
        $script:PrivateFolders = [Collections.Generic.List[string]]::new()
        $US = [string][char]0x1f
    }

    AfterAll {
        Remove-Item -LiteralPath $standIn.Root -Recurse -Force -ErrorAction SilentlyContinue
    }

    BeforeEach {
        $script:ProgressLog.Clear()
        $script:Downloads.Clear()
        $script:PrivateFolders.Clear()
        $script:PublishedSum = $ValidHash.ToLowerInvariant()
        Set-WslScenario @(@{ Match = '--import *'; Exit = 0 })
        Clear-WslCalls
        $Base = Join-Path (New-WorkDir) '[tolvik] install base'
        [void][IO.Directory]::CreateDirectory($Base)
        $Image = Join-Path $Base 'ubuntu-24.04-wsl-rootfs.tar.gz'
    }

    It 'downloads a missing image and imports it into "distro" as version 2' {
        Install-DistroImage -InstallBase $Base

        $script:Downloads.Count | Should -Be 1
        $script:Downloads[0].Uri | Should -BeExactly $RootfsUrl
        $script:Downloads[0].OutFile | Should -BeExactly $Image
        $calls = @(Get-WslCalls)
        $calls.Count | Should -Be 1
        # The distro's disk keeps its secrets: its folder is open to the installing account and the administrators only.
        $script:PrivateFolders | Should -Be @("$(Join-Path $Base 'distro') $InstallerSid Modify")
        ($calls[0] -join $US) | Should -BeExactly (@('--import', 'Tolvik', (Join-Path $Base 'distro'), $Image, '--version', '2') -join $US)
        Test-Path -LiteralPath (Join-Path $Base 'distro') -PathType Container | Should -BeTrue
        $last = @(Get-ProgressRecords)[-1]
        "$($last.Value) $($last.Text)" | Should -BeExactly '65 Importando o Tolvik no WSL2...'
    }

    It 'deletes an image that is too small before downloading a new one' {
        [IO.File]::WriteAllText($Image, 'truncated')
        Install-DistroImage -InstallBase $Base
        $script:Downloads.Count | Should -Be 1
        $script:Downloads[0].Existed | Should -BeFalse
    }

    It 'reuses a valid image from an earlier run without downloading' {
        New-ImageCopy $Image

        Install-DistroImage -InstallBase $Base

        $script:Downloads.Count | Should -Be 0
        ((Get-ProgressRecords) | ForEach-Object { "$($_.Value) $($_.Text)" }) -join '|' |
            Should -BeExactly '100 Imagem existente validada|65 Importando o Tolvik no WSL2...'
        @(Get-WslCalls).Count | Should -Be 1
    }

    It 'downloads anew, expecting the published SHA-256, when a valid image has another one' {
        New-ImageCopy $Image
        $script:PublishedSum = 'ab' * 32
        Install-DistroImage -InstallBase $Base
        $script:Downloads.Count | Should -Be 1
        $script:Downloads[0].Existed | Should -BeFalse
        $script:Downloads[0].Sha256 | Should -BeExactly ('ab' * 32)
    }

    It 'imports beside an existing <Kind> named "distro", into distro- and the time stamp' -TestCases @(
        @{ Kind = 'folder' }
        @{ Kind = 'file' }
    ) {
        $old = Join-Path $Base 'distro'
        if ($Kind -eq 'folder') {
            [void][IO.Directory]::CreateDirectory($old)
            [IO.File]::WriteAllText((Join-Path $old 'ext4.vhdx'), 'earlier disk')
        } else {
            [IO.File]::WriteAllText($old, 'not a folder')
        }

        Install-DistroImage -InstallBase $Base

        $folder = Join-Path $Base 'distro-20250314-092653'
        Test-Path -LiteralPath $folder -PathType Container | Should -BeTrue
        (@(Get-WslCalls)[0])[2] | Should -BeExactly $folder
        if ($Kind -eq 'folder') {
            [IO.File]::ReadAllText((Join-Path $old 'ext4.vhdx')) | Should -BeExactly 'earlier disk'
        }
    }

    It 'passes full paths when the install base is relative' {
        Push-Location (Split-Path $Base)
        try {
            Install-DistroImage -InstallBase '[tolvik] install base'
        } finally {
            Pop-Location
        }
        $call = @(Get-WslCalls)[0]
        $call[2] | Should -BeExactly (Join-Path $Base 'distro')
        $call[3] | Should -BeExactly $Image
    }

    It 'fails with the exit-code message when wsl.exe refuses the import' {
        Set-WslScenario @(@{ Match = '--import *'; Exit = 1; Stderr = "A distribution with the supplied name already exists.`r`n" })
        { Install-DistroImage -InstallBase $Base } | Should -Throw -ExpectedMessage 'wsl.exe terminou com código 1'
    }
}

Describe 'The published checksum list' {
    It 'gives <Expected> for <Name>' -TestCases @(
        @{ Name = 'a binary-mode line'; Text = "$('A' * 64) *ubuntu.tar.gz`n"; Expected = 'a' * 64 }
        @{ Name = 'a text-mode line among others, with CR LF'; Text = "$('1' * 64)  other.tar.gz`r`n$('2' * 64)  ubuntu.tar.gz`r`n"; Expected = '2' * 64 }
        @{ Name = 'a name that only ends like the file'; Text = "$('3' * 64) *old-ubuntu.tar.gz`n"; Expected = $null }
        @{ Name = 'a name in other letter case'; Text = "$('4' * 64) *Ubuntu.tar.gz`n"; Expected = $null }
        @{ Name = 'a short hash'; Text = "$('5' * 63) *ubuntu.tar.gz`n"; Expected = $null }
        @{ Name = 'an empty list'; Text = ''; Expected = $null }
    ) {
        ConvertFrom-ChecksumList -Text $Text -FileName 'ubuntu.tar.gz' | Should -Be $Expected
    }

    It 'is fetched from its setting and names the image of the image setting' {
        $Server.Clear()
        $Server.Add('/sums', (New-ServedResponse @{ Body = [Text.Encoding]::UTF8.GetBytes("$('c' * 64) *image%20v2.tar.gz`n$('d' * 64) *image v2.tar.gz`n") }))
        $RootfsUrl = "$($Server.BaseUrl)/rel/image%20v2.tar.gz"
        $RootfsChecksumsUrl = "$($Server.BaseUrl)/sums"
        Get-RootfsChecksum | Should -BeExactly ('d' * 64)
        @($Server.RequestsFor('/sums'))[0].UserAgent | Should -BeExactly "Tolvik-Installer/$BuildVersion"
    }

    It 'is read up to its size limit and refused beyond it' {
        $Server.Clear()
        $Server.Add('/sums', (New-ServedResponse @{ Body = [Text.Encoding]::UTF8.GetBytes('x' * 70000) }))
        $uri = "$($Server.BaseUrl)/sums"
        Get-TextByHttp -Uri $uri -MaxBytes 70000 | Should -BeExactly ('x' * 70000)
        { Get-TextByHttp -Uri $uri -MaxBytes 69999 } | Should -Throw -ExpectedMessage "A resposta de $uri é grande demais."
    }
}
