# The uninstaller: Start-Uninstaller runs with the wsl.exe stand-in (its tar streams a real archive),
# the loopback reservation service, the Windows Forms stand-in (the user's clicks played
# by the modal hook) and a temporary install base, desktop, Documents folder and user
# profile. Mocked: elevation, access rules, the registry entry, fonts and the icon.

BeforeAll {
    . "$PSScriptRoot/support/Common.ps1"
    . "$PSScriptRoot/support/Forms.ps1"
    Import-FormsStandIn
    $StandIn = Initialize-WslStandIn
    $Server = Start-LoopbackHttpServer
    $SavedProfile = $env:USERPROFILE
    $SavedTmp = $env:TMPDIR
    $Utf8 = [Text.UTF8Encoding]::new($false)
    $WizardText = [IO.File]::ReadAllText($WizardScript)
    $UninstallScript = Join-Path $ScriptsDir 'uninstall.ps1'
    . $UninstallScript

    $ReservationServiceUrl = "$($Server.BaseUrl)/v1/reservations"
    $ReservationCredential = $null
    $Key = 'c0ffee' + ('0123456789' * 5) + 'abcdef12'

    # What /srv/sandbox holds: the archive that the distro's tar streams, and find's list.
    $Sandbox = Join-Path $StandIn.Root 'sandbox'
    [void][IO.Directory]::CreateDirectory((Join-Path $Sandbox 'home'))
    [void][IO.Directory]::CreateDirectory((Join-Path $Sandbox 'projects/app'))
    [IO.File]::WriteAllText((Join-Path $Sandbox 'home/notas.txt'), "lembrar`n")
    [IO.File]::WriteAllText((Join-Path $Sandbox 'projects/app/main.py'), "print('oi')`n")
    $SandboxArchive = Join-Path $StandIn.Root 'sandbox.tar.gz'
    & tar -C $Sandbox -czf $SandboxArchive .
    $SandboxList = "home`nhome/notas.txt`nprojects`nprojects/app`nprojects/app/main.py`n"
    $WslBefore = "[wsl2]`r`nmemory=4GB`r`n"
    $TarCall = '-d Tolvik -u root -- tar czf - --checkpoint=100 --checkpoint-action=echo=%u -C /srv/sandbox .'
    $LogonCommandOfWizard = '"C:\Program Files\WSL\wslg.exe" -d Tolvik -u root -- /bin/true'

    function New-Fixture {
        # An installed machine: install base (with spaces), desktop, Documents, profile
        # with the wizard's .wslconfig edit, temporary folder.
        $root = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        $f = [pscustomobject]@{
            Root      = $root
            Base      = Join-Path $root 'Program Data/Tolvik'
            Desktop   = Join-Path $root 'Desktop'
            Documents = Join-Path $root 'Documentos'
            Profile   = Join-Path $root 'Profile'
            Temp      = Join-Path $root 'Temp'
        }
        foreach ($dir in @($f.Desktop, $f.Documents, $f.Profile, $f.Temp, (Join-Path $f.Base 'logs'), (Join-Path $f.Base 'distro'))) {
            [void][IO.Directory]::CreateDirectory($dir)
        }
        # The user's folders are the installing account's; the install base the administrators'.
        $script:FakeAclRoot = $root
        $script:FakeUserFolders = @($f.Desktop, $f.Documents, $f.Profile, $f.Temp)
        $script:Installer = $InstallerSid
        $script:InRegistry = $true
        foreach ($name in @('ubuntu-24.04-wsl-rootfs.tar.gz', 'Tolvik-Status.ps1', 'logs/install-20250101-000000.log', 'distro/ext4.vhdx')) {
            [IO.File]::WriteAllText((Join-Path $f.Base $name), 'x')
        }
        [IO.File]::WriteAllText((Join-Path $f.Base 'installation-key.txt'), $Key)
        Copy-Item -LiteralPath $UninstallScript -Destination (Join-Path $f.Base 'uninstall.ps1')
        foreach ($name in @('Tolvik.cmd', 'Tolvik Passphrase.cmd', 'Tutorial Tolvik ChatGPT.html', 'Meu arquivo.txt')) {
            [IO.File]::WriteAllText((Join-Path $f.Desktop $name), 'x')
        }
        $env:USERPROFILE = $f.Profile
        [IO.File]::WriteAllText((Join-Path $f.Profile '.wslconfig'), $WslBefore)
        Set-WslIdleTimeout
        $env:TMPDIR = $f.Temp
        # No installed-programs entry unless the test registers one; the start at logon
        # as the wizard registers it.
        $script:Registered = $null
        $script:LogonCommand = $LogonCommandOfWizard
        $f
    }

    function Get-Rules([hashtable]$Overrides = @{}) {
        # A machine with the distro; Overrides replace rules by name.
        $rules = [ordered]@{
            list       = @{ Match = '--list --quiet'; Utf16 = "Ubuntu`r`nTolvik`r`n" }
            terminate  = @{ Match = '--terminate Tolvik'; Exit = 0 }
            du         = @{ Match = '-d Tolvik -u root -- du -s --apparent-size -B1 /srv/sandbox'; Stdout = "104857600`t/srv/sandbox`n" }
            tar        = @{ Match = $TarCall; StdoutFile = $SandboxArchive; Stderr = "tar: 100`ntar: 5000`n" }
            find       = @{ Match = '-d Tolvik -u root -- find /srv/sandbox *'; Stdout = $SandboxList }
            unregister = @{ Match = '--unregister Tolvik'; Exit = 0 }
        }
        foreach ($name in $Overrides.Keys) { $rules[$name] = $Overrides[$name] }
        @($rules.Values)
    }

    function Invoke-Uninstaller([object]$F, [hashtable]$Overrides = @{}, [int]$ReleaseStatus = 200, [switch]$Cancel, [switch]$KeepFiles) {
        # Runs Start-Uninstaller once and returns what it did.
        Set-WslScenario (Get-Rules $Overrides)
        Clear-WslCalls
        $Server.Clear()
        $Server.Add('/v1/reservations', (New-ServedResponse @{ Status = $ReleaseStatus; Body = $Utf8.GetBytes('{"released":true}'); ContentType = 'application/json' }))
        Reset-FormsStandIn
        $script:Fixture = $F
        $script:Confirmation = $null
        $script:Done = $null
        $script:Cancel = [bool]$Cancel
        $script:KeepFiles = [bool]$KeepFiles
        $UninstallerPath = Join-Path $F.Base 'uninstall.ps1'
        Set-ModalHandler {
            param($form)
            $named = { param($name) @($form.Controls | Where-Object { $_.Name -eq $name })[0] }
            switch -Wildcard ($form.Text) {
                '*Desinstalar' {
                    $save = & $named 'save'
                    $script:Confirmation = [pscustomobject]@{ Items = (& $named 'items').Text; Save = $save.Checked; SaveEnabled = $save.Enabled }
                    if ($script:Cancel) { (Find-Control $form 'Cancelar' 'Button').PerformClick(); return }
                    if ($script:KeepFiles) { $save.Checked = $false }
                    (Find-Control $form 'Remover' 'Button').PerformClick()
                }
                '*Removido' {
                    $archive = & $named 'archive'
                    $notes = & $named 'notes'
                    $script:Done = [pscustomobject]@{
                        Items   = (& $named 'done').Text
                        Notes   = if ($null -ne $notes) { $notes.Text } else { '' }
                        Archive = if ($null -ne $archive) { $archive.Text } else { $null }
                    }
                    (Find-Control $form 'Fechar' 'Button').PerformClick()
                }
                default { throw "unexpected modal window: $($form.Text)" }
            }
        }
        $code = Start-Uninstaller
        $logs = @(Get-ChildItem -LiteralPath $F.Temp -Filter 'Tolvik-uninstall-*.log')
        [pscustomobject]@{
            Code     = $code
            Calls    = @(Get-WslCalls | ForEach-Object { $_ -join ' ' })
            Boxes    = @([System.Windows.Forms.MessageBox]::Calls)
            Requests = @($Server.RequestsFor('/v1/reservations'))
            Log      = if ($logs.Count -eq 1) { [IO.File]::ReadAllText($logs[0].FullName) } else { $null }
            LogPath  = if ($logs.Count -eq 1) { $logs[0].FullName } else { $null }
            Archives = @(Get-ChildItem -LiteralPath $F.Documents)
        }
    }

    function Test-Untouched([object]$F, [object]$Run) {
        # Nothing was removed or changed.
        @($Run.Calls | Where-Object { $_ -like '--unregister*' }) | Should -BeNullOrEmpty
        $Run.Requests | Should -BeNullOrEmpty
        Test-Path -LiteralPath (Join-Path $F.Base 'ubuntu-24.04-wsl-rootfs.tar.gz') | Should -BeTrue
        Test-Path -LiteralPath (Join-Path $F.Base 'installation-key.txt') | Should -BeTrue
        @(Get-ChildItem -LiteralPath $F.Desktop).Count | Should -Be 4
        $script:Registered | Should -BeExactly $F.Base
        $script:LogonCommand | Should -BeExactly $LogonCommandOfWizard
        [IO.File]::ReadAllText((Join-Path $F.Profile '.wslconfig')) | Should -Match 'instanceIdleTimeout=-1'
        @(Get-ChildItem -Force -LiteralPath $F.Profile -Filter '.wslconfig.tolvik-*').Count | Should -Be 1
    }

    Mock Initialize-WindowsForms { }
    Mock Test-Administrator { $true }
    Mock New-TolvikFont { [pscustomobject]@{ Family = $Family; Size = $Size; Style = $Style } }
    Mock Get-ApplicationIcon { 'application-icon' }
    Mock Get-DesktopFolder { $script:Fixture.Desktop }
    Mock Get-DocumentsFolder { $script:Fixture.Documents }
    # The uninstaller's own definition replaced the stand-in system folder of Common.ps1.
    Mock Get-SystemFolder { $env:TOLVIK_TEST_SYSTEM32 }
    Mock Get-PathAccess { Get-FakeAccess $Path }
    Mock Get-CurrentUserSid { $InstallerSid }
    Mock Get-RegisteredInstaller { $script:Installer }
    Mock Test-DistroInRegistry { $script:InRegistry }
    Mock Reset-ModulePath { }
    Mock Get-RegisteredInstallBase { $script:Registered }
    Mock Remove-UninstallEntry { $script:Registered = $null }
    # The Run key of the user's own hive, as the wizard writes it.
    Mock Get-LogonEntry { if ($Key -eq 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run' -and $Name -eq 'Tolvik') { $script:LogonCommand } }
    Mock Remove-LogonEntry {
        if ($Key -ne 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run' -or $Name -ne 'Tolvik') { throw "another value: $Key $Name" }
        $script:CallsAtLogonRemoval = @(Get-WslCalls | ForEach-Object { $_ -join ' ' })
        $script:LogonCommand = $null
    }
    Mock Open-WithDefaultProgram { }
}

AfterAll {
    $env:USERPROFILE = $SavedProfile
    $env:TMPDIR = $SavedTmp
    $Server.Dispose()
    Remove-Item -LiteralPath $StandIn.Root -Recurse -Force -ErrorAction SilentlyContinue
}

Describe 'A full uninstall' {
    BeforeAll {
        $F = New-Fixture
        $script:Registered = $F.Base
        $Run = Invoke-Uninstaller $F
        $Confirmed = $Confirmation
        $Finished = $Done
    }

    It 'ends with 0 after the last window, which names the saved archive' {
        $Run.Code | Should -Be 0
        $Run.Boxes | Should -BeNullOrEmpty
        $Run.Archives.Count | Should -Be 1
        $Finished.Archive | Should -BeExactly $Run.Archives[0].FullName
        $Finished.Items | Should -Match 'Distribuição WSL Tolvik removida'
        $Finished.Items | Should -Match 'Endereço público liberado'
        $Finished.Notes | Should -BeNullOrEmpty
    }

    It 'asked first, listing what goes, with the box to save the files checked' {
        foreach ($item in @('A distribuição WSL Tolvik', 'endereço público', 'início automático do Tolvik com o Windows', 'atalhos', 'instanceIdleTimeout', $F.Base, 'Aplicativos instalados')) {
            $Confirmed.Items | Should -Match ([regex]::Escape($item))
        }
        $Confirmed.Save | Should -BeTrue
        $Confirmed.SaveEnabled | Should -BeTrue
    }

    It 'terminates, saves, terminates again, then unregisters the distro' {
        $Run.Calls | Should -Be @(
            '--list --quiet',
            '--terminate Tolvik',
            '-d Tolvik -u root -- du -s --apparent-size -B1 /srv/sandbox',
            $TarCall,
            '-d Tolvik -u root -- find /srv/sandbox -mindepth 1 ! -type s -printf %P\n',
            '--terminate Tolvik',
            '--unregister Tolvik')
    }

    It 'saves /srv/sandbox byte for byte into Documents, named with the time stamp' {
        $Run.Archives[0].Name | Should -Match '^Tolvik-arquivos-\d{8}-\d{6}\.tar\.gz$'
        Get-FileBytesHex $Run.Archives[0].FullName | Should -BeExactly (Get-FileBytesHex $SandboxArchive)
    }

    It 'releases the reservation with one DELETE naming the installation key' {
        $Run.Requests.Count | Should -Be 1
        $Run.Requests[0].Method | Should -BeExactly 'DELETE'
        $Run.Requests[0].Headers['Content-Type'] | Should -BeExactly 'application/json'
        $Run.Requests[0].BodyText | Should -BeExactly ('{"installation_key":"' + $Key + '"}')
        $Run.Requests[0].Headers.ContainsKey('Authorization') | Should -BeFalse
    }

    It 'removes the launchers, the guide, the install base and the entry, and nothing of the user''s' {
        @(Get-ChildItem -LiteralPath $F.Desktop | ForEach-Object Name) | Should -Be @('Meu arquivo.txt')
        Test-Path -LiteralPath $F.Base | Should -BeFalse
        Test-Path -LiteralPath (Split-Path $F.Base) | Should -BeTrue
        $script:Registered | Should -BeNullOrEmpty
    }

    It 'gives .wslconfig back as it was and removes the wizard''s backups' {
        [IO.File]::ReadAllText((Join-Path $F.Profile '.wslconfig')) | Should -BeExactly $WslBefore
        @(Get-ChildItem -Force -LiteralPath $F.Profile -Filter '.wslconfig.tolvik-*') | Should -BeNullOrEmpty
    }

    It 'logs every step to a file in the temporary folder, without the key' {
        $Run.LogPath | Should -Not -BeNullOrEmpty
        $Run.Log | Should -Match 'Encerrando a distribuição Tolvik'
        $Run.Log | Should -Match 'Arquivos salvos e conferidos'
        $Run.Log | Should -Match 'Endpoint público liberado'
        $Run.Log | Should -Match 'Removendo a distribuição Tolvik'
        $Run.Log | Should -Match ([regex]::Escape('Removido: ' + (Join-Path $F.Desktop 'Tolvik.cmd')))
        $Run.Log | Should -Match 'Restaurado: instanceIdleTimeout'
        $Run.Log | Should -Match 'Removida a entrada em Aplicativos instalados'
        $Run.Log | Should -Not -Match $Key
    }

    It 'says there is nothing to remove on a second run' {
        # Started again from a copy of the uninstaller in a folder of the administrators.
        [void][IO.Directory]::CreateDirectory($F.Base)
        Copy-Item -LiteralPath $UninstallScript -Destination (Join-Path $F.Base 'uninstall.ps1')
        $again = Invoke-Uninstaller $F @{ list = @{ Match = '--list --quiet'; Utf16 = "Ubuntu`r`n" } }
        $again.Code | Should -Be 0
        $again.Calls | Should -Be @('--list --quiet')
        $again.Boxes.Count | Should -Be 1
        $again.Boxes[0].Text | Should -BeExactly 'Não há nada do Tolvik para remover neste computador.'
        $again.Boxes[0].Icon | Should -Be ([System.Windows.Forms.MessageBoxIcon]::Information)
        $Confirmation | Should -BeNullOrEmpty
        $again.Requests | Should -BeNullOrEmpty
    }
}

Describe 'The start at logon' {
    It 'is removed after the files are saved and before the distro is unregistered' {
        $F = New-Fixture
        $script:Registered = $F.Base
        $run = Invoke-Uninstaller $F
        $run.Code | Should -Be 0
        $script:LogonCommand | Should -BeNullOrEmpty
        $CallsAtLogonRemoval | Should -Contain $TarCall
        $CallsAtLogonRemoval | Should -Not -Contain '--unregister Tolvik'
        $run.Calls | Should -Contain '--unregister Tolvik'
        $Done.Items | Should -Match 'Início automático com o Windows removido'
        $run.Log | Should -Match 'Removido o início automático com o Windows'
    }

    It 'stays when saving the files fails, as everything else does' {
        $F = New-Fixture
        $script:Registered = $F.Base
        $run = Invoke-Uninstaller $F @{ tar = @{ Match = $TarCall; Exit = 2; Stderr = 'tar: erro' } }
        $run.Code | Should -Be 1
        $script:LogonCommand | Should -BeExactly $LogonCommandOfWizard
    }
}

Describe 'The order of the steps' {
    It 'releases the reservation after the distro is terminated for good and before it is unregistered' {
        $F = New-Fixture
        $script:Registered = $F.Base
        Mock Invoke-ReleaseRequest { $script:CallsAtRelease = @(Get-WslCalls | ForEach-Object { $_ -join ' ' }); 200 }
        $run = Invoke-Uninstaller $F
        $run.Code | Should -Be 0
        $CallsAtRelease[-1] | Should -BeExactly '--terminate Tolvik'
        @($CallsAtRelease | Where-Object { $_ -eq '--terminate Tolvik' }).Count | Should -Be 2
        $run.Calls[$CallsAtRelease.Count] | Should -BeExactly '--unregister Tolvik'
    }
}

Describe 'Progress while saving' {
    It 'shows the window from the measure to the check of the archive, with no way to cancel, then closes it' {
        $F = New-Fixture
        $script:Registered = $F.Base
        $script:SaveSteps = [Collections.Generic.List[object]]::new()
        Mock Set-SaveProgress {
            $form = $UninstallState.Progress.Form
            $script:SaveForm = $form
            $script:SaveSteps.Add([pscustomobject]@{ Value = $Value; Text = $Text; Title = $form.Text; ControlBox = $form.ControlBox; Calls = @(Get-WslCalls).Count })
        }
        $run = Invoke-Uninstaller $F
        $run.Code | Should -Be 0
        $SaveSteps.Count | Should -BeGreaterOrEqual 2
        $SaveSteps[0].Value | Should -Be 0
        $SaveSteps[0].Text | Should -BeExactly 'Salvando: 0 MB de 100 MB'
        # The size was measured before, the archive not yet streamed.
        $run.Calls[$SaveSteps[0].Calls - 1] | Should -BeExactly '-d Tolvik -u root -- du -s --apparent-size -B1 /srv/sandbox'
        $SaveSteps[-1].Value | Should -Be 100
        $SaveSteps[-1].Text | Should -BeExactly 'Conferindo o arquivo salvo...'
        $run.Calls[$SaveSteps[-1].Calls - 1] | Should -BeExactly $TarCall
        foreach ($step in $SaveSteps[1..($SaveSteps.Count - 2)]) {
            $step.Value | Should -BeLessOrEqual 99
            $step.Text | Should -Match '^Salvando: [0-9.]+ MB de 100 MB$'
        }
        foreach ($step in $SaveSteps) {
            $step.Title | Should -BeExactly 'Tolvik — Salvando arquivos'
            $step.ControlBox | Should -BeFalse
        }
        $SaveForm.IsDisposed | Should -BeTrue
        $UninstallState.Progress | Should -BeNullOrEmpty
        $run.Log | Should -Match 'Tamanho de /srv/sandbox: 104857600 bytes'
    }

    It 'closes the window when the save fails' {
        $F = New-Fixture
        $script:Registered = $F.Base
        $run = Invoke-Uninstaller $F @{ tar = @{ Match = $TarCall; Exit = 2; Stderr = "tar: 100`ntar: ./home/x: Cannot open: Permission denied`n" } }
        $run.Code | Should -Be 1
        $run.Boxes[0].Text | Should -Match 'O tar da distribuição terminou com código 2: tar: \./home/x: Cannot open: Permission denied'
        $run.Boxes[0].Text | Should -Not -Match 'tar: 100'
        @([System.Windows.Forms.Form]::Shown | Where-Object { $_.Text -eq 'Tolvik — Salvando arquivos' })[0].IsDisposed | Should -BeTrue
    }

    It 'reads tar''s checkpoints as records written and keeps its other lines as the message' {
        $bytes = [Text.Encoding]::UTF8.GetBytes("tar: 100`ntar: 5000`ntar: ./a: file changed as we read it`n")
        $reader = [IO.StreamReader]::new([IO.MemoryStream]::new($bytes))
        $tar = @{ Reader = $reader; Line = $reader.ReadLineAsync(); Records = [long]0; Messages = [Text.StringBuilder]::new(); Ended = $false }
        Receive-TarMessages -Tar $tar -ToEnd
        $tar.Ended | Should -BeTrue
        $tar.Records | Should -Be 5000
        $tar.Messages.ToString().Trim() | Should -BeExactly 'tar: ./a: file changed as we read it'
    }

    It 'shows <Written> bytes of <Total> as <Percent> % and "<Text>"' -TestCases @(
        @{ Written = 0; Total = 104857600; Percent = 0; Text = 'Salvando: 0 MB de 100 MB' }
        @{ Written = 52428800; Total = 104857600; Percent = 50; Text = 'Salvando: 50 MB de 100 MB' }
        @{ Written = 104857600; Total = 104857600; Percent = 99; Text = 'Salvando: 100 MB de 100 MB' }
        @{ Written = 125829120; Total = 104857600; Percent = 99; Text = 'Salvando: 120 MB de 100 MB' }
        @{ Written = 5242880; Total = 0; Percent = 0; Text = 'Salvando: 5 MB' }
    ) {
        $progress = Get-SaveProgress -Written $Written -Total $Total
        $progress.Percent | Should -Be $Percent
        $progress.Text | Should -BeExactly $Text
    }
}

Describe 'Saving that fails stops everything' {
    It 'removes nothing and says why when <Name>' -TestCases @(
        @{ Name = 'tar fails inside the distro'; Reason = 'Cannot open: Permission denied'; Full = $false
           Rules = @{ tar = @{ Match = '-d Tolvik -u root -- tar czf - *'; Exit = 2; Stderr = "tar: ./home/x: Cannot open: Permission denied`n" } } }
        @{ Name = 'what arrives is not an archive'; Reason = 'O arquivo salvo não pôde ser lido'; Full = $false
           Rules = @{ tar = @{ Match = '-d Tolvik -u root -- tar czf - *'; Stdout = 'not a gzip stream' } } }
        @{ Name = 'the archive lacks a file of the sandbox'; Reason = 'O arquivo salvo não contém /srv/sandbox/home/nova.txt.'; Full = $false
           Rules = @{ find = @{ Match = '-d Tolvik -u root -- find *'; Stdout = $SandboxList + "home/nova.txt`n" } } }
        @{ Name = 'the sandbox cannot be listed'; Reason = 'Não foi possível listar /srv/sandbox'; Full = $false
           Rules = @{ find = @{ Match = '-d Tolvik -u root -- find *'; Exit = 1; Stderr = "find: erro`n" } } }
        @{ Name = 'the disk is full'; Reason = 'space'; Full = $true; Rules = @{} }
    ) {
        $F = New-Fixture
        $script:Registered = $F.Base
        if ($Full) { Mock New-ArchiveStream { [IO.File]::OpenWrite('/dev/full') } }
        $run = Invoke-Uninstaller $F $Rules
        $run.Code | Should -Be 1
        $run.Boxes.Count | Should -Be 1
        $run.Boxes[0].Text | Should -BeLike "Seus arquivos não puderam ser salvos, e por isso nada foi removido.`r`n`r`n*`r`n`r`nLog: $($run.LogPath)"
        $run.Boxes[0].Text | Should -Match ([regex]::Escape($Reason))
        $run.Archives | Should -BeNullOrEmpty
        $Done | Should -BeNullOrEmpty
        Test-Untouched $F $run
    }
}

Describe 'The release' {
    It 'does not stop the uninstall when <Name>' -TestCases @(
        @{ Name = 'the service answers 502'; Status = 502; Url = $null; Logged = 'status 502' }
        @{ Name = 'the service cannot be reached'; Status = 200; Url = 'http://127.0.0.1:1/v1/reservations'; Logged = 'não foi liberado' }
        @{ Name = 'the service address is not https'; Status = 200; Url = 'http://endpoints.example.net/v1/reservations'; Logged = 'deve usar https' }
    ) {
        $F = New-Fixture
        $script:Registered = $F.Base
        if ($null -ne $Url) { $ReservationServiceUrl = $Url }
        $run = Invoke-Uninstaller $F -ReleaseStatus $Status -KeepFiles
        $run.Code | Should -Be 0
        $run.Calls[-1] | Should -BeExactly '--unregister Tolvik'
        Test-Path -LiteralPath $F.Base | Should -BeFalse
        $run.Log | Should -Match ([regex]::Escape($Logged))
        $Done.Items | Should -Not -Match 'Endereço público liberado'
        $Done.Notes | Should -Match '60 dias'
    }

    It 'counts an unknown key (404) as released' {
        $F = New-Fixture
        $script:Registered = $F.Base
        $run = Invoke-Uninstaller $F -ReleaseStatus 404 -KeepFiles
        $run.Code | Should -Be 0
        $Done.Notes | Should -BeNullOrEmpty
        $run.Log | Should -Match 'não tinha endpoint'
    }

    It 'is skipped, and the rest removed, when the installation key <Name>' -TestCases @(
        @{ Name = 'is missing'; Content = $null }
        @{ Name = 'is not 64 lower-case hex digits'; Content = ('C' * 64) }
    ) {
        $F = New-Fixture
        $script:Registered = $F.Base
        $keyFile = Join-Path $F.Base 'installation-key.txt'
        if ($null -eq $Content) { Remove-Item -LiteralPath $keyFile } else { [IO.File]::WriteAllText($keyFile, $Content) }
        $run = Invoke-Uninstaller $F -KeepFiles
        $run.Code | Should -Be 0
        $run.Requests | Should -BeNullOrEmpty
        $run.Log | Should -Match 'a liberação do endpoint público foi pulada'
        $run.Calls[-1] | Should -BeExactly '--unregister Tolvik'
        Test-Path -LiteralPath $F.Base | Should -BeFalse
        $Done.Notes | Should -BeNullOrEmpty
    }
}

Describe 'Restoring .wslconfig' {
    BeforeEach {
        $dir = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        [void][IO.Directory]::CreateDirectory($dir)
        $env:USERPROFILE = $dir
        $script:FakeAclRoot = $dir
        $script:FakeUserFolders = @($dir)
        $Config = Join-Path $dir '.wslconfig'
        $UninstallState.LogPath = $null
    }

    It 'gives back <Name> after two installations' -TestCases @(
        @{ Name = 'no file: the file goes'; Before = $null; After = $null }
        @{ Name = 'no file, with a section the user added later: only that section stays'; Before = $null
           Edit = "[wsl2]`r`nmemory=2GB`r`n"; After = "[wsl2]`r`nmemory=2GB`r`n" }
        @{ Name = 'an empty file'; Before = ''; After = '' }
        @{ Name = 'a file without [general]: the section the wizard added goes'; Before = "[wsl2]`nmemory=4GB`n"
           After = "[wsl2]`r`nmemory=4GB`r`n" }
        @{ Name = 'a file ending in an empty line: that line stays'; Before = "[wsl2]`r`nswap=0`r`n`r`n"
           After = "[wsl2]`r`nswap=0`r`n`r`n" }
        @{ Name = '[general] without the line: only the line goes'; Before = "[general]`nfoo=1`n[wsl2]`nmemory=4GB`n"
           After = "[general]`r`nfoo=1`r`n[wsl2]`r`nmemory=4GB`r`n" }
        @{ Name = 'another value: that line as it was'; Before = "# mine`n[General]`ninstanceIdleTimeout = 60000`nx=1`n"
           After = "# mine`r`n[General]`r`ninstanceIdleTimeout = 60000`r`nx=1`r`n" }
    ) {
        # Only one case edits the file between the two installations.
        $addition = if (Test-Path variable:Edit) { $Edit } else { $null }
        if ($null -ne $Before) { [IO.File]::WriteAllText($Config, $Before) }
        Mock Get-TimeStamp { '20250101-080000' }
        Set-WslIdleTimeout
        if ($addition) { [IO.File]::AppendAllText($Config, $addition) }
        # A later installation backs up the file the first one changed: the oldest record decides.
        Mock Get-TimeStamp { '20250301-080000' }
        Set-WslIdleTimeout

        Restore-WslIdleTimeout | Should -BeTrue

        if ($null -eq $After) {
            Test-Path -LiteralPath $Config | Should -BeFalse
        } else {
            Get-FileBytesHex $Config | Should -BeExactly ([Convert]::ToHexString($Utf8.GetBytes($After)))
        }
        @(Get-ChildItem -Force -LiteralPath (Split-Path $Config) -Filter '.wslconfig.tolvik-*') | Should -BeNullOrEmpty
    }

    It 'leaves the file alone when Tolvik kept no record of it' {
        [IO.File]::WriteAllText($Config, "[general]`ninstanceIdleTimeout=-1`n")
        Restore-WslIdleTimeout | Should -BeFalse
        [IO.File]::ReadAllText($Config) | Should -BeExactly "[general]`ninstanceIdleTimeout=-1`n"
    }

    It 'changes nothing in a file that no longer holds the line, and still removes the records' {
        [IO.File]::WriteAllText($Config, "[wsl2]`nmemory=4GB`n")
        Mock Get-TimeStamp { '20250101-080000' }
        Set-WslIdleTimeout
        [IO.File]::WriteAllText($Config, "[wsl2]`nmemory=8GB`n")
        Restore-WslIdleTimeout | Should -BeFalse
        [IO.File]::ReadAllText($Config) | Should -BeExactly "[wsl2]`nmemory=8GB`n"
        @(Get-ChildItem -Force -LiteralPath (Split-Path $Config) -Filter '.wslconfig.tolvik-*') | Should -BeNullOrEmpty
    }
}

Describe 'Partial machines' {
    It 'removes the rest when the distro no longer exists, with nothing to save, and keeps the folder holding a disk' {
        $F = New-Fixture
        $script:Registered = $F.Base
        $run = Invoke-Uninstaller $F @{ list = @{ Match = '--list --quiet'; Utf16 = "Ubuntu`r`n" } }
        $run.Code | Should -Be 0
        $run.Calls | Should -Be @('--list --quiet')
        $Confirmation.Save | Should -BeFalse
        $Confirmation.SaveEnabled | Should -BeFalse
        $Confirmation.Items | Should -Not -Match 'distribuição'
        $run.Requests.Count | Should -Be 1
        $run.Archives | Should -BeNullOrEmpty
        $Done.Archive | Should -BeNullOrEmpty
        # The disk was not given back by an unregister: it may be the user's only copy.
        @(Get-ChildItem -LiteralPath $F.Base -Recurse -File | ForEach-Object { $_.FullName.Substring($F.Base.Length + 1) }) | Should -Be @('distro/ext4.vhdx')
        $Done.Notes | Should -Match '\.vhdx'
        @(Get-ChildItem -LiteralPath $F.Desktop | ForEach-Object Name) | Should -Be @('Meu arquivo.txt')
        $script:Registered | Should -BeNullOrEmpty
    }

    It 'removes nothing when the user chooses Cancelar' {
        $F = New-Fixture
        $script:Registered = $F.Base
        $run = Invoke-Uninstaller $F -Cancel
        $run.Code | Should -Be 0
        $run.Calls | Should -Be @('--list --quiet')
        Test-Untouched $F $run
    }

    It 'unregisters without saving when the box is cleared' {
        $F = New-Fixture
        $script:Registered = $F.Base
        $run = Invoke-Uninstaller $F -KeepFiles
        $run.Code | Should -Be 0
        $run.Calls | Should -Be @('--list --quiet', '--terminate Tolvik', '--unregister Tolvik')
        $run.Archives | Should -BeNullOrEmpty
    }

    It 'keeps files in the install base that are not Tolvik''s, and the folder with them' {
        $F = New-Fixture
        $script:Registered = $F.Base
        [IO.File]::WriteAllText((Join-Path $F.Base 'planilha.xlsx'), 'x')
        $run = Invoke-Uninstaller $F -KeepFiles
        $run.Code | Should -Be 0
        @(Get-ChildItem -LiteralPath $F.Base | ForEach-Object Name) | Should -Be @('planilha.xlsx')
        $Done.Notes | Should -Match 'contém outros arquivos'
    }

    It 'finds the install base from its own folder when the entry is gone' {
        $F = New-Fixture
        $run = Invoke-Uninstaller $F -KeepFiles
        $run.Code | Should -Be 0
        Test-Path -LiteralPath $F.Base | Should -BeFalse
        $run.Requests.Count | Should -Be 1
    }

    It 'shows the failure box with the log when the confirmation window cannot be built, and removes nothing' {
        $F = New-Fixture
        $script:Registered = $F.Base
        Mock New-ConfirmationWindow { throw 'Falha simulada ao criar a janela.' }
        $run = Invoke-Uninstaller $F
        $run.Code | Should -Be 1
        $run.Boxes[0].Text | Should -BeExactly "Falha na desinstalação:`r`n`r`nFalha simulada ao criar a janela.`r`n`r`nLog: $($run.LogPath)"
        $run.Calls | Should -Be @('--list --quiet')
        Test-Untouched $F $run
    }

    It 'shows the failure box when the distro cannot be unregistered, after releasing' {
        $F = New-Fixture
        $script:Registered = $F.Base
        $run = Invoke-Uninstaller $F @{ unregister = @{ Match = '--unregister Tolvik'; Exit = 1; Utf16Stderr = "Acesso negado.`r`n" } } -KeepFiles
        $run.Code | Should -Be 1
        $run.Boxes[0].Text | Should -BeExactly ("Falha na desinstalação:`r`n`r`nNão foi possível remover a distribuição Tolvik do WSL: Acesso negado." +
            "`r`n`r`nLog: $($run.LogPath)")
        Test-Path -LiteralPath (Join-Path $F.Base 'installation-key.txt') | Should -BeTrue
        $script:Registered | Should -BeExactly $F.Base
    }
}

Describe 'Nothing of the user''s is lost' {
    It 'listing <Listing>, run by <Account>, save <Save>: <Outcome>' -TestCases @(
        foreach ($listing in @('works', 'fails', 'no wsl.exe')) {
            foreach ($account in @('the installing account', 'another administrator')) {
                foreach ($save in @('on', 'off')) {
                    $outcome = if ($account -ne 'the installing account') { 'refused' }
                               elseif ($listing -eq 'fails') { 'stopped' }
                               elseif ($listing -eq 'no wsl.exe') { 'disk kept' }
                               elseif ($save -eq 'on') { 'saved, then removed' }
                               else { 'removed without saving' }
                    @{ Listing = $listing; Account = $account; Save = $save; Outcome = $outcome }
                }
            }
        }
    ) {
        $F = New-Fixture
        $script:Registered = $F.Base
        if ($Account -ne 'the installing account') { $script:Installer = 'S-1-5-21-1004336348-1177238915-682003330-1003' }
        $overrides = @{}
        if ($Listing -eq 'fails') {
            $overrides['list'] = @{ Match = '--list --quiet'; Exit = -1; Utf16Stderr = "Erro no serviço do WSL.`r`n" }
        }
        $savedSystem = $env:TOLVIK_TEST_SYSTEM32
        if ($Listing -eq 'no wsl.exe') {
            $env:TOLVIK_TEST_SYSTEM32 = Join-Path $F.Root 'System32'
            [void][IO.Directory]::CreateDirectory($env:TOLVIK_TEST_SYSTEM32)
        }
        try {
            $run = Invoke-Uninstaller $F $overrides -KeepFiles:($Save -eq 'off')
        } finally {
            $env:TOLVIK_TEST_SYSTEM32 = $savedSystem
        }
        $disk = Join-Path $F.Base 'distro/ext4.vhdx'
        switch ($Outcome) {
            'refused' {
                $run.Code | Should -Be 1
                $run.Boxes[0].Text | Should -Match 'instalado pela conta'
                $run.Calls | Should -BeNullOrEmpty
                Test-Untouched $F $run
                Test-Path -LiteralPath $disk | Should -BeTrue
            }
            'stopped' {
                $run.Code | Should -Be 1
                $run.Boxes[0].Text | Should -Match 'Não foi possível saber se a distribuição Tolvik existe'
                $run.Boxes[0].Text | Should -Match 'Erro no serviço do WSL'
                $Confirmation | Should -BeNullOrEmpty
                $run.Calls | Should -Be @('--list --quiet')
                Test-Untouched $F $run
                Test-Path -LiteralPath $disk | Should -BeTrue
            }
            'disk kept' {
                $run.Code | Should -Be 0
                $Confirmation.SaveEnabled | Should -BeFalse
                $run.Calls | Should -BeNullOrEmpty
                Test-Path -LiteralPath $disk | Should -BeTrue
                $Done.Notes | Should -Match '\.vhdx'
            }
            'saved, then removed' {
                $run.Code | Should -Be 0
                $run.Archives.Count | Should -Be 1
                $run.Calls[-1] | Should -BeExactly '--unregister Tolvik'
                Test-Path -LiteralPath $F.Base | Should -BeFalse
            }
            'removed without saving' {
                $run.Code | Should -Be 0
                $Confirmation.SaveEnabled | Should -BeTrue
                $run.Archives | Should -BeNullOrEmpty
                $run.Calls | Should -Be @('--list --quiet', '--terminate Tolvik', '--unregister Tolvik')
                Test-Path -LiteralPath $F.Base | Should -BeFalse
            }
        }
    }

    It 'takes a failed listing for no distro when WSL''s registry of the account names none' {
        $F = New-Fixture
        $script:Registered = $F.Base
        $script:InRegistry = $false
        $run = Invoke-Uninstaller $F @{ list = @{ Match = '--list --quiet'; Exit = -1; Utf16 = "O Subsistema do Windows para Linux não tem distribuições instaladas.`r`n" } }
        $run.Code | Should -Be 0
        $Confirmation.SaveEnabled | Should -BeFalse
        @($run.Calls | Where-Object { $_ -like '--unregister*' }) | Should -BeNullOrEmpty
        Test-Path -LiteralPath (Join-Path $F.Base 'distro/ext4.vhdx') | Should -BeTrue
    }
}

Describe 'Elevation' {

    It 'relaunches the copy that the installed-programs entry names, elevated, and ends with its code' {
        $F = New-Fixture
        $script:Registered = $F.Base
        Mock Test-Administrator { $false }
        Mock Start-ElevatedInstance { 7 }
        $UninstallerPath = Join-Path $F.Temp 'uninstall.ps1'
        Start-Uninstaller | Should -Be 7
        $copy = Join-Path $F.Base 'uninstall.ps1'
        Should -Invoke Start-ElevatedInstance -Times 1 -Exactly -ParameterFilter {
            $Arguments -ceq "-NoProfile -ExecutionPolicy Bypass -STA -File `"$copy`" -StartedBy `"$InstallerSid`""
        }
    }

    It 'never elevates a script that <Name> could change' -TestCases @(
        @{ Name = 'its owner, a standard user,'; Access = [pscustomobject]@{ Owner = 'S-1-5-21-7-8-9-1001'; Rules = @() } }
        @{ Name = 'Users, allowed to write,'; Access = [pscustomobject]@{ Owner = 'S-1-5-32-544'; Rules = @(
            [pscustomobject]@{ Sid = 'S-1-5-32-545'; Rights = 0x6; Allow = $true }) } }
        @{ Name = 'Authenticated Users, with generic write,'; Access = [pscustomobject]@{ Owner = 'S-1-5-18'; Rules = @(
            [pscustomobject]@{ Sid = 'S-1-5-11'; Rights = 0x40000000; Allow = $true }) } }
    ) {
        $F = New-Fixture
        $script:Registered = $F.Base
        $script:Untrusted = $Access
        Mock Get-PathAccess { if ($Path -like '*uninstall.ps1') { $script:Untrusted } else { Get-FakeAccess $Path } }
        foreach ($elevated in @($false, $true)) {
            Reset-FormsStandIn
            Clear-WslCalls
            $script:Elevated = $elevated
            Mock Test-Administrator { $script:Elevated }
            Mock Start-ElevatedInstance { 0 }
            $UninstallerPath = Join-Path $F.Base 'uninstall.ps1'
            Start-Uninstaller | Should -Be 1
            Should -Invoke Start-ElevatedInstance -Times 0 -Exactly
            $boxes = @([System.Windows.Forms.MessageBox]::Calls)
            $boxes.Count | Should -Be 1
            $boxes[0].Text | Should -Match 'outras contas podem alterar'
            @(Get-WslCalls) | Should -BeNullOrEmpty
        }
        Test-Path -LiteralPath (Join-Path $F.Base 'installation-key.txt') | Should -BeTrue
    }

    It 'stops when the elevation prompt was answered with another account' {
        $F = New-Fixture
        $script:Registered = $F.Base
        $StartedBy = 'S-1-5-21-7-8-9-2002'
        Reset-FormsStandIn
        Clear-WslCalls
        $UninstallerPath = Join-Path $F.Base 'uninstall.ps1'
        Start-Uninstaller | Should -Be 1
        @([System.Windows.Forms.MessageBox]::Calls)[0].Text | Should -Match 'conta de outro usuário'
        @(Get-WslCalls) | Should -BeNullOrEmpty
    }
}

Describe 'Settings shared with the wizard' {
    It 'uses the wizard''s <Name>' -TestCases @(
        @{ Name = 'version'; Pattern = '(?m)^\$ProductVersion = ''([^'']+)''' }
        @{ Name = 'reservation service'; Pattern = '(?m)^\$ReservationServiceUrl = ''([^'']+)''' }
        @{ Name = 'distro name'; Pattern = '(?m)^\$Distro = ''([^'']+)''' }
    ) {
        $mine = [regex]::Match([IO.File]::ReadAllText($UninstallScript), $Pattern)
        $wizard = [regex]::Match($WizardText, $Pattern)
        $mine.Success | Should -BeTrue
        $mine.Groups[1].Value | Should -BeExactly $wizard.Groups[1].Value
    }
}
