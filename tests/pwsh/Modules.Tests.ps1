# The check that keeps the Windows-side modules whole (wizard/check-modules.ps1): it
# passes the source tree as it is, and fails on a planted copy of a function, a
# planted call of a function that the script is not composed with, and a list naming
# a module that is not there.

BeforeAll {
    $RepoRoot = (Resolve-Path (Join-Path $PSScriptRoot '../..')).Path
    $Check = Join-Path $RepoRoot 'wizard/check-modules.ps1'
    # The pwsh that runs the suites (a dotnet tool here, so not the process path).
    $Pwsh = if ($env:TOLVIK_PWSH) { $env:TOLVIK_PWSH } else { 'pwsh' }

    function New-Tree {
        # A copy of the modules and their lists, to plant faults in.
        $root = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        foreach ($folder in 'wizard', 'status') { Copy-Item -Recurse -LiteralPath (Join-Path $RepoRoot $folder) -Destination (Join-Path $root $folder) }
        $root
    }

    function Invoke-Check([string]$Root) {
        $output = & $Pwsh -NoProfile -NonInteractive -File $Check -Root $Root 2>&1
        [pscustomobject]@{ Code = $LASTEXITCODE; Output = @($output | ForEach-Object { [string]$_ }) }
    }

    function Add-Text([string]$Path, [string]$Text) {
        [IO.File]::AppendAllText($Path, "`n$Text`n", [Text.UTF8Encoding]::new($false))
    }
}

Describe 'The composed scripts' {
    It '<Script> is one UTF-8 file with a byte-order mark, its parameters first, every module of its list in order, nothing loaded at run time' -TestCases @(
        @{ Script = 'install.ps1'; List = 'wizard/install.modules'; Params = @('SetupScript', 'Payload', 'StatusUi', 'Uninstaller', 'StartedBy') }
        @{ Script = 'uninstall.ps1'; List = 'wizard/uninstall.modules'; Params = @('StartedBy') }
        @{ Script = 'status-ui.ps1'; List = 'status/status-ui.modules'; Params = @() }
    ) {
        $dir = if ($env:TOLVIK_WINDOWS_SCRIPTS) { $env:TOLVIK_WINDOWS_SCRIPTS } else { Join-Path $RepoRoot 'build/windows' }
        $path = Join-Path $dir $Script
        $bytes = [IO.File]::ReadAllBytes($path)
        $bytes[0..2] | Should -Be @(0xEF, 0xBB, 0xBF)
        $text = [Text.UTF8Encoding]::new($false, $true).GetString($bytes, 3, $bytes.Length - 3)
        $text.IndexOf([char]0xFEFF) | Should -Be -1
        $tokens = $null; $errors = $null
        $ast = [System.Management.Automation.Language.Parser]::ParseInput($text, [ref]$tokens, [ref]$errors)
        $errors | Should -BeNullOrEmpty
        if ($Params.Count -gt 0) {
            @($ast.ParamBlock.Parameters | ForEach-Object { $_.Name.VariablePath.UserPath }) | Should -Be $Params
        } else {
            $ast.ParamBlock | Should -BeNullOrEmpty
        }
        # Each module's text, in the list's order; the icon's marker holds the drawn icon in base64.
        $icon = [Convert]::ToBase64String([IO.File]::ReadAllBytes((Join-Path $dir 'Tolvik.ico')))
        $at = 0
        foreach ($entry in @(Get-Content (Join-Path $RepoRoot $List) | Where-Object { $_ -and -not $_.StartsWith('#') })) {
            $module = [IO.File]::ReadAllText((Join-Path $RepoRoot $entry)).TrimStart([char]0xFEFF).Replace('@TOLVIK_ICON_BASE64@', $icon)
            $found = $text.IndexOf($module, $at, [StringComparison]::Ordinal)
            $found | Should -BeGreaterOrEqual $at -Because "$entry follows the modules before it"
            $at = $found + $module.Length
        }
        @($ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.CommandAst] -and
                    $n.InvocationOperator -eq [System.Management.Automation.Language.TokenKind]::Dot }, $true)) | Should -BeNullOrEmpty
    }
}

Describe 'check-modules.ps1' {
    It 'passes the modules as they are' {
        $run = Invoke-Check $RepoRoot
        $run.Output -join "`n" | Should -Match 'each function defined once, every call found'
        $run.Code | Should -Be 0
    }

    It 'fails on <Name>' -TestCases @(
        @{ Name = 'a function defined in a second module'
           Module = 'wizard/uninstall/Windows.ps1'; Text = "function Invoke-Captured {`n    param([string]`$File)`n}"
           Finding = 'function Invoke-Captured is defined more than once: wizard/common/Programs.ps1, wizard/uninstall/Windows.ps1' }
        @{ Name = 'a function defined twice in one module'
           Module = 'status/StatusWindow.ps1'; Text = "function Copy-Endpoint {`n}"
           Finding = 'function Copy-Endpoint is defined more than once: status/StatusWindow.ps1, status/StatusWindow.ps1' }
        @{ Name = 'a call of a function the script is not composed with'
           Module = 'status/StatusWindow.ps1'; Text = "function Show-Starting {`n    Set-Progress -Value 1 -Text 'x'`n}"
           Finding = 'status-ui.ps1: status/StatusWindow.ps1 calls Set-Progress, which is defined in wizard/install/Windows.ps1 and not composed into it' }
        @{ Name = 'a module that dot-sources a file beside it'
           Module = 'status/StatusWindow.ps1'; Text = ". (Join-Path `$PSScriptRoot 'Toolkit.ps1')"
           Finding = "status/StatusWindow.ps1:LINE: loads another file at run time: . (Join-Path `$PSScriptRoot 'Toolkit.ps1')" }
        @{ Name = 'a call inside a click handler'
           Module = 'wizard/uninstall/Windows.ps1'; Text = "function Add-Handler {`n    param(`$Button)`n    `$Button.Add_Click({ Switch-PassphraseMask -Button `$this -KeyBox `$this.Tag })`n}"
           Finding = 'uninstall.ps1: wizard/uninstall/Windows.ps1 calls Switch-PassphraseMask, which is defined in wizard/install/Windows.ps1 and not composed into it' }
    ) {
        $root = New-Tree
        Add-Text (Join-Path $root $Module) $Text
        $run = Invoke-Check $root
        $run.Code | Should -Be 1
        $line = @(Get-Content -LiteralPath (Join-Path $root $Module)).Count
        $run.Output | Should -Contain $Finding.Replace(':LINE:', ":${line}:")
    }

    It 'fails on a list naming a module that is not there, and on a module over 800 lines' {
        $root = New-Tree
        Add-Text (Join-Path $root 'status/status-ui.modules') 'status/Missing.ps1'
        Add-Text (Join-Path $root 'wizard/install/Image.ps1') ((1..800 | ForEach-Object { '# filler' }) -join "`n")
        $run = Invoke-Check $root
        $run.Code | Should -Be 1
        $run.Output | Should -Contain 'status-ui.modules: names status/Missing.ps1, which is not there'
        @($run.Output | Where-Object { $_ -like 'wizard/install/Image.ps1: * lines, more than 800: split it by concern' }).Count | Should -Be 1
    }
}
