# ---------------------------------------------------------------------------
# What the installation leaves on Windows: the desktop artefacts, the uninstaller with
# its installed-programs entry, and the start at logon.
# ---------------------------------------------------------------------------

$GuideStyle = 'body{font:16px system-ui;background:#071127;color:#eef;max-width:820px;margin:40px auto;padding:30px}' +
    'section{background:#101c38;padding:24px;border-radius:14px;margin:18px 0}' +
    'code{display:block;background:#050b18;padding:14px;border-radius:8px;word-break:break-all}' +
    '.n{background:#376cff;border-radius:50%;padding:5px 11px}' +
    '.button{display:inline-block;background:#376cff;color:white;padding:12px 18px;border-radius:9px;text-decoration:none}'

function ConvertTo-HtmlText {
    # The five markup characters as entities, U+00A0 to U+00FF as decimal references,
    # everything else unchanged.
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Text)
    $builder = New-Object System.Text.StringBuilder
    foreach ($c in $Text.ToCharArray()) {
        $code = [int]$c
        switch ($code) {
            38 { [void]$builder.Append('&amp;') }
            60 { [void]$builder.Append('&lt;') }
            62 { [void]$builder.Append('&gt;') }
            34 { [void]$builder.Append('&quot;') }
            39 { [void]$builder.Append('&#39;') }
            default {
                if ($code -ge 0xA0 -and $code -le 0xFF) {
                    [void]$builder.Append('&#').Append($code.ToString([System.Globalization.CultureInfo]::InvariantCulture)).Append(';')
                } else {
                    [void]$builder.Append($c)
                }
            }
        }
    }
    return $builder.ToString()
}

function Get-GuideHtml {
    param([Parameter(Mandatory = $true)][string]$McpLink, [Parameter(Mandatory = $true)][string]$ChatUrl)
    return "<!doctype html><html lang='pt-BR'><meta charset='utf-8'><title>Tolvik no ChatGPT</title>" +
        "<style>$GuideStyle</style>" +
        '<h1>Instalar Tolvik no ChatGPT</h1>' +
        "<section><h2><span class='n'>1</span> Abra Plugins</h2>" +
        '<p>Clique no botão abaixo e depois em <b>Criar app</b>.</p>' +
        "<a class='button' href='$ChatUrl'>Abrir Plugins</a></section>" +
        "<section><h2><span class='n'>2</span> Preencha</h2>" +
        '<p>Nome: <b>Tolvik</b><br>Conexão: <b>URL do servidor</b><br>Autenticação: <b>OAuth</b></p>' +
        '<code>' + (ConvertTo-HtmlText -Text $McpLink) + '</code>' +
        '<p>Deixe Client ID e Client Secret vazios.</p></section>' +
        "<section><h2><span class='n'>3</span> Confirme</h2>" +
        '<p>Marque o aviso, clique em <b>Criar</b> e depois em <b>Entrar</b>. ' +
        'Informe a chave exibida pelo instalador somente na página OAuth do Tolvik.</p></section>' +
        '<section><h2>Depois de reiniciar</h2>' +
        '<p>O Tolvik inicia junto com o Windows, sem abrir janelas: ao entrar na sua conta, o link MCP volta a ' +
        'funcionar sozinho em alguns instantes. O atalho <b>Tolvik</b> na área de trabalho mostra se ele está online.</p></section></html>'
}

function Test-AsciiText {
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Text)
    foreach ($c in $Text.ToCharArray()) {
        if ([int]$c -lt 0x20 -or [int]$c -gt 0x7E) { return $false }
    }
    return $true
}

function Get-StatusLauncherCommand {
    # The launcher's command line for the status window copy at Path. Batch files expand
    # %, so it is doubled. A path outside ASCII cannot stand in an ASCII file: then the
    # script is started through an encoded command (base64 of UTF-16LE), which is ASCII
    # and carries the path exactly.
    param([Parameter(Mandatory = $true)][string]$Path)
    $prefix = 'powershell.exe -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden '
    if (Test-AsciiText $Path) {
        return $prefix + '-File "' + $Path.Replace('%', '%%') + '"'
    }
    $command = "& '" + $Path.Replace("'", "''") + "'"
    return $prefix + '-EncodedCommand ' + [Convert]::ToBase64String([System.Text.Encoding]::Unicode.GetBytes($command))
}

function Write-AsciiLines {
    # Every line ended by CR LF.
    param([Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)][string[]]$Lines)
    $builder = New-Object System.Text.StringBuilder
    foreach ($line in $Lines) {
        if (-not (Test-AsciiText $line)) { throw "Texto fora de ASCII em ${Path}: $line" }
        [void]$builder.Append($line).Append("`r`n")
    }
    Write-NewFile -Path $Path -Bytes ([System.Text.Encoding]::ASCII.GetBytes($builder.ToString()))
}

function Write-DesktopArtefacts {
    # The status window copy, the two launchers and the guide; returns the guide's path.
    param(
        [Parameter(Mandatory = $true)][string]$InstallBase,
        [Parameter(Mandatory = $true)][string]$StatusUiPath,
        [Parameter(Mandatory = $true)][string]$McpLink
    )
    $statusCopy = [System.IO.Path]::Combine((Resolve-FullPath $InstallBase), 'Tolvik-Status.ps1')
    Write-NewFile -Path $statusCopy -Bytes ([System.IO.File]::ReadAllBytes((Resolve-FullPath $StatusUiPath)))

    # The user's desktop, wherever its setting points, only if the user could write there too.
    $desktop = Get-DesktopFolder
    Assert-AccountWritable -Path $desktop -Account (Get-CurrentUserSid)
    Write-AsciiLines -Path ([System.IO.Path]::Combine($desktop, 'Tolvik.cmd')) -Lines @(
        '@echo off',
        (Get-StatusLauncherCommand -Path $statusCopy))
    Write-AsciiLines -Path ([System.IO.Path]::Combine($desktop, 'Tolvik Passphrase.cmd')) -Lines @(
        '@echo off',
        "wsl.exe -d $Distro -u root -- /opt/sandbox/bin/tolvik-passphrase",
        'pause')

    $guide = [System.IO.Path]::Combine($desktop, 'Tutorial Tolvik ChatGPT.html')
    Write-NewFile -Path $guide -Bytes ((New-Object System.Text.UTF8Encoding $false).GetBytes((Get-GuideHtml -McpLink $McpLink -ChatUrl $ChatGptUrl)))
    return $guide
}

# ---------------------------------------------------------------------------
# The uninstaller and the installed-programs entry
# ---------------------------------------------------------------------------

function Get-UninstallCommand {
    # Starts Windows PowerShell elevated on the copy in the install base. The outer
    # PowerShell only asks for elevation: its command is encoded, so no quoting of the
    # path can break it, and it runs nothing from the install base itself.
    param([Parameter(Mandatory = $true)][string]$ScriptPath)
    $powershell = Resolve-SystemProgram $WindowsPowerShellProgram
    $arguments = '-NoProfile -ExecutionPolicy Bypass -STA -File "' + $ScriptPath + '"'
    $command = "Start-Process -FilePath '" + $powershell.Replace("'", "''") + "' -WorkingDirectory '" + (Get-SystemFolder).Replace("'", "''") +
        "' -Verb RunAs -ArgumentList '" + $arguments.Replace("'", "''") + "'"
    return '"' + $powershell + '" -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -EncodedCommand ' +
        [Convert]::ToBase64String([System.Text.Encoding]::Unicode.GetBytes($command))
}

function Get-FolderKilobytes {
    # The size of everything in the folder, in KiB rounded up.
    param([Parameter(Mandatory = $true)][string]$Path)
    $bytes = [long]0
    foreach ($file in (New-Object System.IO.DirectoryInfo $Path).GetFiles('*', [System.IO.SearchOption]::AllDirectories)) {
        $bytes += $file.Length
    }
    return [int][Math]::Ceiling($bytes / 1024.0)
}

function Register-Uninstaller {
    # Copies the uninstaller into the install base, where only Administrators and SYSTEM
    # can change it, and names that copy in the installed-programs entry.
    param([Parameter(Mandatory = $true)][string]$InstallBase)
    $source = $Uninstaller
    if ([string]::IsNullOrEmpty($source)) {
        $source = [System.IO.Path]::Combine([System.IO.Path]::GetDirectoryName($WizardPath), $UninstallerFileName)
    }
    $base = Resolve-FullPath $InstallBase
    $copy = [System.IO.Path]::Combine($base, $UninstallerFileName)
    Write-NewFile -Path $copy -Bytes ([System.IO.File]::ReadAllBytes((Resolve-FullPath $source)))
    Set-UninstallEntry -Values ([ordered]@{
            DisplayName     = $ProductName
            DisplayVersion  = $ProductVersion
            Publisher       = $Publisher
            InstallLocation = $base
            UninstallString = (Get-UninstallCommand -ScriptPath $copy)
            NoModify        = 1
            NoRepair        = 1
            EstimatedSize   = (Get-FolderKilobytes -Path $base)
            # The distro lives in this account's profile: only it can remove Tolvik.
            InstalledBy     = (Get-CurrentUserSid)
        })
}

# ---------------------------------------------------------------------------
# Start at logon
# ---------------------------------------------------------------------------

function Get-LogonCommand {
    # The Run value: the windowless WSL, in quotes whatever its path holds, booting the
    # distro with one program that ends at once.
    param([Parameter(Mandatory = $true)][string]$Program)
    return '"' + $Program + '" ' + (Join-CommandLine (Get-RootCommandArguments $LogonBootCommand))
}

function Register-LogonStart {
    # Makes the distro start at this account's logon, so the endpoint is back after a
    # restart without anybody opening a window. A failure does not fail the installation:
    # it is logged and returned as a note for the completion dialog (nothing on success).
    try {
        $program = Find-WindowlessWsl
        if ($null -eq $program) { throw 'o wslg.exe do WSL não foi encontrado' }
        $command = Get-LogonCommand -Program $program
        Set-LogonEntry -Key $LogonRunKey -Name $LogonEntryName -Command $command
        Write-Host "Início com o Windows registrado: $command"
        return $null
    } catch {
        $reason = (Remove-NulCharacter (Get-InnerException $_).Message).Trim()
        Write-Host "Falha ao registrar o início do Tolvik com o Windows: $reason"
        return ('O Tolvik não foi configurado para iniciar com o Windows (' + $reason + '). ' +
            'Depois de reiniciar o computador, abra o atalho Tolvik na área de trabalho para ligá-lo.')
    }
}
