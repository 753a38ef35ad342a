# The installation sequence as a whole: Main runs with the wsl.exe stand-in, a local
# reservation service and image server, the Windows Forms stand-in (the windows are
# real, the user's clicks are played by the modal hook) and a temporary install base,
# desktop and user profile. Only the elevation and prerequisite checks, the fonts,
# the file access rules and the waits are mocked.

BeforeAll {
    . "$PSScriptRoot/support/Common.ps1"
    . "$PSScriptRoot/support/Forms.ps1"
    Import-FormsStandIn
    $StandIn = Initialize-WslStandIn
    $Server = Start-LoopbackHttpServer
    $ValidImage = Get-ValidRootfsImage
    $SavedProfile = $env:USERPROFILE
    $Utf8 = [Text.UTF8Encoding]::new($false)

    $RootfsUrl = "$($Server.BaseUrl)/ubuntu-noble-wsl-amd64-24.04lts.rootfs.tar.gz"
    $RootfsChecksumsUrl = "$($Server.BaseUrl)/SHA256SUMS"
    $ImageSha256 = (Get-FileHash -LiteralPath $ValidImage -Algorithm SHA256).Hash.ToLowerInvariant()
    $GoodSums = "$('0' * 64) *ubuntu-noble-wsl-arm64-24.04lts.rootfs.tar.gz`n$ImageSha256 *ubuntu-noble-wsl-amd64-24.04lts.rootfs.tar.gz`n"
    $env:TOLVIK_WSL_ENVLOG = Join-Path $StandIn.Root 'env.log'
    $ReservationServiceUrl = "$($Server.BaseUrl)/v1/reservations"
    $ReservationCredential = $null
    $Link = 'https://k7f2.tunnel.example.net/mcp'
    $Key = '0123456789abcdef0123456789abcdef0123456789abcdef'
    $Reservation = '{ "endpoint": "' + $Link + '",' + "`n" + '  "tunnel_token": "eyJhIjoiYiJ9", "region": "sa-east", "ttl": 1.50 }'
    $ReservationCompact = '{"endpoint":"' + $Link + '","tunnel_token":"eyJhIjoiYiJ9","region":"sa-east","ttl":1.50}'

    function New-Fixture {
        # A fresh world: install base (with spaces), desktop, profile, bundle files.
        $root = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        $f = [pscustomobject]@{
            Root      = $root
            Base      = Join-Path $root 'Pasta do Usuário/Tolvik Base'
            Desktop   = Join-Path $root 'Desktop'
            Profile   = Join-Path $root 'Profile'
            Bundle    = Join-Path $root 'bundle'
            Captured  = Join-Path $root 'captured'
        }
        foreach ($dir in @($f.Desktop, $f.Profile, $f.Bundle, $f.Captured)) { [void][IO.Directory]::CreateDirectory($dir) }
        $env:USERPROFILE = $f.Profile
        # Owners and rules: the user's folders are the installing account's, the rest the administrators'.
        $script:FakeAclRoot = $root
        $script:FakeUserFolders = @($f.Desktop, $f.Profile)
        [IO.File]::WriteAllText((Join-Path $f.Bundle 'setup-tolvik.sh'), "#!/bin/bash`necho provision`n")
        [IO.File]::WriteAllBytes((Join-Path $f.Bundle 'payload.tar.gz'), [byte[]](0x1f, 0x8b, 8, 0, 1, 2, 3))
        [IO.File]::WriteAllBytes((Join-Path $f.Bundle 'status-ui.ps1'), [byte[]](0xEF, 0xBB, 0xBF) + $Utf8.GetBytes("# status`r`n"))
        [IO.File]::WriteAllBytes((Join-Path $f.Bundle 'uninstall.ps1'), [byte[]](0xEF, 0xBB, 0xBF) + $Utf8.GetBytes("# remover`r`n"))
        $f
    }

    function Get-WslScenarioRules([object]$F, [hashtable]$Overrides = @{}) {
        # The answers of a healthy machine with no distro yet; Overrides replace rules by name.
        $rules = [ordered]@{
            status    = @{ Match = '--status'; Exit = 0; Stdout = 'Default Version: 2' }
            install   = @{ Match = '--install --no-distribution'; Exit = 0 }
            list      = @{ Match = '--list --quiet'; Utf16 = "Ubuntu-22.04`r`n" }
            import    = @{ Match = '--import Tolvik *'; Exit = 0 }
            mkdir     = @{ Match = '-d Tolvik -u root -- mkdir -p /tmp/tolvik-installer'; Exit = 0 }
            copyBoot  = @{ Match = "-d Tolvik -u root -- sh -c umask 077; cat > '/tmp/tolvik-installer/setup-tolvik.sh'"; StdinTo = (Join-Path $F.Captured 'setup-tolvik.sh') }
            copyLoad  = @{ Match = "-d Tolvik -u root -- sh -c umask 077; cat > '/tmp/tolvik-installer/payload.tar.gz'"; StdinTo = (Join-Path $F.Captured 'payload.tar.gz') }
            copyEnd   = @{ Match = "-d Tolvik -u root -- sh -c umask 077; cat > '/tmp/tolvik-installer/endpoint.json'"; StdinTo = (Join-Path $F.Captured 'endpoint.json') }
            provision = @{ Match = '-d Tolvik -u root -- bash *'; Exit = 0; Stdout = "Instalando pacotes...`nTolvik Linux setup completed.`n"; Stderr = "aviso: apt`n" }
            remove    = @{ Match = '-d Tolvik -u root -- rm -rf /tmp/tolvik-installer'; Exit = 0 }
            running   = @{ Match = '--list --running --quiet'; Utf16 = "Tolvik`r`n" }
            shutdown  = @{ Match = '--shutdown'; Exit = 0 }
            terminate = @{ Match = '--terminate Tolvik'; Exit = 0 }
            services  = @{ Match = '-d Tolvik -u root -- systemctl start *'; Exit = 0 }
            url       = @{ Match = '-d Tolvik -u root -- /opt/sandbox/bin/tolvik-status'; Stdout = "server=active`ntunnel=active`nurl=$Link`n" }
            key       = @{ Match = '-d Tolvik -u root -- /opt/sandbox/bin/tolvik-passphrase'; Stdout = "`n  $Key  `n" }
        }
        foreach ($name in $Overrides.Keys) { $rules[$name] = $Overrides[$name] }
        # Extra rules (several answers for one command) come first.
        $extra = if ($Overrides.Contains('first')) { @($Overrides['first']) } else { @() }
        @($extra) + @($rules.Keys | Where-Object { $_ -ne 'first' } | ForEach-Object { $rules[$_] })
    }

    function Invoke-Wizard([object]$F, [hashtable]$Overrides = @{}, [string]$ReservationBody = $Reservation, [int]$ReservationStatus = 200, [switch]$CloseLocation,
                           [string]$Sums = $GoodSums) {
        # Runs Main once and returns what it did.
        Set-WslScenario (Get-WslScenarioRules $F $Overrides)
        Clear-WslCalls
        [IO.File]::WriteAllText($env:TOLVIK_WSL_ENVLOG, '')
        $Server.Clear()
        $Server.Add('/v1/reservations', (New-ServedResponse @{ Status = $ReservationStatus; Body = $Utf8.GetBytes($ReservationBody); ContentType = 'application/json' }))
        $Server.Add('/ubuntu-noble-wsl-amd64-24.04lts.rootfs.tar.gz', (New-ServedResponse @{ BodyFile = $ValidImage }))
        $Server.Add('/SHA256SUMS', (New-ServedResponse @{ Body = $Utf8.GetBytes($Sums); ContentType = 'text/plain' }))
        $script:Private = [Collections.Generic.List[object]]::new()
        $script:Keepers = 0
        $script:Created = [Collections.Generic.List[string]]::new()
        Reset-FormsStandIn
        $script:Progress = [Collections.Generic.List[object]]::new()
        $script:Waits = [Collections.Generic.List[int]]::new()
        $script:Restricted = [Collections.Generic.List[object]]::new()
        $script:Completion = $null
        $script:BaseForDialog = $F.Base
        $script:CloseLocation = [bool]$CloseLocation
        $SetupScript = Join-Path $F.Bundle 'setup-tolvik.sh'
        $Payload = Join-Path $F.Bundle 'payload.tar.gz'
        $StatusUi = Join-Path $F.Bundle 'status-ui.ps1'
        $Uninstaller = Join-Path $F.Bundle 'uninstall.ps1'
        $script:Entries = [Collections.Generic.List[object]]::new()
        $script:LogonEntries = [Collections.Generic.List[object]]::new()
        Set-ModalHandler {
            param($form)
            switch -Wildcard ($form.Text) {
                '*Local de instala*' {
                    if ($script:CloseLocation) { $form.Close(); return }
                    $box = @($form.Controls | Where-Object { $_.Name -eq 'folder' })[0]
                    $box.Text = "  $($script:BaseForDialog)  "
                    (Find-Control $form "Avan$([char]0xE7)ar  $([char]0x203A)" 'Button').PerformClick()
                }
                '*Conclu*' {
                    $script:Completion = [pscustomobject]@{
                        Link       = @($form.Controls | Where-Object { $_.Name -eq 'linkBox' })[0].Text
                        Passphrase = @($form.Controls | Where-Object { $_.Name -eq 'keyBox' })[0].Text
                        Guide      = @($form.Controls | Where-Object { $_.Name -eq 'tutorial' })[0].Tag
                        Chat       = @($form.Controls | Where-Object { $_.Name -eq 'chat' })[0].Tag.Url
                        Notes      = @($form.Controls | Where-Object { $_.Name -eq 'notes' } | ForEach-Object { $_.Text })
                    }
                    (Find-Control $form 'Concluir' 'Button').PerformClick()
                }
                default { throw "unexpected modal window: $($form.Text)" }
            }
        }
        $code = Main
        [pscustomobject]@{
            Code     = $code
            Calls    = @(Get-WslCalls | ForEach-Object { $_ -join ' ' })
            Progress = $script:Progress.ToArray()
            Boxes    = @([System.Windows.Forms.MessageBox]::Calls)
            Requests = @($Server.RequestsFor('/v1/reservations'))
            Images   = @($Server.RequestsFor('/ubuntu-noble-wsl-amd64-24.04lts.rootfs.tar.gz'))
            Sums     = @($Server.RequestsFor('/SHA256SUMS'))
            WslUtf8  = @([IO.File]::ReadAllLines($env:TOLVIK_WSL_ENVLOG))
        }
    }

    function Get-StageValues($Run) { @($Run.Progress | ForEach-Object { $_.Value }) }
    function Get-LogFiles($F) { @(Get-ChildItem -LiteralPath (Join-Path $F.Base 'logs') -Filter 'install-*.log' -ErrorAction SilentlyContinue) }

    Mock Initialize-WindowsForms { [System.Windows.Forms.Application]::EnableVisualStyles() }
    Mock Test-Administrator { $true }
    Mock Initialize-WslPrerequisites { $false }
    Mock New-TolvikFont { [pscustomobject]@{ Family = $Family; Size = $Size; Style = $Style } }
    Mock Get-ApplicationIcon { 'application-icon' }
    Mock Get-DesktopFolder { Join-Path (Split-Path $env:USERPROFILE) 'Desktop' }
    Mock Set-Progress { $script:Progress.Add([pscustomobject]@{ Value = $Value; Text = $Text }) }
    Mock Wait-Seconds { $script:Waits.Add($Seconds) }
    Mock Start-Sleep { }
    Mock New-TrustedFolder { $script:Created.Add($Path); [void][IO.Directory]::CreateDirectory($Path) }
    Mock Get-PathAccess { Get-FakeAccess $Path }
    Mock Get-CurrentUserSid { $InstallerSid }
    Mock Set-PrivateFolderAccess {
        $script:Private.Add([pscustomobject]@{ Path = $Path; Account = $Account; Rights = $Rights })
        [void][IO.Directory]::CreateDirectory($Path)
    }
    Mock Reset-ModulePath { $script:ModulePathReset = $true }
    Mock Start-DistroKeeper { $script:Keepers++ }
    Mock Set-UninstallEntry { $script:Entries.Add([ordered]@{} + $Values) }
    $script:Wslg = 'C:\Program Files\WSL\wslg.exe'
    Mock Find-WindowlessWsl { $script:Wslg }
    Mock Set-LogonEntry {
        $script:LogonEntries.Add([pscustomobject]@{ Key = $Key; Name = $Name; Command = $Command; CallsBefore = @(Get-WslCalls).Count })
    }
    Mock Write-RestrictedFile {
        $script:Restricted.Add([pscustomobject]@{ Path = $Path; Sids = $Sids; Text = [Text.Encoding]::UTF8.GetString($Bytes) })
        [IO.File]::WriteAllBytes($Path, $Bytes)
    }
    # Files in the install base carry the rules the wizard gave them, unless a test says otherwise.
    $script:KeyFileTrusted = $true
    Mock Test-RestrictedFile { $script:KeyFileTrusted }

    function Get-EndpointFileWrites { @($script:Restricted | Where-Object { $_.Path -like '*endpoint.json' }) }
    function Get-SentKey($Run) { ($Run.Requests[0].BodyText | ConvertFrom-Json).installation_key }
}

AfterAll {
    $env:USERPROFILE = $SavedProfile
    $env:TOLVIK_WSL_ENVLOG = $null
    $Server.Dispose()
    Remove-Item -LiteralPath $StandIn.Root -Recurse -Force -ErrorAction SilentlyContinue
}

Describe 'A first installation' {
    BeforeAll {
        $F = New-Fixture
        $Run = Invoke-Wizard $F
    }

    It 'ends with 0 after the completion dialog, which got the link, the passphrase and the guide' {
        $Run.Code | Should -Be 0
        $Run.Boxes | Should -BeNullOrEmpty
        $Completion.Link | Should -BeExactly $Link
        $Completion.Passphrase | Should -BeExactly $Key
        $Completion.Guide | Should -BeExactly (Join-Path $F.Desktop 'Tutorial Tolvik ChatGPT.html')
        $Completion.Chat | Should -BeExactly $ChatGptUrl
    }

    It 'reserves the endpoint with one POST naming the product and version, and no credential' {
        $Run.Requests.Count | Should -Be 1
        $request = $Run.Requests[0]
        $request.Method | Should -BeExactly 'POST'
        $request.UserAgent | Should -BeExactly 'Tolvik-Installer/0.3.8'
        $request.Headers['Content-Type'] | Should -BeExactly 'application/json'
        $request.Headers.ContainsKey('Authorization') | Should -BeFalse
        $request.BodyText | Should -MatchExactly '^\{"product":"Tolvik","version":"0\.3\.8","installation_key":"[0-9a-f]{64}"\}$'
    }

    It 'keeps the installation key it sent in the install base, restricted to Administrators and SYSTEM' {
        $keyFile = Join-Path $F.Base 'installation-key.txt'
        [IO.File]::ReadAllText($keyFile) | Should -BeExactly (Get-SentKey $Run)
        $write = @($Restricted | Where-Object { $_.Path -eq $keyFile })
        $write.Count | Should -Be 1
        $write[0].Sids | Should -Be @('S-1-5-32-544', 'S-1-5-18')
    }

    It 'writes the endpoint file as compact JSON restricted to Administrators and SYSTEM, then removes it' {
        $writes = Get-EndpointFileWrites
        $writes.Count | Should -Be 1
        $writes[0].Path | Should -BeExactly (Join-Path $F.Base 'endpoint.json')
        $writes[0].Sids | Should -Be @('S-1-5-32-544', 'S-1-5-18')
        $writes[0].Text | Should -BeExactly $ReservationCompact
        Test-Path -LiteralPath (Join-Path $F.Base 'endpoint.json') | Should -BeFalse
    }

    It 'downloads the image, imports it and copies the three files into the staging folder in order' {
        $Run.Images.Count | Should -Be 1
        $expected = @(
            '--status',
            '--list --quiet',
            "--import Tolvik $(Join-Path $F.Base 'distro') $(Join-Path $F.Base 'ubuntu-24.04-wsl-rootfs.tar.gz') --version 2",
            '-d Tolvik -u root -- mkdir -p /tmp/tolvik-installer',
            "-d Tolvik -u root -- sh -c umask 077; cat > '/tmp/tolvik-installer/setup-tolvik.sh'",
            "-d Tolvik -u root -- sh -c umask 077; cat > '/tmp/tolvik-installer/payload.tar.gz'",
            "-d Tolvik -u root -- sh -c umask 077; cat > '/tmp/tolvik-installer/endpoint.json'",
            '-d Tolvik -u root -- bash /tmp/tolvik-installer/setup-tolvik.sh /tmp/tolvik-installer/payload.tar.gz /tmp/tolvik-installer/endpoint.json',
            '-d Tolvik -u root -- rm -rf /tmp/tolvik-installer',
            '--list --running --quiet',
            '--shutdown',
            '-d Tolvik -u root -- systemctl start tolvik.service tolvik-tunnel.service',
            '-d Tolvik -u root -- /opt/sandbox/bin/tolvik-status',
            '-d Tolvik -u root -- /opt/sandbox/bin/tolvik-passphrase')
        $Run.Calls | Should -Be $expected
        # Every wsl.exe was asked for UTF-8 messages; nothing kept the distro up by hand.
        $Run.WslUtf8 | Should -Be (@('1') * $expected.Count)
        $Keepers | Should -Be 0
        $Run.Sums.Count | Should -Be 1
        # The new install base was made with the trusted rules from the start, its logs
        # and the distro's folder open to the installing account and the administrators only.
        $Created | Should -Be @($F.Base)
        @($Private | ForEach-Object { "$($_.Path) $($_.Account) $($_.Rights)" }) | Should -Be @(
            "$(Join-Path $F.Base 'logs') $InstallerSid ReadAndExecute",
            "$(Join-Path $F.Base 'distro') $InstallerSid Modify")
        [IO.File]::ReadAllText((Join-Path $F.Captured 'endpoint.json')) | Should -BeExactly $ReservationCompact
        Get-FileBytesHex (Join-Path $F.Captured 'payload.tar.gz') | Should -BeExactly (Get-FileBytesHex (Join-Path $F.Bundle 'payload.tar.gz'))
        Get-FileBytesHex (Join-Path $F.Captured 'setup-tolvik.sh') | Should -BeExactly (Get-FileBytesHex (Join-Path $F.Bundle 'setup-tolvik.sh'))
    }

    It 'shows the stages in order, the URL found on the first try' {
        $stages = @($Run.Progress | Where-Object { $_.Text -notlike 'Baixando*' -and $_.Text -notlike 'Valid*' -and $_.Text -notlike 'Download*' })
        @($stages | ForEach-Object { "$($_.Value) $($_.Text)" }) | Should -Be @(
            '2 Reservando o endpoint fixo do Tolvik...',
            '5 Verificando WSL2...',
            '65 Importando o Tolvik no WSL2...',
            '72 Instalando o servidor MCP e o túnel Cloudflare...',
            '85 Configurando inicialização automática...',
            '90 Aguardando o endpoint MCP ficar online...',
            '100 Instalação concluída com sucesso!')
        # 2 s after terminating, 2 s before the one status call, 1 s before the dialog.
        $Waits | Should -Be @(2, 2, 1)
    }

    It 'leaves the log, the image, the distro folder, the status copy, .wslconfig and the desktop files' {
        $logs = @(Get-LogFiles $F)
        $logs.Count | Should -Be 1
        $logs[0].Name | Should -Match '^install-\d{8}-\d{6}\.log$'
        # Provisioning's own output is in the log, and the endpoint file's content is not.
        $log = [IO.File]::ReadAllText($logs[0].FullName)
        $log | Should -Match 'Instalando pacotes\.\.\.\r?\nTolvik Linux setup completed\.\r?\naviso: apt'
        $log | Should -Not -Match 'eyJhIjoiYiJ9'
        $log | Should -Not -Match $Key
        $log | Should -Not -Match (Get-SentKey $Run)
        Test-Path -LiteralPath (Join-Path $F.Base 'ubuntu-24.04-wsl-rootfs.tar.gz') | Should -BeTrue
        Test-Path -LiteralPath (Join-Path $F.Base 'distro') -PathType Container | Should -BeTrue
        Get-FileBytesHex (Join-Path $F.Base 'Tolvik-Status.ps1') | Should -BeExactly (Get-FileBytesHex (Join-Path $F.Bundle 'status-ui.ps1'))
        [IO.File]::ReadAllText((Join-Path $F.Profile '.wslconfig')) | Should -BeExactly "[general]`r`ninstanceIdleTimeout=-1`r`n"
        @(Get-ChildItem -LiteralPath $F.Desktop | ForEach-Object Name | Sort-Object) |
            Should -Be @('Tolvik Passphrase.cmd', 'Tolvik.cmd', 'Tutorial Tolvik ChatGPT.html')
    }

    It 'copies the uninstaller into the install base and lists Tolvik among the installed programs' {
        $copy = Join-Path $F.Base 'uninstall.ps1'
        Get-FileBytesHex $copy | Should -BeExactly (Get-FileBytesHex (Join-Path $F.Bundle 'uninstall.ps1'))
        # Once before the reservation (a failed installation can be removed too), once at the end.
        $Entries.Count | Should -Be 2
        $entry = $Entries[-1]
        @($entry.Keys) | Should -Be @('DisplayName', 'DisplayVersion', 'Publisher', 'InstallLocation', 'UninstallString',
            'NoModify', 'NoRepair', 'EstimatedSize', 'InstalledBy')
        $entry.InstalledBy | Should -BeExactly $InstallerSid
        $entry.DisplayName | Should -BeExactly 'Tolvik'
        $entry.DisplayVersion | Should -BeExactly '0.3.8'
        $entry.Publisher | Should -BeExactly 'Tolvik'
        $entry.InstallLocation | Should -BeExactly $F.Base
        $entry.NoModify | Should -Be 1
        $entry.NoModify | Should -BeOfType [int]
        $entry.NoRepair | Should -Be 1
        # The image alone is over 100 MiB; the first entry, before the download, is far smaller.
        $entry.EstimatedSize | Should -BeOfType [int]
        $entry.EstimatedSize | Should -BeGreaterThan (100 * 1024)
        $Entries[0].EstimatedSize | Should -BeLessThan 1024
        # An elevated Windows PowerShell from the system folder on the copy, whatever the path holds.
        $powershell = [IO.Path]::Combine($env:TOLVIK_TEST_SYSTEM32, 'WindowsPowerShell\v1.0\powershell.exe')
        $entry.UninstallString | Should -BeLike "`"$powershell`" -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -EncodedCommand *"
        $encoded = ($entry.UninstallString -split ' ')[-1]
        $encoded | Should -Match '^[A-Za-z0-9+/=]+$'
        $command = [Text.Encoding]::Unicode.GetString([Convert]::FromBase64String($encoded))
        $command | Should -BeExactly ("Start-Process -FilePath '$powershell' -WorkingDirectory '$($env:TOLVIK_TEST_SYSTEM32)' -Verb RunAs -ArgumentList " +
            "'-NoProfile -ExecutionPolicy Bypass -STA -File `"$($copy.Replace("'", "''"))`"'")
    }

    It 'showed the progress window once, brought to the front, with the install base as typed' {
        $progress = @([System.Windows.Forms.Form]::Shown | Where-Object { $_.Text -eq 'Tolvik — Instalando' })
        $progress.Count | Should -Be 1
        $progress[0].ShownModally | Should -BeFalse
        $progress[0].Activations | Should -Be 1
        $progress[0].IsDisposed | Should -BeTrue
        @($progress[0].Controls | Where-Object { $_.Name -eq 'detail' })[0].Text | Should -BeExactly "Local: $($F.Base)"
    }
}

Describe 'An update over an existing distro' {
    It 'goes from 5 % straight to 65 % with the update text, with no download or import' {
        $F = New-Fixture
        $run = Invoke-Wizard $F @{ list = @{ Match = '--list --quiet'; Utf16 = "Ubuntu`r`nTolvik`r`n" } }
        $run.Code | Should -Be 0
        @($run.Progress | Select-Object -First 3 | ForEach-Object { "$($_.Value) $($_.Text)" }) | Should -Be @(
            '2 Reservando o endpoint fixo do Tolvik...',
            '5 Verificando WSL2...',
            '65 Atualizando a instalação existente sem apagar arquivos...')
        $run.Images.Count | Should -Be 0
        @($run.Calls | Where-Object { $_ -like '--import*' }) | Should -BeNullOrEmpty
        Test-Path -LiteralPath (Join-Path $F.Base 'ubuntu-24.04-wsl-rootfs.tar.gz') | Should -BeFalse
        $Completion.Passphrase | Should -BeExactly $Key
    }

    It 'replaces the desktop files and adds a second log on a second run' {
        $F = New-Fixture
        $present = @{ list = @{ Match = '--list --quiet'; Utf16 = "Tolvik`r`n" } }
        [void](Invoke-Wizard $F $present)
        $second = 'https://second.tunnel.example.net/mcp'
        Mock Get-TimeStamp { '20990101-000000' }
        $run = Invoke-Wizard $F ($present + @{ url = @{ Match = '-d Tolvik -u root -- /opt/sandbox/bin/tolvik-status'; Stdout = "url=$second`n" } })
        $run.Code | Should -Be 0
        $html = [IO.File]::ReadAllText((Join-Path $F.Desktop 'Tutorial Tolvik ChatGPT.html'))
        $html | Should -Match ([regex]::Escape("<code>$second</code>"))
        $html | Should -Not -Match 'k7f2'
        @(Get-LogFiles $F).Count | Should -Be 2
    }
}

Describe 'Runs that end early' {
    It 'ends with its own code (1602) and creates nothing when the location dialog is closed' {
        $F = New-Fixture
        $run = Invoke-Wizard $F -CloseLocation
        $run.Code | Should -Be 1602
        Test-Path -LiteralPath $F.Base | Should -BeFalse
        $run.Calls | Should -BeNullOrEmpty
        $run.Requests | Should -BeNullOrEmpty
        $run.Progress | Should -BeNullOrEmpty
    }

    It 'shows the failure box with a log in the temporary folder when the install base cannot be created' {
        $F = New-Fixture
        $blocker = Join-Path $F.Root 'Pasta do Usuário'
        [IO.File]::WriteAllText($blocker, 'a file where the folder should go')
        $savedTmp = $env:TMPDIR
        $env:TMPDIR = Join-Path $F.Root 'tmp'
        [void][IO.Directory]::CreateDirectory($env:TMPDIR)
        $script:FakeUserFolders += $env:TMPDIR
        try { $run = Invoke-Wizard $F } finally { $env:TMPDIR = $savedTmp }
        $run.Code | Should -Be 1
        $logs = @(Get-ChildItem -LiteralPath (Join-Path $F.Root 'tmp') -Filter 'Tolvik-install-*.log')
        $logs.Count | Should -Be 1
        $run.Boxes.Count | Should -Be 1
        $run.Boxes[0].Caption | Should -BeExactly 'Tolvik'
        $run.Boxes[0].Text | Should -BeLike "Falha na instalação:`r`n`r`n*`r`n`r`nLog: $($logs[0].FullName)"
        $message = ($run.Boxes[0].Text -split "`r`n")[2]
        $message | Should -Not -BeNullOrEmpty
        [IO.File]::ReadAllText($logs[0].FullName) | Should -Match ([regex]::Escape($message))
        $run.Requests | Should -BeNullOrEmpty
        $run.Calls | Should -BeNullOrEmpty
    }

    It 'shows the failure box with a log in the install base when the progress window cannot be built' {
        $F = New-Fixture
        Mock New-ProgressWindow { throw 'Falha simulada ao criar a janela.' }
        $run = Invoke-Wizard $F
        $run.Code | Should -Be 1
        $logs = @(Get-LogFiles $F)
        $logs.Count | Should -Be 1
        $run.Boxes[0].Text | Should -BeExactly "Falha na instalação:`r`n`r`nFalha simulada ao criar a janela.`r`n`r`nLog: $($logs[0].FullName)"
        [IO.File]::ReadAllText($logs[0].FullName) | Should -Match 'Falha simulada ao criar a janela\.'
        $run.Requests | Should -BeNullOrEmpty
    }
}

Describe 'Failures end in the box with the log path and exit code 1' {
    It 'fails at 2 % on <Name>, with no endpoint file' -TestCases @(
        @{ Name = 'an empty tunnel_token'; Status = 200
           Body = '{"endpoint":"https://a.example.net/mcp","tunnel_token":""}'
           Message = 'A reserva do endpoint não retornou o endpoint e o token do túnel.' }
        @{ Name = 'a missing endpoint'; Status = 200
           Body = '{"tunnel_token":"t"}'
           Message = 'A reserva do endpoint não retornou o endpoint e o token do túnel.' }
        @{ Name = 'an endpoint in other letter case only'; Status = 200
           Body = '{"Endpoint":"https://a.example.net/mcp","tunnel_token":"t"}'
           Message = 'A reserva do endpoint não retornou o endpoint e o token do túnel.' }
        @{ Name = 'a plain http endpoint'; Status = 200
           Body = '{"endpoint":"http://a.example.net/mcp","tunnel_token":"t"}'
           Message = 'A reserva do endpoint retornou um endpoint que não é uma URL https: http://a.example.net/mcp' }
        @{ Name = 'a JSON list'; Status = 200
           Body = '[{"endpoint":"https://a.example.net/mcp","tunnel_token":"t"}]'
           Message = 'A reserva do endpoint não retornou um objeto JSON.' }
        @{ Name = 'a page that is not JSON'; Status = 200
           Body = '<html>maintenance</html>'
           Message = 'A reserva do endpoint retornou uma resposta que não é JSON.' }
        @{ Name = 'a redirect, which is not followed'; Status = 302
           Body = '{"endpoint":"https://a.example.net/mcp","tunnel_token":"t"}'
           Message = 'O serviço de reserva do endpoint respondeu com o status 302.' }
        @{ Name = 'an answer over 1 MiB'; Status = 200
           Body = '{"endpoint":"https://a.example.net/mcp","tunnel_token":"' + ('t' * 1MB) + '"}'
           Message = 'A resposta do serviço de reserva é grande demais.' }
        @{ Name = 'an error status'; Status = 503
           Body = '{"error":"busy"}'
           Message = 'O serviço de reserva do endpoint respondeu com o status 503.' }
    ) {
        $F = New-Fixture
        $run = Invoke-Wizard $F -ReservationBody $Body -ReservationStatus $Status
        $run.Code | Should -Be 1
        @(Get-StageValues $run) | Should -Be @(2)
        Get-EndpointFileWrites | Should -BeNullOrEmpty
        Test-Path -LiteralPath (Join-Path $F.Base 'endpoint.json') | Should -BeFalse
        $run.Calls | Should -BeNullOrEmpty
        $log = (Get-LogFiles $F)[0].FullName
        $run.Boxes.Count | Should -Be 1
        $run.Boxes[0].Text | Should -BeExactly "Falha na instalação:`r`n`r`n$Message`r`n`r`nLog: $log"
        $run.Boxes[0].Caption | Should -BeExactly 'Tolvik'
        $run.Boxes[0].Icon | Should -Be ([System.Windows.Forms.MessageBoxIcon]::Error)
        $run.Boxes[0].Buttons | Should -Be ([System.Windows.Forms.MessageBoxButtons]::OK)
    }

    It 'refuses a reservation service that is not https before asking it' {
        $F = New-Fixture
        $ReservationServiceUrl = 'http://endpoints.example.net/v1/reservations'
        $run = Invoke-Wizard $F
        $run.Code | Should -Be 1
        $run.Requests | Should -BeNullOrEmpty
        $run.Boxes[0].Text | Should -Match ([regex]::Escape('O endereço do serviço de reserva deve usar https: http://endpoints.example.net/v1/reservations'))
    }

    It 'runs the WSL installation when wsl.exe --status fails, then asks for a restart' {
        $F = New-Fixture
        $run = Invoke-Wizard $F @{ status = @{ Match = '--status'; Exit = 1; Stderr = 'not installed' } }
        $run.Code | Should -Be 1
        $run.Calls | Should -Be @('--status', '--install --no-distribution')
        $run.Boxes[0].Text | Should -Match ([regex]::Escape("`r`n`r`nO WSL foi habilitado. Reinicie o Windows e execute o instalador novamente.`r`n`r`nLog: "))
        Test-Path -LiteralPath (Join-Path $F.Base 'endpoint.json') | Should -BeFalse
    }

    It 'reports a failing provisioning with the log path, removes endpoint.json and leaves the staging folder' {
        $F = New-Fixture
        $run = Invoke-Wizard $F @{ provision = @{ Match = '-d Tolvik -u root -- bash *'; Exit = 3 } }
        $run.Code | Should -Be 1
        $log = (Get-LogFiles $F)[0].FullName
        $run.Boxes[0].Text | Should -BeExactly "Falha na instalação:`r`n`r`nFalha ao configurar o serviço Tolvik.`r`n`r`nLog: $log"
        Test-Path -LiteralPath (Join-Path $F.Base 'endpoint.json') | Should -BeFalse
        @($run.Calls | Where-Object { $_ -like '*rm -rf*' }) | Should -BeNullOrEmpty
        $run.Calls[-1] | Should -BeLike '*-- bash /tmp/tolvik-installer/setup-tolvik.sh *'
        # The progress window goes before the box.
        @([System.Windows.Forms.Form]::Shown | Where-Object { $_.Text -eq 'Tolvik — Instalando' })[0].IsDisposed | Should -BeTrue
    }

    It 'tries the status command 45 times when it only prints url=not-ready, creeping from 90 to 99' {
        $F = New-Fixture
        $run = Invoke-Wizard $F @{ url = @{ Match = '-d Tolvik -u root -- /opt/sandbox/bin/tolvik-status'; Stdout = "server=active`ntunnel=inactive`nurl=not-ready`n" } }
        $run.Code | Should -Be 1
        @($run.Calls | Where-Object { $_ -like '*tolvik-status' }).Count | Should -Be 45
        $afterTries = @($run.Progress | Where-Object { $_.Text -eq 'Aguardando o endpoint MCP ficar online...' } | Select-Object -Skip 1 | ForEach-Object Value)
        $expected = @(90, 90, 90) + @(91) * 5 + @(92) * 5 + @(93) * 5 + @(94) * 5 + @(95) * 5 + @(96) * 5 + @(97) * 5 + @(98) * 5 + @(99, 99)
        $afterTries | Should -Be $expected
        # One wait after terminating the distro, then one before each try.
        $Waits | Should -Be (@(2) * 46)
        $run.Boxes[0].Text | Should -Match ([regex]::Escape("`r`n`r`nO túnel não forneceu uma URL. Consulte o log de instalação.`r`n`r`n"))
        @(Get-ChildItem -LiteralPath $F.Desktop) | Should -BeNullOrEmpty
    }

    It 'fails when the passphrase command prints <Name>' -TestCases @(
        @{ Name = 'nothing'; Out = '' }
        @{ Name = 'only empty lines'; Out = "`n`n" }
        @{ Name = 'a first line of blanks'; Out = "   `n$('a' * 48)`n" }
    ) {
        $F = New-Fixture
        $run = Invoke-Wizard $F @{ key = @{ Match = '-d Tolvik -u root -- /opt/sandbox/bin/tolvik-passphrase'; Stdout = $Out } }
        $run.Code | Should -Be 1
        $run.Boxes[0].Text | Should -Match 'O comando da chave de autentica'
        $Completion | Should -BeNullOrEmpty
    }
}

Describe 'The URL wait' {
    It 'ignores a plain http line and takes an upper-case URL=HTTPS:// line with its letter case' {
        $F = New-Fixture
        $status = '-d Tolvik -u root -- /opt/sandbox/bin/tolvik-status'
        $run = Invoke-Wizard $F @{
            first = @(
                @{ Match = $status; Times = 1; Stdout = "server=active`nurl=http://plain.example.net/mcp`n" },
                @{ Match = $status; Times = 1; Stdout = "xurl=https://wrong.example.net`n  url=https://indented.example.net`n" })
            url = @{ Match = $status; Stdout = "tunnel=active`nURL=HTTPS://Mixed.Example.NET/MCP  `n" }
        }
        $run.Code | Should -Be 0
        @($run.Calls | Where-Object { $_ -eq $status }).Count | Should -Be 3
        $Completion.Link | Should -BeExactly 'HTTPS://Mixed.Example.NET/MCP'
        @($run.Progress | Where-Object { $_.Text -eq 'Aguardando o endpoint MCP ficar online...' } | ForEach-Object Value) | Should -Be @(90, 90, 90)
    }
}

Describe 'The installation key' {
    It 'is sent again by a second run over the same install base' {
        $F = New-Fixture
        $first = Invoke-Wizard $F
        $second = Invoke-Wizard $F
        $second.Code | Should -Be 0
        Get-SentKey $second | Should -BeExactly (Get-SentKey $first)
        # Kept, not written again.
        @($Restricted | Where-Object { $_.Path -like '*installation-key.txt' }) | Should -BeNullOrEmpty
    }

    It 'is replaced when the file <Name>' -TestCases @(
        @{ Name = 'does not carry the wizard''s access rules'; Trusted = $false; Content = 'c' * 64 }
        @{ Name = 'holds upper-case digits'; Trusted = $true; Content = 'C' * 64 }
        @{ Name = 'holds a line end after the key'; Trusted = $true; Content = ('c' * 64) + "`r`n" }
        @{ Name = 'holds a short key'; Trusted = $true; Content = 'c' * 63 }
    ) {
        $F = New-Fixture
        [void][IO.Directory]::CreateDirectory($F.Base)
        $keyFile = Join-Path $F.Base 'installation-key.txt'
        [IO.File]::WriteAllText($keyFile, $Content)
        $script:KeyFileTrusted = $Trusted
        try { $run = Invoke-Wizard $F } finally { $script:KeyFileTrusted = $true }
        $run.Code | Should -Be 0
        $sent = Get-SentKey $run
        $sent | Should -MatchExactly '^[0-9a-f]{64}$'
        $sent | Should -Not -Be $Content.Trim().ToLowerInvariant()
        [IO.File]::ReadAllText($keyFile) | Should -BeExactly $sent
    }

    It 'makes different keys for different install bases' {
        $a = Invoke-Wizard (New-Fixture)
        $b = Invoke-Wizard (New-Fixture)
        Get-SentKey $a | Should -Not -Be (Get-SentKey $b)
    }
}

Describe 'The reservation request' {
    It 'sends the credential from its setting as a bearer value' {
        $F = New-Fixture
        $ReservationCredential = 'from-the-environment'
        $run = Invoke-Wizard $F
        $run.Code | Should -Be 0
        $run.Requests[0].Headers['Authorization'] | Should -BeExactly 'Bearer from-the-environment'
    }

    It 'keeps every member byte for byte and drops only the white space between tokens' -TestCases @(
        @{ In = "{`r`n`t`"endpoint`" : `"https://h.example.net/a b`" }"; Out = '{"endpoint":"https://h.example.net/a b"}' }
        @{ In = '{"a":"x \" y","b":[1, 2.50, 1e3],"c":{"d":null, "e":"\u00e9\\"}}'; Out = '{"a":"x \" y","b":[1,2.50,1e3],"c":{"d":null,"e":"\u00e9\\"}}' }
        @{ In = '{"t":"é ü"}'; Out = '{"t":"é ü"}' }
    ) {
        ConvertTo-CompactJson -Json $In | Should -BeExactly $Out
    }
}

Describe 'A trusted install base' {
    BeforeAll {
        function New-BaseWithImage([object]$F) {
            [void][IO.Directory]::CreateDirectory($F.Base)
            Copy-Item -LiteralPath $ValidImage -Destination (Join-Path $F.Base 'ubuntu-24.04-wsl-rootfs.tar.gz')
        }
    }

    It 'moves aside a base <Name>, says so in the log and the completion dialog, and downloads the image anew' -TestCases @(
        @{ Name = 'owned by another account'; Plant = { param($f) Set-FakeAccess $f.Base OtherOwner } }
        @{ Name = 'where Users may create files'; Plant = { param($f) Set-FakeAccess $f.Base UsersWrite } }
        @{ Name = 'holding an image that its planter can still write'; Plant = { param($f) Set-FakeAccess (Join-Path $f.Base 'ubuntu-24.04-wsl-rootfs.tar.gz') UsersWrite } }
        @{ Name = 'whose rules cannot be read'; Plant = { param($f) $script:Unreadable = $f.Base } }
    ) {
        $F = New-Fixture
        New-BaseWithImage $F
        $script:Unreadable = $null
        # Unreadable once: the folder made in its place is the wizard's.
        Mock Get-PathAccess {
            if ($Path -eq $script:Unreadable) { $script:Unreadable = $null; throw 'Attempted to perform an unauthorized operation.' }
            Get-FakeAccess $Path
        }
        & $Plant $F
        $run = Invoke-Wizard $F
        $run.Code | Should -Be 0
        $aside = @(Get-ChildItem -LiteralPath (Split-Path $F.Base) -Filter 'Tolvik Base-anterior-*')
        $aside.Count | Should -Be 1
        # The old image was not reused: it went aside with its folder.
        Test-Path -LiteralPath (Join-Path $aside[0].FullName 'ubuntu-24.04-wsl-rootfs.tar.gz') | Should -BeTrue
        $run.Images.Count | Should -Be 1
        $log = [IO.File]::ReadAllText((Get-LogFiles $F)[0].FullName)
        $log | Should -Match ([regex]::Escape("movida para $($aside[0].FullName)"))
        ($Completion.Notes -join ' ') | Should -Match ([regex]::Escape("movida para $($aside[0].FullName)"))
    }

    It 'refuses a typed folder that holds the user''s files, before anything is written there' {
        $F = New-Fixture
        [void][IO.Directory]::CreateDirectory($F.Base)
        [IO.File]::WriteAllText((Join-Path $F.Base 'relatorio.docx'), 'meu trabalho')
        $run = Invoke-Wizard $F
        $run.Code | Should -Be 1
        $run.Boxes[0].Text | Should -Match 'não são do Tolvik'
        @(Get-ChildItem -LiteralPath $F.Base -Force | ForEach-Object Name) | Should -Be @('relatorio.docx')
        $run.Requests | Should -BeNullOrEmpty
        $run.Calls | Should -BeNullOrEmpty
    }

    It 'keeps a trusted base as it is and reuses its image, which matches the published SHA-256, without downloading' {
        $F = New-Fixture
        New-BaseWithImage $F
        $run = Invoke-Wizard $F
        $run.Code | Should -Be 0
        @(Get-ChildItem -LiteralPath (Split-Path $F.Base) -Filter '*-anterior-*') | Should -BeNullOrEmpty
        $Created | Should -BeNullOrEmpty
        $run.Images.Count | Should -Be 0
        @($run.Progress | Where-Object { $_.Text -eq 'Imagem existente validada' }).Count | Should -Be 1
        @($run.Calls | Where-Object { $_ -like '--import Tolvik *' }).Count | Should -Be 1
    }

    It 'downloads anew a reused image that does not match, and imports nothing when the download does not match either' {
        $F = New-Fixture
        New-BaseWithImage $F
        $run = Invoke-Wizard $F -Sums "$('ab' * 32)  ubuntu-noble-wsl-amd64-24.04lts.rootfs.tar.gz`n"
        $run.Code | Should -Be 1
        $run.Images.Count | Should -Be 3
        @($run.Calls | Where-Object { $_ -like '--import*' }) | Should -BeNullOrEmpty
        $run.Boxes[0].Text | Should -Match ([regex]::Escape("A imagem baixada não confere com a soma SHA-256 publicada pelo Ubuntu ($RootfsChecksumsUrl)."))
        Test-Path -LiteralPath (Join-Path $F.Base 'ubuntu-24.04-wsl-rootfs.tar.gz') | Should -BeFalse
    }

    It 'fails before downloading when the checksum list <Name>' -TestCases @(
        @{ Name = 'does not name the image'; Sums = "$('0' * 64) *other.tar.gz`n"; Message = 'não contém ubuntu-noble-wsl-amd64-24.04lts.rootfs.tar.gz' }
        @{ Name = 'cannot be fetched'; Sums = $null; Message = 'Não foi possível obter a lista de somas SHA-256 da imagem' }
    ) {
        $F = New-Fixture
        if ($null -eq $Sums) {
            $RootfsChecksumsUrl = "$($Server.BaseUrl)/missing/SHA256SUMS"
            $Sums = ''
        }
        $run = Invoke-Wizard $F -Sums $Sums
        $run.Code | Should -Be 1
        $run.Images.Count | Should -Be 0
        $run.Boxes[0].Text | Should -Match ([regex]::Escape($Message))
    }
}

Describe 'The programs the wizard starts' {
    It 'are the system folder''s, started in it, never ones planted where the installer runs or on the path' {
        $F = New-Fixture
        $planted = Join-Path $F.Root 'Downloads'
        [void][IO.Directory]::CreateDirectory($planted)
        $marker = Join-Path $F.Root 'planted-ran'
        foreach ($name in @('wsl.exe', 'tar.exe', 'tar', 'wsl')) {
            [IO.File]::WriteAllText((Join-Path $planted $name), "#!/bin/sh`necho planted >> '$marker'`nexit 0`n")
            & chmod 755 (Join-Path $planted $name)
        }
        $savedPath = $env:PATH
        $savedDirectory = [Environment]::CurrentDirectory
        $env:TOLVIK_WSL_CWDLOG = Join-Path $F.Root 'cwd.log'
        $env:PATH = $planted + [IO.Path]::PathSeparator + $env:PATH
        [Environment]::CurrentDirectory = $planted
        try {
            Push-Location -LiteralPath $planted
            try { $run = Invoke-Wizard $F } finally { Pop-Location }
        } finally {
            $env:PATH = $savedPath
            [Environment]::CurrentDirectory = $savedDirectory
        }
        $cwd = @([IO.File]::ReadAllLines($env:TOLVIK_WSL_CWDLOG))
        $env:TOLVIK_WSL_CWDLOG = $null
        $run.Code | Should -Be 0
        Test-Path -LiteralPath $marker | Should -BeFalse
        $cwd.Count | Should -Be $run.Calls.Count
        $cwd | Select-Object -Unique | Should -Be @($env:TOLVIK_TEST_SYSTEM32)
    }
}

Describe 'Readable WSL messages' {
    It 'shows a copy failure that wsl.exe wrote in UTF-16LE whole, without NUL, in the box and the log' {
        $F = New-Fixture
        $message = "Falha ao iniciar a distribuição: o sistema não pode encontrar o arquivo especificado.`r`nCódigo de erro: Wsl/Service/CreateInstance/E_FAIL`r`n"
        $run = Invoke-Wizard $F @{ first = @(@{ Match = "-d Tolvik -u root -- sh -c *setup-tolvik.sh'"; Exit = 1; Utf16Stderr = $message; Stdin = 'drain' }) }
        $run.Code | Should -Be 1
        $text = $run.Boxes[0].Text
        $text.IndexOf([char]0) | Should -Be -1
        $text | Should -Match ([regex]::Escape('Falha ao copiar arquivo: Falha ao iniciar a distribuição: o sistema não pode encontrar o arquivo especificado.'))
        $text | Should -Match ([regex]::Escape('Código de erro: Wsl/Service/CreateInstance/E_FAIL'))
        $log = [IO.File]::ReadAllText((Get-LogFiles $F)[0].FullName)
        $log.IndexOf([char]0) | Should -Be -1
        $log | Should -Match ([regex]::Escape('Wsl/Service/CreateInstance/E_FAIL'))
    }

    It 'logs a UTF-16LE message of a provisioning run that cannot start, without NUL' {
        $F = New-Fixture
        $run = Invoke-Wizard $F @{ provision = @{ Match = '-d Tolvik -u root -- bash *'; Exit = 1; Utf16Stderr = "A máquina virtual não pôde ser iniciada.`r`n" } }
        $run.Code | Should -Be 1
        $log = [IO.File]::ReadAllText((Get-LogFiles $F)[0].FullName)
        $log.IndexOf([char]0) | Should -Be -1
        $log | Should -Match ([regex]::Escape('A máquina virtual não pôde ser iniciada.'))
    }
}

Describe 'The start at logon' {
    It 'registers one value in the installing account''s Run key that boots the distro through wslg.exe, before the services start' {
        $F = New-Fixture
        $run = Invoke-Wizard $F
        $run.Code | Should -Be 0
        $LogonEntries.Count | Should -Be 1
        $entry = $LogonEntries[0]
        # The current user's own key: the distro is registered for this account alone.
        $entry.Key | Should -BeExactly 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run'
        $entry.Name | Should -BeExactly 'Tolvik'
        $entry.Command | Should -BeExactly '"C:\Program Files\WSL\wslg.exe" -d Tolvik -u root -- /bin/true'
        # After provisioning, with the idle time-out already off; before the distro restarts.
        $run.Calls[$entry.CallsBefore - 1] | Should -BeLike '-d Tolvik -u root -- rm -rf /tmp/tolvik-installer'
        $Completion.Notes | Should -BeNullOrEmpty
        [IO.File]::ReadAllText((Get-LogFiles $F)[0].FullName) | Should -Match ([regex]::Escape('Início com o Windows registrado: "C:\Program Files\WSL\wslg.exe" -d Tolvik -u root -- /bin/true'))
    }

    It 'writes the same value again on a second run, which replaces the first' {
        $F = New-Fixture
        [void](Invoke-Wizard $F)
        $first = $LogonEntries[0]
        $again = Invoke-Wizard $F @{ list = @{ Match = '--list --quiet'; Utf16 = "Tolvik`r`n" } }
        $again.Code | Should -Be 0
        $LogonEntries.Count | Should -Be 1
        @($first, $LogonEntries[0] | ForEach-Object { "$($_.Key)|$($_.Name)|$($_.Command)" } | Select-Object -Unique).Count | Should -Be 1
    }

    It 'registers nothing when the installation fails before the services' {
        $F = New-Fixture
        $run = Invoke-Wizard $F @{ provision = @{ Match = '-d Tolvik -u root -- bash *'; Exit = 3 } }
        $run.Code | Should -Be 1
        $LogonEntries | Should -BeNullOrEmpty
    }

    It 'still ends well when <Name>, with the failure in the log and a note in the completion dialog' -TestCases @(
        @{ Name = 'wslg.exe is not there'; Missing = $true; Reason = 'o wslg.exe do WSL não foi encontrado' }
        @{ Name = 'the Run key cannot be written'; Missing = $false; Reason = 'Acesso negado ao Registro.' }
    ) {
        if ($Missing) { $script:Wslg = $null } else { Mock Set-LogonEntry { throw 'Acesso negado ao Registro.' } }
        try {
            $F = New-Fixture
            $run = Invoke-Wizard $F
        } finally {
            $script:Wslg = 'C:\Program Files\WSL\wslg.exe'
        }
        $run.Code | Should -Be 0
        $run.Boxes | Should -BeNullOrEmpty
        $Completion.Link | Should -BeExactly $Link
        $LogonEntries | Should -BeNullOrEmpty
        $Completion.Notes.Count | Should -Be 1
        $Completion.Notes[0] | Should -BeExactly ('O Tolvik não foi configurado para iniciar com o Windows (' + $Reason + '). ' +
            'Depois de reiniciar o computador, abra o atalho Tolvik na área de trabalho para ligá-lo.')
        [IO.File]::ReadAllText((Get-LogFiles $F)[0].FullName) | Should -Match ([regex]::Escape("Falha ao registrar o início do Tolvik com o Windows: $Reason"))
        # The rest of the installation went on.
        $run.Calls | Should -Contain '-d Tolvik -u root -- systemctl start tolvik.service tolvik-tunnel.service'
        Test-Path -LiteralPath (Join-Path $F.Desktop 'Tutorial Tolvik ChatGPT.html') | Should -BeTrue
    }
}

Describe 'Finding wslg.exe' {
    BeforeAll { $SavedPath = $env:PATH }
    AfterEach { $env:PATH = $SavedPath }

    It 'finds <Name>' -TestCases @(
        @{ Name = 'the one in the WSL folder of the machine''s program folder first'; Places = @('path', 'programfiles', 'system'); Expected = 'programfiles' }
        @{ Name = 'the one in the system folder when the program folder has none'; Places = @('path', 'system'); Expected = 'system' }
        @{ Name = 'nothing when only PATH has one'; Places = @('path'); Expected = $null }
    ) {
        $root = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        $folders = @{ path = (Join-Path $root 'Downloads'); programfiles = (Join-Path $root 'Program Files/WSL'); system = (Join-Path $root 'System32') }
        foreach ($place in $folders.Keys) {
            [void][IO.Directory]::CreateDirectory($folders[$place])
            if ($Places -contains $place) { [IO.File]::WriteAllText((Join-Path $folders[$place] 'wslg.exe'), "#!/bin/sh`n"); & chmod 755 (Join-Path $folders[$place] 'wslg.exe') }
        }
        $env:PATH = $folders.path + [IO.Path]::PathSeparator + $env:PATH
        Mock Get-ProgramFilesFolder { Join-Path $root 'Program Files' }
        Mock Get-SystemFolder { $folders.system }
        $expected = if ($null -eq $Expected) { $null } else { Join-Path $folders[$Expected] 'wslg.exe' }
        # The function itself, not the file's mock of it.
        & (Get-Command -Name Find-WindowlessWsl -CommandType Function).ScriptBlock | Should -Be $expected
    }
}

Describe 'Keeping the services up after the wizard' {
    It 'stops only the distro and keeps it running when other distros run, without shutting WSL down' {
        $F = New-Fixture
        $run = Invoke-Wizard $F @{ running = @{ Match = '--list --running --quiet'; Utf16 = "Ubuntu-24.04`r`nTolvik`r`n" } }
        $run.Code | Should -Be 0
        @($run.Calls | Where-Object { $_ -eq '--shutdown' }) | Should -BeNullOrEmpty
        $i = [array]::IndexOf($run.Calls, '--terminate Tolvik')
        $i | Should -BeGreaterThan 0
        $run.Calls[$i + 1] | Should -BeExactly '-d Tolvik -u root -- systemctl start tolvik.service tolvik-tunnel.service'
        $Keepers | Should -Be 1
        [IO.File]::ReadAllText((Get-LogFiles $F)[0].FullName) | Should -Match 'Outras distribuições do WSL estão em execução'
    }

    It 'does not shut WSL down when the running distros cannot be listed' {
        $F = New-Fixture
        $run = Invoke-Wizard $F @{ running = @{ Match = '--list --running --quiet'; Exit = 1; Stderr = 'erro' } }
        $run.Code | Should -Be 0
        @($run.Calls | Where-Object { $_ -eq '--shutdown' }) | Should -BeNullOrEmpty
        @($run.Calls | Where-Object { $_ -eq '--terminate Tolvik' }).Count | Should -Be 1
        $Keepers | Should -Be 1
    }
}
