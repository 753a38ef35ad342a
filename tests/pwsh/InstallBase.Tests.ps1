# The install base before the elevated wizard trusts it: what another account may have
# planted there, or on the way to it, and what the wizard does about it. The owners and
# access rules are the fake ones of support/Common.ps1 (kept in Unix mode bits); the
# folders, files and links are real.

BeforeAll {
    . "$PSScriptRoot/support/Common.ps1"
    $Utf8 = [Text.UTF8Encoding]::new($false)

    Mock Get-PathAccess { Get-FakeAccess $Path }
    Mock Get-CurrentUserSid { $InstallerSid }
    Mock New-TrustedFolder {
        $script:Created.Add($Path)
        [void][IO.Directory]::CreateDirectory($Path)
    }

    function New-World {
        # A machine: a parent folder of the administrators, the base in it, a place
        # elsewhere that a link may point to, and the user's own folders.
        $root = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        $w = [pscustomobject]@{
            Root      = $root
            Parent    = Join-Path $root 'ProgramData'
            Base      = Join-Path $root 'ProgramData/Tolvik'
            Elsewhere = Join-Path $root 'elsewhere'
            Desktop   = Join-Path $root 'Desktop'
            Profile   = Join-Path $root 'Profile'
        }
        foreach ($dir in @($w.Parent, $w.Elsewhere, $w.Desktop, $w.Profile)) { [void][IO.Directory]::CreateDirectory($dir) }
        $script:FakeAclRoot = $root
        $script:FakeUserFolders = @($w.Desktop, $w.Profile)
        $script:Created = [Collections.Generic.List[string]]::new()
        $w
    }

    function Add-BaseFile([object]$W, [string]$Name, [string]$Text = 'x') {
        $path = Join-Path $W.Base $Name
        [void][IO.Directory]::CreateDirectory((Split-Path $path))
        [IO.File]::WriteAllText($path, $Text)
        $path
    }

    function Get-AsideFolders([object]$W) { @(Get-ChildItem -LiteralPath $W.Parent -Filter 'Tolvik-anterior-*' -Force | ForEach-Object { $_.FullName }) }
}

Describe 'The install base before the wizard uses it' {
    It '<Name>: <Outcome>' -TestCases @(
        @{ Name = 'absent'; Outcome = 'made'; Typed = $false; Plant = {} }
        @{ Name = 'made by Tolvik earlier'; Outcome = 'kept'; Typed = $false; Plant = {
                param($w)
                [void](Add-BaseFile $w 'uninstall.ps1' 'ours')
                [void](Add-BaseFile $w 'logs/install-20260101-101010.log' 'log')
                [void](Add-BaseFile $w 'distro/ext4.vhdx' 'disk')
            } }
        @{ Name = 'made by Tolvik, the distro folder writable by the installing account'; Outcome = 'kept'; Typed = $false; Plant = {
                param($w)
                [void](Add-BaseFile $w 'distro/ext4.vhdx' 'disk')
                # What WSL keeps in the distro folder is not looked into.
                Set-FakeAccess (Join-Path $w.Base 'distro/ext4.vhdx') OtherOwner
            } }
        @{ Name = 'planted by another owner'; Outcome = 'moved'; Typed = $false; Plant = {
                param($w)
                [void](Add-BaseFile $w 'uninstall.ps1' 'planted')
                Set-FakeAccess $w.Base OtherOwner
            } }
        @{ Name = 'holding an uninstall.ps1 its planter can still write'; Outcome = 'moved'; Typed = $false; Plant = {
                param($w)
                Set-FakeAccess (Add-BaseFile $w 'uninstall.ps1' 'planted') UsersWrite
            } }
        @{ Name = 'holding an uninstall.ps1 of another owner'; Outcome = 'moved'; Typed = $false; Plant = {
                param($w)
                Set-FakeAccess (Add-BaseFile $w 'uninstall.ps1' 'planted') OtherOwner
            } }
        @{ Name = 'holding a log folder deep inside that Users may write'; Outcome = 'moved'; Typed = $false; Plant = {
                param($w)
                [void](Add-BaseFile $w 'logs/old/install.log' 'log')
                Set-FakeAccess (Join-Path $w.Base 'logs/old') UsersWrite
            } }
        @{ Name = 'a link to a folder elsewhere (a junction)'; Outcome = 'moved'; Typed = $false; Plant = {
                param($w)
                [void][IO.Directory]::CreateSymbolicLink($w.Base, $w.Elsewhere)
            } }
        @{ Name = 'holding a link named logs'; Outcome = 'moved'; Typed = $false; Plant = {
                param($w)
                [void][IO.Directory]::CreateDirectory($w.Base)
                [void][IO.Directory]::CreateSymbolicLink((Join-Path $w.Base 'logs'), $w.Elsewhere)
            } }
        @{ Name = 'inside a folder that Users may rename'; Outcome = 'refused'; Typed = $false; Message = 'outras contas podem mover'; Plant = {
                param($w)
                Set-FakeAccess $w.Parent UsersModify
            } }
        @{ Name = 'inside a folder that is a link'; Outcome = 'refused'; Typed = $false; Message = 'é um link'; Plant = {
                param($w)
                [IO.Directory]::Delete($w.Parent)
                [void][IO.Directory]::CreateSymbolicLink($w.Parent, $w.Elsewhere)
            } }
        @{ Name = 'planted by another owner over a distro disk'; Outcome = 'refused'; Typed = $false; Message = 'guarda o disco'; Plant = {
                param($w)
                [void](Add-BaseFile $w 'distro-20250101-101010/ext4.vhdx' 'disk')
                Set-FakeAccess $w.Base OtherOwner
            } }
        @{ Name = 'typed, holding the user''s own files'; Outcome = 'refused'; Typed = $true; Message = 'não são do Tolvik'; Plant = {
                param($w)
                [void](Add-BaseFile $w 'Projetos/relatorio.docx' 'meu trabalho')
                [void](Add-BaseFile $w 'notas.txt' 'minhas notas')
            } }
        @{ Name = 'typed, empty'; Outcome = 'kept'; Typed = $true; Plant = { param($w) [void][IO.Directory]::CreateDirectory($w.Base) } }
        @{ Name = 'typed, holding only what Tolvik makes'; Outcome = 'kept'; Typed = $true; Plant = {
                param($w)
                [void](Add-BaseFile $w 'Tolvik-Status.ps1' 'ours')
                [void](Add-BaseFile $w 'logs/install-20260101-101010.log' 'log')
            } }
    ) {
        $w = New-World
        & $Plant $w
        $before = @(Get-ChildItem -LiteralPath $w.Root -Recurse -Force | ForEach-Object { $_.FullName }) | Sort-Object

        if ($Outcome -eq 'refused') {
            { Initialize-InstallBase -Path $w.Base -Typed:$Typed -Account $InstallerSid } | Should -Throw "*$Message*"
            # Nothing was moved, made or changed.
            @(Get-ChildItem -LiteralPath $w.Root -Recurse -Force | ForEach-Object { $_.FullName }) | Sort-Object | Should -Be $before
            return
        }

        $notes = @(Initialize-InstallBase -Path $w.Base -Typed:$Typed -Account $InstallerSid)
        $aside = @(Get-AsideFolders $w)
        switch ($Outcome) {
            'made' { $notes | Should -BeNullOrEmpty; $aside | Should -BeNullOrEmpty; $Created | Should -Contain $w.Base }
            'kept' {
                $notes | Should -BeNullOrEmpty
                $aside | Should -BeNullOrEmpty
                $Created | Should -Not -Contain $w.Base
            }
            'moved' {
                $aside.Count | Should -Be 1
                $notes.Count | Should -Be 1
                $notes[0] | Should -BeLike "*$($w.Base)*movida para $($aside[0])*"
                # The old folder is kept whole under its new name; the new one is empty.
                @(Get-ChildItem -LiteralPath $w.Base -Force) | Should -BeNullOrEmpty
                $Created | Should -Contain $w.Base
                @(Get-ChildItem -LiteralPath $w.Elsewhere -Force) | Should -BeNullOrEmpty
            }
        }
        # Afterwards nothing under the base is a link, or owned or writable by anyone but
        # the administrators, and nothing on the way to it can be moved by others.
        (Test-ReparsePoint $w.Base) | Should -BeFalse
        @(Get-TreeProblem -Path $w.Base -Account $InstallerSid) | Should -BeNullOrEmpty
        @(Get-ParentProblem -Path $w.Base) | Should -BeNullOrEmpty
    }

    It 'checks the base again after making it, and moves aside one that somebody made first' {
        $w = New-World
        # Another account creates the folder between the wizard's look and its own creation.
        Mock New-TrustedFolder {
            $script:Created.Add($Path)
            [void][IO.Directory]::CreateDirectory($Path)
            if ($script:Created.Count -eq 1) { Set-FakeAccess $Path OtherOwner }
        }
        $notes = @(Initialize-InstallBase -Path $w.Base -Account $InstallerSid)
        @(Get-AsideFolders $w).Count | Should -Be 1
        $notes[0] | Should -BeLike '*movida para*'
        @(Get-TreeProblem -Path $w.Base -Account $InstallerSid) | Should -BeNullOrEmpty
    }

    It 'refuses, saying why, a base that cannot be moved aside' {
        $w = New-World
        [void](Add-BaseFile $w 'uninstall.ps1' 'planted')
        Set-FakeAccess $w.Base OtherOwner
        Mock Move-FolderAside { throw 'Access to the path is denied.' }
        { Initialize-InstallBase -Path $w.Base -Account $InstallerSid } | Should -Throw '*não pôde ser movida*Access to the path is denied.*'
        [IO.File]::ReadAllText((Join-Path $w.Base 'uninstall.ps1')) | Should -BeExactly 'planted'
    }

    It 'trusts the root of a drive owned by TrustedInstaller, whose rules for users only pass on to what it holds' {
        $access = [pscustomobject]@{ Owner = $TrustedInstallerSid; Rules = @(
                [pscustomobject]@{ Sid = 'S-1-5-32-544'; Rights = 0x1F01FF; Allow = $true; InheritOnly = $false },
                [pscustomobject]@{ Sid = 'S-1-5-11'; Rights = 0x1301BF; Allow = $true; InheritOnly = $true },
                [pscustomobject]@{ Sid = 'S-1-5-11'; Rights = 0x4; Allow = $true; InheritOnly = $false }) }
        @(Get-UntrustedAccess -Access $access -Mask $ParentChangeMask -Owners ($TrustedSids + $TrustedInstallerSid)) | Should -BeNullOrEmpty
        $access.Rules[1].InheritOnly = $false
        @(Get-UntrustedAccess -Access $access -Mask $ParentChangeMask -Owners ($TrustedSids + $TrustedInstallerSid)) | Should -Be @('escrita para S-1-5-11')
    }
}

Describe 'Files written in the install base and for the user' {
    BeforeAll {
        Mock Set-UninstallEntry { }
        Mock Get-DesktopFolder { $script:World.Desktop }
    }

    It 'replaces <Name> that is a hard link to a file elsewhere, which stays as it was' -TestCases @(
        @{ Name = 'uninstall.ps1'; Write = { param($w, $source) $Uninstaller = $source; Register-Uninstaller -InstallBase $w.Base } }
        @{ Name = 'Tolvik-Status.ps1'; Write = { param($w, $source) [void](Write-DesktopArtefacts -InstallBase $w.Base -StatusUiPath $source -McpLink 'https://x.example/mcp') } }
    ) {
        $w = New-World
        $script:World = $w
        [void][IO.Directory]::CreateDirectory($w.Base)
        $victim = Join-Path $w.Elsewhere 'victim.txt'
        [IO.File]::WriteAllText($victim, 'somebody else''s file')
        & ln $victim (Join-Path $w.Base $Name)
        $source = Join-Path $w.Root 'new.ps1'
        [IO.File]::WriteAllText($source, 'new content')

        & $Write $w $source

        [IO.File]::ReadAllText($victim) | Should -BeExactly 'somebody else''s file'
        [IO.File]::ReadAllText((Join-Path $w.Base $Name)) | Should -BeExactly 'new content'
        @(Get-ChildItem -LiteralPath $w.Base -Filter '*.tolvik-new' -Force) | Should -BeNullOrEmpty
    }

    It 'writes no desktop file when the desktop setting points to a folder that is not the user''s' {
        $w = New-World
        $script:World = [pscustomobject]@{ Desktop = $w.Parent }
        [void][IO.Directory]::CreateDirectory($w.Base)
        $source = Join-Path $w.Root 'status.ps1'
        [IO.File]::WriteAllText($source, 'status')
        { Write-DesktopArtefacts -InstallBase $w.Base -StatusUiPath $source -McpLink 'https://x.example/mcp' } | Should -Throw '*não pertence à sua conta*'
        @(Get-ChildItem -LiteralPath $w.Parent -Filter '*.cmd') | Should -BeNullOrEmpty
    }

    It 'neither reads nor writes through a .wslconfig that is a link' {
        $w = New-World
        $savedProfile = $env:USERPROFILE
        $env:USERPROFILE = $w.Profile
        try {
            $secret = Join-Path $w.Elsewhere 'secret.txt'
            [IO.File]::WriteAllText($secret, 'only for administrators')
            [void][IO.File]::CreateSymbolicLink((Join-Path $w.Profile '.wslconfig'), $secret)
            { Set-WslIdleTimeout } | Should -Throw '*é um link*'
            [IO.File]::ReadAllText($secret) | Should -BeExactly 'only for administrators'
            @(Get-ChildItem -LiteralPath $w.Profile -Filter '*.bak' -Force) | Should -BeNullOrEmpty
        } finally {
            $env:USERPROFILE = $savedProfile
        }
    }
}

Describe 'The installation key''s rules' {
    It 'are <Expected> when <Name>' -TestCases @(
        @{ Name = 'Administrators own it, nothing inherited, only Administrators and SYSTEM allowed'; Expected = $true; Change = {} }
        @{ Name = 'SYSTEM owns it'; Expected = $true; Change = { param($a) $a.Owner = 'S-1-5-18' } }
        @{ Name = 'the installing account owns it (it could have planted it unelevated)'; Expected = $false; Change = { param($a) $a.Owner = $InstallerSid } }
        @{ Name = 'a standard account owns it'; Expected = $false; Change = { param($a) $a.Owner = $PlanterSid } }
        @{ Name = 'it inherits the folder''s rules'; Expected = $false; Change = { param($a) $a.Protected = $false } }
        @{ Name = 'Users may read it'; Expected = $false; Change = { param($a) $a.Rules += [pscustomobject]@{ Sid = 'S-1-5-32-545'; Rights = 0x1200A9; Allow = $true } } }
    ) {
        $access = [pscustomobject]@{ Owner = 'S-1-5-32-544'; Protected = $true; Rules = @(
                [pscustomobject]@{ Sid = 'S-1-5-32-544'; Rights = 0x1F01FF; Allow = $true },
                [pscustomobject]@{ Sid = 'S-1-5-18'; Rights = 0x1F01FF; Allow = $true }) }
        & $Change $access
        Test-RestrictedAccess -Access $access -Sids $EndpointFileSids | Should -Be $Expected
    }
}
