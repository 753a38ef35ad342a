# ---------------------------------------------------------------------------
# Main sequence
# ---------------------------------------------------------------------------

function Get-WaitPercent {
    # After failed try N (0 to 44): 90 plus N/5 rounded, at most 99.
    param([Parameter(Mandatory = $true)][int]$Try)
    return [int][Math]::Min(99, 90 + [Math]::Round($Try / 5.0, [MidpointRounding]::AwayFromZero))
}

function Wait-McpLink {
    # Asks the status command until it prints url=https://...; returns the link.
    $stage = 'Aguardando o endpoint MCP ficar online...'
    for ($try = 0; $try -lt $StatusTries; $try++) {
        Wait-Seconds -Seconds $StatusWaitSeconds
        foreach ($line in @(Get-TolvikStatus)) {
            $text = [string]$line
            if ($text -like 'url=https://*') { return $text.Substring(4).Trim() }
        }
        Set-Progress -Value (Get-WaitPercent -Try $try) -Text $stage
    }
    throw 'O túnel não forneceu uma URL. Consulte o log de instalação.'
}

function Read-Passphrase {
    # The first line that is not empty, trimmed.
    foreach ($line in @(Get-TolvikPassphraseOutput)) {
        $text = [string]$line
        if ($text.Length -gt 0) {
            $passphrase = $text.Trim()
            # A line of blanks would leave the user without a key: that is a failure too.
            if ($passphrase.Length -eq 0) { break }
            return $passphrase
        }
    }
    throw 'O comando da chave de autenticação não retornou a chave.'
}

function Invoke-Installation {
    # Steps from the reservation to the completion dialog; any error ends the installation.
    param([Parameter(Mandatory = $true)][string]$InstallBase, [Parameter(Mandatory = $true)][string]$EndpointFile,
        [AllowEmptyCollection()][string[]]$Notes = @())

    # Listed among the installed programs from the start, so a failed installation can
    # be removed as well; the size is brought up to date at the end.
    Register-Uninstaller -InstallBase $InstallBase

    Set-Progress -Value 2 -Text 'Reservando o endpoint fixo do Tolvik...'
    $reservation = Get-EndpointReservation -InstallationKey (Get-InstallationKey -InstallBase $InstallBase)
    Write-EndpointFile -Path $EndpointFile -Json $reservation

    Set-Progress -Value 5 -Text 'Verificando WSL2...'
    if (-not (Test-WslUsable)) {
        Install-WslPlatform
        throw 'O WSL foi habilitado. Reinicie o Windows e execute o instalador novamente.'
    }

    if (Test-DistroRegistered) {
        Set-Progress -Value 65 -Text 'Atualizando a instalação existente sem apagar arquivos...'
    } else {
        Install-DistroImage -InstallBase $InstallBase
    }

    Set-Progress -Value 72 -Text 'Instalando o servidor MCP e o túnel Cloudflare...'
    New-StagingFolder
    Copy-ToWsl -Source $SetupScript -Destination "$StagingDir/setup-tolvik.sh"
    Copy-ToWsl -Source $Payload -Destination "$StagingDir/payload.tar.gz"
    Copy-ToWsl -Source $EndpointFile -Destination "$StagingDir/endpoint.json"

    Invoke-Provisioning
    Remove-StagingFolder
    [System.IO.File]::Delete($EndpointFile)

    Set-Progress -Value 85 -Text 'Configurando inicialização automática...'
    Set-WslIdleTimeout
    $notes = @($Notes) + @(Register-LogonStart | Where-Object { $null -ne $_ })
    $restarted = Stop-DistroForSettings
    Wait-Seconds -Seconds 2
    Start-TolvikServices
    if (-not $restarted) { Start-DistroKeeper }

    Set-Progress -Value 90 -Text 'Aguardando o endpoint MCP ficar online...'
    $link = Wait-McpLink
    $passphrase = Read-Passphrase
    $guide = Write-DesktopArtefacts -InstallBase $InstallBase -StatusUiPath $StatusUi -McpLink $link
    Register-Uninstaller -InstallBase $InstallBase

    Set-Progress -Value 100 -Text 'Instalação concluída com sucesso!'
    Wait-Seconds -Seconds 1
    Close-ProgressWindow
    Show-CompletionDialog -McpLink $link -Passphrase $passphrase -GuidePath $guide -ChatUrl $ChatGptUrl -Notes $notes
}

function Get-FailureText {
    # The failure box: heading, message and log line, one empty line between them.
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Message, [Parameter(Mandatory = $true)][string]$LogPath)
    $crlf = "`r`n"
    return 'Falha na instalação:' + $crlf + $crlf + (Remove-NulCharacter $Message).Trim() + $crlf + $crlf + 'Log: ' + $LogPath
}

function Show-Failure {
    # The console line (in the log while it is open) and the failure box.
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Message, [Parameter(Mandatory = $true)][string]$LogPath)
    Write-Host "Falha na instalação: $(Remove-NulCharacter $Message)"
    Close-ProgressWindow
    Show-Error -Message (Get-FailureText -Message $Message -LogPath $LogPath)
}

function Main {
    # Returns the wizard's exit code. Without Windows Forms nothing can be shown: started
    # with -File, Windows PowerShell prints that error and exits with 1. The unelevated
    # instance shares the installer's console, where its errors stay readable.
    Reset-ModulePath
    Initialize-WindowsForms
    Enable-WslUtf8

    if (-not (Test-Administrator)) {
        $arguments = Get-ElevatedArguments -ScriptPath $WizardPath -SetupScript $SetupScript -Payload $Payload -StatusUi $StatusUi `
            -Uninstaller $Uninstaller -StartedBy (Get-CurrentUserSid)
        return (Start-ElevatedInstance -Arguments $arguments)
    }

    # The elevated console closes with the process: every failure from here on is shown.
    $trustedBase = $null
    try {
        Assert-SameAccount -StartedBy $StartedBy -Refusal $OtherAccountRefusal

        if (Initialize-WslPrerequisites) {
            return (Request-WindowsRestart)
        }

        $chosen = Select-InstallLocation
        if ([string]::IsNullOrEmpty($chosen)) {
            Write-Host 'Instalação cancelada pelo usuário.'
            return $CancelledExitCode
        }
        $installBase = Resolve-FullPath $chosen
        $typed = -not [string]::Equals($installBase.TrimEnd('\', '/'), (Resolve-FullPath (Get-DefaultInstallBase)).TrimEnd('\', '/'),
            [System.StringComparison]::OrdinalIgnoreCase)
        $account = Get-CurrentUserSid
        $baseNotes = @(Initialize-InstallBase -Path $installBase -Typed:$typed -Account $account)
        $trustedBase = $installBase
        # The distro's disk and the logs are for this account and the administrators only.
        foreach ($folder in [System.IO.Directory]::GetDirectories($installBase)) {
            if (Test-DistroFolderName ([System.IO.Path]::GetFileName($folder))) {
                Set-PrivateFolderAccess -Path $folder -Account $account -Rights Modify
            }
        }

        [void](New-ProgressWindow -InstallBase $chosen)
        Show-ProgressWindow

        $endpointFile = [System.IO.Path]::Combine($installBase, 'endpoint.json')
        $logs = [System.IO.Path]::Combine($installBase, 'logs')
        Set-PrivateFolderAccess -Path $logs -Account $account -Rights ReadAndExecute
        $logPath = [System.IO.Path]::Combine($logs, 'install-' + (Get-TimeStamp) + '.log')
        Start-InstallLog -Path $logPath
    } catch {
        return (Show-EarlyFailure -ErrorRecord $_ -InstallBase $trustedBase)
    }
    foreach ($note in $baseNotes) { Write-Host $note }

    $exitCode = 0
    try {
        Invoke-Installation -InstallBase $installBase -EndpointFile $endpointFile -Notes $baseNotes
    } catch {
        Show-Failure -Message (Get-InnerException $_).Message -LogPath $logPath
        $exitCode = 1
    } finally {
        Remove-Quietly $endpointFile
        try { Stop-InstallLog } catch { Write-Verbose 'the installation log was not open' }
    }
    return $exitCode
}

if ($MyInvocation.InvocationName -ne '.') {
    exit (Main)
}
