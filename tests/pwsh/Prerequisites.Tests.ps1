# Elevation and the virtualisation prerequisites: the elevated relaunch, the five checks
# of Initialize-WslPrerequisites over a table of machines, and the restart question.
# Windows' optional features, bcdedit.exe, CIM and services are mocked at their seams.

BeforeDiscovery {
    # The test tables are built during discovery and name the features too.
    $WslFeature = 'Microsoft-Windows-Subsystem-Linux'
    $VmpFeature = 'VirtualMachinePlatform'
}

BeforeAll {
    . "$PSScriptRoot/support/Common.ps1"

    $WslFeature = 'Microsoft-Windows-Subsystem-Linux'
    $VmpFeature = 'VirtualMachinePlatform'
    $MessageNoHypervisor = 'Não foi possível habilitar o hipervisor no boot.'
    $MessageFirmware = 'A virtualização de hardware está desativada no BIOS/UEFI. Ative Intel VT-x ou AMD-V/SVM e execute novamente.'
    $MessageService = 'O serviço de virtualização do WSL2 não iniciou. Reinicie o Windows e execute o instalador novamente.'

    # A machine as the seams report it; a case overrides what it is about.
    function Set-Machine([hashtable]$Overrides) {
        $machine = @{
            Features        = @{ $WslFeature = 'Enabled'; $VmpFeature = 'Enabled' }
            RestartOnEnable = @{ $WslFeature = $false; $VmpFeature = $false }
            Boot            = "Windows Boot Loader`r`n-------------------`r`nidentifier              {current}`r`nhypervisorlaunchtype    Auto`r`n"
            SetExit         = 0
            Cpu             = @($true)
            Hypervisor      = $false          # $true, $false or 'fail'
            Service         = @('Running')    # statuses read in turn, the last repeats; 'absent' throws
            StartFails      = $false
        }
        foreach ($key in $Overrides.Keys) { $machine[$key] = $Overrides[$key] }
        $script:Machine = $machine
        $script:Enabled = [Collections.Generic.List[string]]::new()
        $script:Queried = [Collections.Generic.List[string]]::new()
        $script:StatusReads = 0
    }

    function Set-MachineMocks {
        Mock Get-OptionalFeatureState {
            $script:Queried.Add($Name)
            $state = $script:Machine.Features[$Name]
            if ($state -eq 'fail') { throw "Get-WindowsOptionalFeature: The requested operation requires elevation." }
            $state
        }
        Mock Enable-OptionalFeature {
            if ($script:Machine.Features[$Name] -eq 'fail-enable') { throw 'Enable-WindowsOptionalFeature: The source files could not be found.' }
            $script:Enabled.Add($Name)
            $script:Machine.RestartOnEnable[$Name]
        }
        Mock Get-BootConfigurationText { $script:Machine.Boot }
        Mock Set-HypervisorLaunchAuto { $script:Machine.SetExit }
        Mock Get-ProcessorRecord {
            if ($script:Machine.Cpu -eq 'fail') { throw 'Get-CimInstance: Invalid class' }
            foreach ($value in $script:Machine.Cpu) { [pscustomobject]@{ Name = 'CPU'; VirtualizationFirmwareEnabled = $value } }
        }
        Mock Get-HypervisorPresent {
            if ($script:Machine.Hypervisor -is [string]) { throw 'Get-CimInstance: Access denied' }
            $script:Machine.Hypervisor
        }
        Mock Get-ServiceStatus {
            $statuses = @($script:Machine.Service)
            $status = $statuses[[Math]::Min($script:StatusReads, $statuses.Count - 1)]
            $script:StatusReads++
            if ($status -eq 'absent') { throw "Cannot find any service with service name '$Name'." }
            $status
        }
        Mock Start-ServiceByName {
            if ($script:Machine.StartFails) { throw "Service '$Name' cannot be started." }
        }
    }
}

Describe 'Initialize-WslPrerequisites' {
    BeforeAll { Set-MachineMocks }

    It '<Name>' -TestCases @(
        @{ Name = 'a ready machine needs no restart and changes nothing'
           Machine = @{}; Restart = $false; Enabled = ''; BootSet = 0; Started = 0 }
        @{ Name = 'a disabled WSL feature is enabled and asks for a restart'
           Machine = @{ Features = @{ $WslFeature = 'Disabled'; $VmpFeature = 'Enabled' }; RestartOnEnable = @{ $WslFeature = $true } }
           Restart = $true; Enabled = $WslFeature; BootSet = 0; Started = 0 }
        @{ Name = 'an enable still pending is enabled again; no restart when the platform says none'
           Machine = @{ Features = @{ $WslFeature = 'Enabled'; $VmpFeature = 'EnablePending' }; RestartOnEnable = @{ $VmpFeature = $false } }
           Restart = $false; Enabled = $VmpFeature; BootSet = 0; Started = 0 }
        @{ Name = 'both features missing are enabled in order'
           Machine = @{ Features = @{ $WslFeature = 'DisabledWithPayloadRemoved'; $VmpFeature = 'Disabled' }; RestartOnEnable = @{ $WslFeature = $false; $VmpFeature = $true } }
           Restart = $true; Enabled = "$WslFeature,$VmpFeature"; BootSet = 0; Started = 0 }
        @{ Name = 'hypervisorlaunchtype Off is set to Auto and asks for a restart'
           Machine = @{ Boot = "identifier              {current}`r`nhypervisorlaunchtype    Off`r`n" }
           Restart = $true; Enabled = ''; BootSet = 1; Started = 0 }
        @{ Name = 'Off is found with a tab and in any letter case'
           Machine = @{ Boot = "HypervisorLaunchType`tOFF`r`n" }
           Restart = $true; Enabled = ''; BootSet = 1; Started = 0 }
        @{ Name = 'Off is found at the very end of the text'
           Machine = @{ Boot = "nx OptIn`nhypervisorlaunchtype off" }
           Restart = $true; Enabled = ''; BootSet = 1; Started = 0 }
        @{ Name = 'no white space before Off is no match'
           Machine = @{ Boot = "hypervisorlaunchtypeOff`r`n" }
           Restart = $false; Enabled = ''; BootSet = 0; Started = 0 }
        @{ Name = 'a text without the setting leaves the boot configuration alone'
           Machine = @{ Boot = "The boot configuration data store could not be opened.`r`nAccess is denied.`r`n" }
           Restart = $false; Enabled = ''; BootSet = 0; Started = 0 }
        @{ Name = 'no processor records pass the firmware test'
           Machine = @{ Cpu = @() }; Restart = $false; Enabled = ''; BootSet = 0; Started = 0 }
        @{ Name = 'a failing processor query passes the firmware test'
           Machine = @{ Cpu = 'fail' }; Restart = $false; Enabled = ''; BootSet = 0; Started = 0 }
        @{ Name = 'one processor reporting true is enough'
           Machine = @{ Cpu = @($false, $true) }; Restart = $false; Enabled = ''; BootSet = 0; Started = 0 }
        @{ Name = 'records without the value count as no values'
           Machine = @{ Cpu = @($null) }; Restart = $false; Enabled = ''; BootSet = 0; Started = 0 }
        @{ Name = 'a missing vmcompute asks for a restart without an error'
           Machine = @{ Service = @('absent') }; Restart = $true; Enabled = ''; BootSet = 0; Started = 0 }
        @{ Name = 'a stopped vmcompute is started'
           Machine = @{ Service = @('Stopped', 'Running') }; Restart = $false; Enabled = ''; BootSet = 0; Started = 1 }
        @{ Name = 'a stopped vmcompute is left alone when a feature already asks for a restart'
           Machine = @{ Features = @{ $WslFeature = 'Enabled'; $VmpFeature = 'Disabled' }; RestartOnEnable = @{ $VmpFeature = $true }; Service = @('Stopped') }
           Restart = $true; Enabled = $VmpFeature; BootSet = 0; Started = 0 }
        @{ Name = 'a stopped vmcompute is left alone when the boot setting already asks for a restart'
           Machine = @{ Boot = "hypervisorlaunchtype Off"; Service = @('Stopped') }
           Restart = $true; Enabled = ''; BootSet = 1; Started = 0 }
    ) {
        Set-Machine $Machine
        $result = @(Initialize-WslPrerequisites)
        $result.Count | Should -Be 1
        $result[0] | Should -BeExactly $Restart
        ($script:Enabled -join ',') | Should -BeExactly $Enabled
        Should -Invoke Set-HypervisorLaunchAuto -Times $BootSet -Exactly
        Should -Invoke Start-ServiceByName -Times $Started -Exactly
    }

    It 'fails with "<Message>" when <Name>' -TestCases @(
        @{ Name = 'bcdedit cannot set the hypervisor'
           Machine = @{ Boot = "hypervisorlaunchtype    Off"; SetExit = 1 }; Message = 'Não foi possível habilitar o hipervisor no boot.' }
        @{ Name = 'every processor reports false'
           Machine = @{ Cpu = @($false, $false) }; Message = 'A virtualização de hardware está desativada no BIOS/UEFI. Ative Intel VT-x ou AMD-V/SVM e execute novamente.' }
        @{ Name = 'processors report false while a restart is already needed'
           Machine = @{ Features = @{ $WslFeature = 'Disabled'; $VmpFeature = 'Enabled' }; RestartOnEnable = @{ $WslFeature = $true }; Cpu = @($false) }
           Message = 'A virtualização de hardware está desativada no BIOS/UEFI. Ative Intel VT-x ou AMD-V/SVM e execute novamente.' }
        @{ Name = 'vmcompute does not start'
           Machine = @{ Service = @('Stopped'); StartFails = $true }; Message = 'O serviço de virtualização do WSL2 não iniciou. Reinicie o Windows e execute o instalador novamente.' }
        @{ Name = 'vmcompute is still starting after the start'
           Machine = @{ Service = @('Stopped', 'StartPending') }; Message = 'O serviço de virtualização do WSL2 não iniciou. Reinicie o Windows e execute o instalador novamente.' }
        @{ Name = 'the feature query fails'
           Machine = @{ Features = @{ $WslFeature = 'fail'; $VmpFeature = 'Enabled' } }; Message = 'Get-WindowsOptionalFeature: The requested operation requires elevation.' }
        @{ Name = 'enabling a feature fails'
           Machine = @{ Features = @{ $WslFeature = 'Enabled'; $VmpFeature = 'fail-enable' } }; Message = 'Enable-WindowsOptionalFeature: The source files could not be found.' }
    ) {
        Set-Machine $Machine
        { Initialize-WslPrerequisites } | Should -Throw -ExpectedMessage $Message
    }

    It 'hypervisor <Hypervisor> with processors reporting <Cpu>: firmware test <Outcome>' -TestCases @(
        # A running hypervisor hides the firmware setting: the second run after enabling
        # the features must not stop here.
        @{ Hypervisor = $true; Cpu = @($false); Outcome = 'passes' }
        @{ Hypervisor = $true; Cpu = @($true); Outcome = 'passes' }
        @{ Hypervisor = $true; Cpu = 'fail'; Outcome = 'passes' }
        @{ Hypervisor = $false; Cpu = @($false); Outcome = 'fails' }
        @{ Hypervisor = $false; Cpu = @($false, $true); Outcome = 'passes' }
        @{ Hypervisor = $false; Cpu = 'fail'; Outcome = 'passes' }
        @{ Hypervisor = 'fail'; Cpu = @($false); Outcome = 'fails' }
        @{ Hypervisor = 'fail'; Cpu = @($true); Outcome = 'passes' }
        @{ Hypervisor = 'fail'; Cpu = @(); Outcome = 'passes' }
    ) {
        Set-Machine @{ Hypervisor = $Hypervisor; Cpu = $Cpu }
        if ($Outcome -eq 'fails') {
            { Initialize-WslPrerequisites } | Should -Throw -ExpectedMessage $MessageFirmware
        } else {
            Initialize-WslPrerequisites | Should -BeFalse
        }
    }

    It 'stops at a failing query of the first feature without touching the second' {
        Set-Machine @{ Features = @{ $WslFeature = 'fail'; $VmpFeature = 'Disabled' } }
        { Initialize-WslPrerequisites } | Should -Throw
        ($script:Queried -join ',') | Should -BeExactly $WslFeature
        $script:Enabled.Count | Should -Be 0
        Should -Invoke Get-BootConfigurationText -Times 0 -Exactly
    }

    It 'tries a stopped vmcompute once and reads its status again' {
        Set-Machine @{ Service = @('Stopped', 'Running') }
        Initialize-WslPrerequisites | Should -BeFalse
        $script:StatusReads | Should -Be 2
        Should -Invoke Start-ServiceByName -Times 1 -Exactly -ParameterFilter { $Name -eq 'vmcompute' }
    }
}

Describe 'Elevated relaunch' {
    BeforeEach {
        Mock Initialize-WindowsForms { }
        Mock Initialize-WslPrerequisites { $false }
        Mock Request-WindowsRestart { 3010 }
        Mock Get-CurrentUserSid { 'S-1-5-21-100-200-300-1001' }
        # Early failures write their log to the temporary folder.
        $savedTmp = $env:TMPDIR
        $env:TMPDIR = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        [void][IO.Directory]::CreateDirectory($env:TMPDIR)
    }
    AfterEach { $env:TMPDIR = $savedTmp }

    It 'an unelevated wizard relaunches itself and ends with the elevated exit code <Code>' -TestCases @(
        @{ Code = 0 }, @{ Code = 1 }, @{ Code = 3010 }, @{ Code = 42 }
    ) {
        Mock Test-Administrator { $false }
        Mock Start-ElevatedInstance { $Code }

        Main | Should -Be $Code

        $expected = "-NoProfile -ExecutionPolicy Bypass -File `"$WizardScript`" " +
            '-SetupScript "C:\bundle\setup-tolvik.sh" -Payload "C:\bundle\brisklet-payload.tar.gz" -StatusUi "C:\bundle\status-ui.ps1" ' +
            '-StartedBy "S-1-5-21-100-200-300-1001"'
        Should -Invoke Start-ElevatedInstance -Times 1 -Exactly -ParameterFilter { $Arguments -ceq $expected }
        Should -Invoke Initialize-WindowsForms -Times 1 -Exactly
        Should -Invoke Initialize-WslPrerequisites -Times 0 -Exactly
    }

    It 'quotes each path literally, without escaping anything inside' {
        $arguments = Get-ElevatedArguments -ScriptPath 'C:\Users\Zoë O''Neil\AppData\Local\Temp\Tolvik-Installer-1\install.ps1' `
            -SetupScript 'C:\Temp dir\setup-tolvik.sh' -Payload 'C:\a&b\$x`y\payload.tar.gz' -StatusUi 'D:\status ui\'
        $arguments | Should -BeExactly ('-NoProfile -ExecutionPolicy Bypass -File "C:\Users\Zoë O''Neil\AppData\Local\Temp\Tolvik-Installer-1\install.ps1" ' +
            '-SetupScript "C:\Temp dir\setup-tolvik.sh" -Payload "C:\a&b\$x`y\payload.tar.gz" -StatusUi "D:\status ui\"')
    }

    It 'passes the uninstaller''s path on to the elevated copy when it was given' {
        $arguments = Get-ElevatedArguments -ScriptPath 'C:\T\install.ps1' -SetupScript 'C:\T\s.sh' -Payload 'C:\T\p.tar.gz' `
            -StatusUi 'C:\T\status-ui.ps1' -Uninstaller 'C:\T mp\uninstall.ps1' -StartedBy 'S-1-5-21-1'
        $arguments | Should -BeExactly ('-NoProfile -ExecutionPolicy Bypass -File "C:\T\install.ps1" -SetupScript "C:\T\s.sh" ' +
            '-Payload "C:\T\p.tar.gz" -StatusUi "C:\T\status-ui.ps1" -Uninstaller "C:\T mp\uninstall.ps1" -StartedBy "S-1-5-21-1"')
    }

    It 'a refused elevation prompt ends the wizard with its error' {
        Mock Test-Administrator { $false }
        Mock Start-ElevatedInstance { throw 'The operation was canceled by the user.' }
        { Main } | Should -Throw -ExpectedMessage 'The operation was canceled by the user.'
    }

    It 'an elevated wizard does not relaunch and checks the prerequisites' {
        Mock Test-Administrator { $true }
        Mock Start-ElevatedInstance { 0 }
        Mock Initialize-WslPrerequisites { $true }
        Main | Should -Be 3010
        Should -Invoke Start-ElevatedInstance -Times 0 -Exactly
        Should -Invoke Initialize-WslPrerequisites -Times 1 -Exactly
        Should -Invoke Request-WindowsRestart -Times 1 -Exactly
    }

    It 'a prerequisite error ends the elevated wizard with 1 after the failure box, which names a log holding the message' {
        Mock Test-Administrator { $true }
        Mock Initialize-WslPrerequisites { throw $MessageNoHypervisor }
        Mock Show-MessageBox { 'OK' }
        Mock Select-InstallLocation { throw 'the location dialog must not open' }
        # The temporary folder is the user's own, so the log may be written there.
        Mock Get-CurrentUserSid { $InstallerSid }
        $script:FakeUserFolders = @($env:TMPDIR)
        Mock Get-PathAccess { Get-FakeAccess $Path }
        Main | Should -Be 1
        $logs = @(Get-ChildItem -LiteralPath $env:TMPDIR -Filter 'Tolvik-install-*.log')
        $logs.Count | Should -Be 1
        [IO.File]::ReadAllText($logs[0].FullName) | Should -Match ([regex]::Escape($MessageNoHypervisor))
        Should -Invoke Show-MessageBox -Times 1 -Exactly -ParameterFilter {
            $Text -ceq "Falha na instalação:`r`n`r`n$MessageNoHypervisor`r`n`r`nLog: $($logs[0].FullName)" -and
            $Caption -ceq 'Tolvik' -and $Icon -eq 'Error'
        }
    }

    It 'an elevation answered with <Name> <Outcome>' -TestCases @(
        @{ Name = 'another account''s credentials'; StartedBy = 'S-1-5-21-100-200-300-1001'; Current = 'S-1-5-21-100-200-300-500'; Outcome = 'stops before any change' }
        @{ Name = 'the same account'; StartedBy = 'S-1-5-21-100-200-300-500'; Current = 'S-1-5-21-100-200-300-500'; Outcome = 'goes on' }
        @{ Name = 'nothing to compare (started elevated)'; StartedBy = ''; Current = 'S-1-5-21-100-200-300-500'; Outcome = 'goes on' }
    ) {
        Mock Test-Administrator { $true }
        Mock Get-CurrentUserSid { $Current }
        Mock Show-MessageBox { 'OK' }
        Mock Select-InstallLocation { $null }
        $StartedBy = $StartedBy
        $code = Main
        if ($Outcome -eq 'goes on') {
            # On to the location dialog, which the mock closes: the wizard's own code for that.
            $code | Should -Be 1602
            Should -Invoke Initialize-WslPrerequisites -Times 1 -Exactly
            Should -Invoke Show-MessageBox -Times 0 -Exactly
        } else {
            $code | Should -Be 1
            Should -Invoke Initialize-WslPrerequisites -Times 0 -Exactly
            Should -Invoke Select-InstallLocation -Times 0 -Exactly
            Should -Invoke Show-MessageBox -Times 1 -Exactly -ParameterFilter {
                $Text -like "Falha na instalação:*conta de outro usuário*conta de administrador que vá usar o Tolvik*Log: *"
            }
        }
    }
}

Describe 'Restart question' {
    It 'answer <Answer>: ends with 3010, restarting <Restarts> time(s)' -TestCases @(
        @{ Answer = 'Yes'; Restarts = 1 }
        @{ Answer = 'No'; Restarts = 0 }
    ) {
        Mock Show-MessageBox { $Answer }
        Mock Restart-Windows { }
        Request-WindowsRestart | Should -Be 3010
        Should -Invoke Show-MessageBox -Times 1 -Exactly -ParameterFilter {
            $Text -ceq 'Os componentes do WSL2 foram habilitados. O Windows precisa ser reiniciado antes de continuar. Deseja reiniciar agora?' -and
            $Caption -ceq 'Tolvik' -and $Buttons -eq 'YesNo' -and $Icon -eq 'Information'
        }
        Should -Invoke Restart-Windows -Times $Restarts -Exactly
    }
}

Describe 'The script as a program' {
    BeforeAll {
        # The test runner names the PowerShell it runs under; a dotnet tool's process is dotnet.
        $pwsh = if ($env:TOLVIK_PWSH) { $env:TOLVIK_PWSH } else { (Get-Command pwsh -CommandType Application).Path }
    }

    It 'dot-sourcing defines the functions and runs nothing' {
        $command = ". '$WizardScript' -SetupScript a -Payload b -StatusUi c; 'Main=' + [bool](Get-Command Main -CommandType Function)"
        $output = & $pwsh -NoProfile -NonInteractive -Command $command 2>&1
        $LASTEXITCODE | Should -Be 0
        ($output -join "`n") | Should -BeExactly 'Main=True'
    }

    It 'started, an error before the windows ends it with exit code 1 and the message on the error output' {
        # Windows Forms cannot load here: the first step of the main sequence fails.
        $errFile = Join-Path $TestDrive 'stderr.txt'
        $output = & $pwsh -NoProfile -NonInteractive -File $WizardScript -SetupScript a -Payload b -StatusUi c 2>$errFile
        $LASTEXITCODE | Should -Be 1
        $output | Should -BeNullOrEmpty
        Get-Content -Raw -LiteralPath $errFile | Should -Match 'System\.Windows\.Forms'
    }
}

Describe 'Programs from the system folder' {
    BeforeAll { Mock Get-SystemFolder { 'C:\Windows\System32' } }

    It 'elevates Windows PowerShell from the system folder, started in it, with the RunAs verb' {
        $info = Get-ElevationStartInfo -Arguments '-NoProfile -File "C:\t\install.ps1"'
        $info.FileName | Should -BeExactly ([IO.Path]::Combine('C:\Windows\System32', 'WindowsPowerShell\v1.0\powershell.exe'))
        $info.WorkingDirectory | Should -BeExactly 'C:\Windows\System32'
        $info.UseShellExecute | Should -BeTrue
        $info.Verb | Should -BeExactly 'RunAs'
        $info.Arguments | Should -BeExactly '-NoProfile -File "C:\t\install.ps1"'
    }

    It 'starts <Name> by its full path in the system folder, in that folder' -TestCases @(
        @{ Name = 'wsl.exe' }, @{ Name = 'tar.exe' }, @{ Name = 'bcdedit.exe' }
    ) {
        $info = New-ProgramStartInfo -File $Name -Arguments 'x'
        $info.FileName | Should -BeExactly ([IO.Path]::Combine('C:\Windows\System32', $Name))
        $info.WorkingDirectory | Should -BeExactly 'C:\Windows\System32'
        $info.UseShellExecute | Should -BeFalse
    }

    It 'hands files, folders and addresses to Explorer from the Windows folder, never to a handler of its own' -TestCases @(
        @{ Target = 'https://chatgpt.com/plugins' }, @{ Target = 'C:\Users\Ana\Desktop\Tutorial Tolvik ChatGPT.html' }
    ) {
        Mock Get-WindowsFolder { 'C:\Windows' }
        $info = Get-ShellOpenStartInfo -Target $Target
        $info.FileName | Should -BeExactly ([IO.Path]::Combine('C:\Windows', 'explorer.exe'))
        $info.UseShellExecute | Should -BeFalse
        $info.Arguments | Should -BeExactly "`"$Target`""
    }

    It 'resets the module path to PowerShell''s own, the machine''s program folder and the machine''s setting' {
        $sep = [IO.Path]::PathSeparator
        # Paths without a drive: here the separator is the colon.
        $path = Get-SystemModulePath -PowerShellHome '/Windows/System32/WindowsPowerShell/v1.0' -ProgramFiles '/Program Files' `
            -Machine "/Windows/System32/WindowsPowerShell/v1.0/Modules$sep/Vendor/Modules$sep"
        $path -split [regex]::Escape([string]$sep) | Should -Be @(
            '/Windows/System32/WindowsPowerShell/v1.0/Modules',
            '/Program Files/WindowsPowerShell/Modules',
            '/Vendor/Modules')
        $path | Should -Not -Match 'Documents'
    }
}
