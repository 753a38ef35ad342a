# The desktop artefacts: the status window copy, the two launchers and the guide,
# compared byte for byte.

BeforeAll {
    . "$PSScriptRoot/support/Common.ps1"
    $Utf8 = [Text.UTF8Encoding]::new($false)

    function New-Place([string]$BaseName = 'Tolvik Base') {
        $root = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        $p = [pscustomobject]@{
            Base     = Join-Path $root $BaseName
            Desktop  = Join-Path $root 'Desktop'
            StatusUi = Join-Path $root 'bundle/status-ui.ps1'
        }
        foreach ($dir in @($p.Base, $p.Desktop, (Split-Path $p.StatusUi))) { [void][IO.Directory]::CreateDirectory($dir) }
        # A byte-order mark, CR LF and a non-ASCII sign: the copy must keep all of them.
        [IO.File]::WriteAllBytes($p.StatusUi, [byte[]](0xEF, 0xBB, 0xBF) + $Utf8.GetBytes("# janela`r`n`$s = '$([char]0x25CF)'`r`n"))
        $script:DesktopFolder = $p.Desktop
        $p
    }

    function Get-Text([string]$Path) { [IO.File]::ReadAllText($Path, $Utf8) }

    $Style = 'body{font:16px system-ui;background:#071127;color:#eef;max-width:820px;margin:40px auto;padding:30px}' +
        'section{background:#101c38;padding:24px;border-radius:14px;margin:18px 0}' +
        'code{display:block;background:#050b18;padding:14px;border-radius:8px;word-break:break-all}' +
        '.n{background:#376cff;border-radius:50%;padding:5px 11px}' +
        '.button{display:inline-block;background:#376cff;color:white;padding:12px 18px;border-radius:9px;text-decoration:none}'

    function Get-ExpectedGuide([string]$EncodedLink) {
        "<!doctype html><html lang='pt-BR'><meta charset='utf-8'><title>Tolvik no ChatGPT</title><style>$Style</style>" +
        "<h1>Instalar Tolvik no ChatGPT</h1>" +
        "<section><h2><span class='n'>1</span> Abra Plugins</h2><p>Clique no botão abaixo e depois em <b>Criar app</b>.</p>" +
        "<a class='button' href='https://chatgpt.com/plugins'>Abrir Plugins</a></section>" +
        "<section><h2><span class='n'>2</span> Preencha</h2><p>Nome: <b>Tolvik</b><br>Conexão: <b>URL do servidor</b><br>Autenticação: <b>OAuth</b></p>" +
        "<code>$EncodedLink</code><p>Deixe Client ID e Client Secret vazios.</p></section>" +
        "<section><h2><span class='n'>3</span> Confirme</h2><p>Marque o aviso, clique em <b>Criar</b> e depois em <b>Entrar</b>. " +
        "Informe a chave exibida pelo instalador somente na página OAuth do Tolvik.</p></section>" +
        "<section><h2>Depois de reiniciar</h2><p>O Tolvik inicia junto com o Windows, sem abrir janelas: ao entrar na sua conta, " +
        "o link MCP volta a funcionar sozinho em alguns instantes. O atalho <b>Tolvik</b> na área de trabalho mostra se ele está online.</p></section></html>"
    }

    Mock Get-DesktopFolder { $script:DesktopFolder }
    # The user's folders here are the installing account's own.
    $script:FakeUserFolders = @("$TestDrive")
    Mock Get-PathAccess { Get-FakeAccess $Path }
    Mock Get-CurrentUserSid { $InstallerSid }
}

Describe 'Write-DesktopArtefacts' {
    It 'writes the four files exactly and returns the guide path' {
        $p = New-Place
        $guide = Write-DesktopArtefacts -InstallBase $p.Base -StatusUiPath $p.StatusUi -McpLink 'https://a.example.net/mcp'
        $guide | Should -BeExactly (Join-Path $p.Desktop 'Tutorial Tolvik ChatGPT.html')

        $copy = Join-Path $p.Base 'Tolvik-Status.ps1'
        Get-FileBytesHex $copy | Should -BeExactly (Get-FileBytesHex $p.StatusUi)
        Get-Text (Join-Path $p.Desktop 'Tolvik.cmd') | Should -BeExactly (
            "@echo off`r`npowershell.exe -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File `"$copy`"`r`n")
        Get-Text (Join-Path $p.Desktop 'Tolvik Passphrase.cmd') | Should -BeExactly (
            "@echo off`r`nwsl.exe -d Tolvik -u root -- /opt/sandbox/bin/tolvik-passphrase`r`npause`r`n")
        $bytes = [IO.File]::ReadAllBytes($guide)
        $bytes[0] | Should -Not -Be 0xEF
        $Utf8.GetString($bytes) | Should -BeExactly (Get-ExpectedGuide 'https://a.example.net/mcp')
        @($bytes | Where-Object { $_ -eq 10 -or $_ -eq 13 }).Count | Should -Be 0
    }

    It 'encodes the link in the guide: <Name>' -TestCases @(
        @{ Name = 'the five markup characters'
           Link = "https://h.example.net/p?a=1&b=<2>&c=`"x`"&d='y'"
           Encoded = 'https://h.example.net/p?a=1&amp;b=&lt;2&gt;&amp;c=&quot;x&quot;&amp;d=&#39;y&#39;' }
        @{ Name = 'U+00A0 to U+00FF as decimal references, their neighbours unchanged'
           Link = "https://h.example.net/$([char]0x9F)$([char]0xA0)$([char]0xE9)$([char]0xFF)$([char]0x100)$([char]0x2713)"
           Encoded = "https://h.example.net/$([char]0x9F)&#160;&#233;&#255;$([char]0x100)$([char]0x2713)" }
        @{ Name = 'a character outside the basic plane unchanged'
           Link = "https://h.example.net/$([char]::ConvertFromUtf32(0x1F680))"
           Encoded = "https://h.example.net/$([char]::ConvertFromUtf32(0x1F680))" }
    ) {
        $p = New-Place
        $guide = Write-DesktopArtefacts -InstallBase $p.Base -StatusUiPath $p.StatusUi -McpLink $Link
        Get-Text $guide | Should -BeExactly (Get-ExpectedGuide $Encoded)
    }

    It 'replaces what an earlier run left, appending nothing' {
        $p = New-Place
        foreach ($name in @('Tolvik.cmd', 'Tolvik Passphrase.cmd', 'Tutorial Tolvik ChatGPT.html')) {
            [IO.File]::WriteAllText((Join-Path $p.Desktop $name), ('old line' + "`r`n") * 200)
        }
        [IO.File]::WriteAllText((Join-Path $p.Base 'Tolvik-Status.ps1'), 'x' * 5000)
        [void](Write-DesktopArtefacts -InstallBase $p.Base -StatusUiPath $p.StatusUi -McpLink 'https://one.example.net/')
        $guide = Write-DesktopArtefacts -InstallBase $p.Base -StatusUiPath $p.StatusUi -McpLink 'https://two.example.net/'
        Get-Text $guide | Should -BeExactly (Get-ExpectedGuide 'https://two.example.net/')
        Get-Text (Join-Path $p.Desktop 'Tolvik Passphrase.cmd') | Should -BeExactly (
            "@echo off`r`nwsl.exe -d Tolvik -u root -- /opt/sandbox/bin/tolvik-passphrase`r`npause`r`n")
        (Get-Text (Join-Path $p.Desktop 'Tolvik.cmd')) | Should -Not -Match 'old line'
        Get-FileBytesHex (Join-Path $p.Base 'Tolvik-Status.ps1') | Should -BeExactly (Get-FileBytesHex $p.StatusUi)
    }

    It 'doubles % in the status launcher, which cmd would expand otherwise' {
        $p = New-Place 'Tolvik 100% local'
        [void](Write-DesktopArtefacts -InstallBase $p.Base -StatusUiPath $p.StatusUi -McpLink 'https://a.example.net/')
        $copy = (Join-Path $p.Base 'Tolvik-Status.ps1').Replace('%', '%%')
        ((Get-Text (Join-Path $p.Desktop 'Tolvik.cmd')) -split "`r`n")[1] | Should -BeExactly (
            "powershell.exe -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File `"$copy`"")
    }

    It 'starts a copy whose path leaves ASCII through an encoded command that names it exactly' {
        $p = New-Place "Instalação d'Ana"
        [void](Write-DesktopArtefacts -InstallBase $p.Base -StatusUiPath $p.StatusUi -McpLink 'https://a.example.net/')
        $bytes = [IO.File]::ReadAllBytes((Join-Path $p.Desktop 'Tolvik.cmd'))
        @($bytes | Where-Object { $_ -gt 0x7E }).Count | Should -Be 0
        $lines = [Text.Encoding]::ASCII.GetString($bytes) -split "`r`n"
        $lines[1] -match '^powershell\.exe -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -EncodedCommand ([A-Za-z0-9+/=]+)$' | Should -BeTrue
        $lines[2] | Should -BeExactly ''
        $command = [Text.Encoding]::Unicode.GetString([Convert]::FromBase64String($Matches[1]))
        $copy = Join-Path $p.Base 'Tolvik-Status.ps1'
        $command | Should -BeExactly ("& '" + $copy.Replace("'", "''") + "'")
        # The command, run as PowerShell would, reaches the copy.
        $ran = & ([scriptblock]::Create($command.Replace('& ', 'Get-Item -LiteralPath ')))
        $ran.FullName | Should -BeExactly $copy
    }

    It 'fails when the desktop cannot be written, keeping the status copy made before' {
        $p = New-Place
        $script:DesktopFolder = Join-Path $p.Desktop 'missing'
        { Write-DesktopArtefacts -InstallBase $p.Base -StatusUiPath $p.StatusUi -McpLink 'https://a.example.net/' } | Should -Throw
        Test-Path -LiteralPath (Join-Path $p.Base 'Tolvik-Status.ps1') | Should -BeTrue
    }

    It 'fails when the status window file is missing, before writing anything' {
        $p = New-Place
        Remove-Item -LiteralPath $p.StatusUi
        { Write-DesktopArtefacts -InstallBase $p.Base -StatusUiPath $p.StatusUi -McpLink 'https://a.example.net/' } | Should -Throw
        @(Get-ChildItem -LiteralPath $p.Desktop) | Should -BeNullOrEmpty
    }
}
