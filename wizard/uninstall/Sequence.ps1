# ---------------------------------------------------------------------------
# Main sequence
# ---------------------------------------------------------------------------

function Get-InstallBase {
    # The base that the installed-programs entry names, else the folder of this script
    # when it is an install base.
    $registered = Get-RegisteredInstallBase
    if ($null -ne $registered) { return $registered }
    $own = [System.IO.Path]::GetDirectoryName($UninstallerPath)
    if ([System.IO.File]::Exists([System.IO.Path]::Combine($own, $UninstallerFileName)) -and
        ([System.IO.File]::Exists([System.IO.Path]::Combine($own, $InstallationKeyFileName)) -or
         [System.IO.Directory]::Exists([System.IO.Path]::Combine($own, 'logs')))) {
        return $own
    }
    return $null
}

function Get-TolvikTraces {
    # What of Tolvik is on this machine.
    $base = Get-InstallBase
    $state = Get-DistroState
    return New-Object PSObject -Property @{
        Distro     = ($state -eq 'Present')
        InstallBase = $base
        BaseExists = (-not [string]::IsNullOrEmpty($base) -and [System.IO.Directory]::Exists($base))
        Registered = ($null -ne (Get-RegisteredInstallBase))
        StartsAtLogon = ($null -ne (Get-LogonEntry -Key $LogonRunKey -Name $LogonEntryName))
        Desktop    = @(Get-DesktopArtefacts)
        Settings   = @(Get-WslSettingsRecords)
    }
}

function Get-RemovalList {
    param([Parameter(Mandatory = $true)]$Traces)
    $items = @()
    if ($Traces.Distro) { $items += "A distribuição WSL $Distro e todos os arquivos dela ($SandboxRoot)" }
    if ($Traces.BaseExists -and $null -ne (Get-SavedInstallationKey -InstallBase $Traces.InstallBase)) {
        $items += 'O endereço público (link MCP) desta instalação'
    }
    if ($Traces.StartsAtLogon) { $items += 'O início automático do Tolvik com o Windows' }
    if ($Traces.Desktop.Count -gt 0) { $items += 'Os atalhos e o tutorial do Tolvik na área de trabalho' }
    if ($Traces.Settings.Count -gt 0) { $items += 'A configuração instanceIdleTimeout do .wslconfig (volta ao valor anterior)' }
    if ($Traces.BaseExists) { $items += "A pasta de instalação $($Traces.InstallBase) (imagem do Ubuntu e logs)" }
    if ($Traces.Registered) { $items += 'A entrada do Tolvik em Aplicativos instalados' }
    return $items
}

function Invoke-Uninstall {
    # From the confirmation to the last window; returns the exit code.
    $traces = Get-TolvikTraces
    $items = @(Get-RemovalList -Traces $traces)
    if ($items.Count -eq 0) {
        Write-UninstallLog 'Nada para remover.'
        [void](Show-MessageBox -Text 'Não há nada do Tolvik para remover neste computador.' -Caption 'Tolvik' -Icon 'Information')
        return 0
    }
    foreach ($item in $items) { Write-UninstallLog "A remover: $item" }
    $choice = Show-ConfirmationWindow -Items $items -CanSave $traces.Distro
    if ($null -eq $choice) {
        Write-UninstallLog 'Cancelado pelo usuário; nada foi removido.'
        return 0
    }

    $done = @()
    $notes = @()
    $archive = $null
    $unregistered = $false
    if ($traces.Distro) {
        # The tunnel connector goes first: the service cannot delete a tunnel that still
        # has connections. A command running at this moment ends here as well.
        Write-UninstallLog "Encerrando a distribuição $Distro"
        Stop-Distro
        if ($choice.Save) {
            try {
                $archive = Save-SandboxFiles
            } catch {
                $reason = (Get-InnerException $_).Message
                Write-UninstallLog "Falha ao salvar os arquivos: $reason"
                Show-Error -Message ('Seus arquivos não puderam ser salvos, e por isso nada foi removido.' + "`r`n`r`n" +
                    $reason + "`r`n`r`n" + 'Log: ' + $UninstallState.LogPath)
                return 1
            }
            # Reading the files started the distro and its services again.
            Stop-Distro
        } else {
            Write-UninstallLog 'Os arquivos não foram salvos, por escolha do usuário.'
        }
    }

    try {
        # Before the distro goes: a logon in between must not find an entry that starts
        # a distro which no longer exists.
        if ($traces.StartsAtLogon) {
            Remove-LogonEntry -Key $LogonRunKey -Name $LogonEntryName
            Write-UninstallLog 'Removido o início automático com o Windows.'
            $done += 'Início automático com o Windows removido'
        }
        switch (Invoke-ReservationRelease -InstallBase $traces.InstallBase) {
            'Released' { $done += 'Endereço público liberado' }
            'Failed' { $notes += 'O endereço público não pôde ser liberado agora; o serviço o removerá sozinho após 60 dias sem conexão.' }
        }
        if ($traces.Distro) {
            Write-UninstallLog "Removendo a distribuição $Distro"
            Unregister-Distro
            $unregistered = $true
            $done += "Distribuição WSL $Distro removida"
        } else {
            Write-UninstallLog "A distribuição $Distro não existe mais."
        }
        if ($traces.Desktop.Count -gt 0) {
            Remove-DesktopArtefacts
            $done += 'Atalhos e tutorial removidos da área de trabalho'
        }
        if (Restore-WslIdleTimeout) { $done += '.wslconfig restaurado' }
        if ($traces.BaseExists) {
            if (Remove-InstallBase -Path $traces.InstallBase -Unregistered $unregistered) {
                $done += "Pasta de instalação removida"
            } else {
                $done += 'Arquivos do Tolvik removidos da pasta de instalação'
                $disk = Find-DiskImage -Path $traces.InstallBase
                if (-not $unregistered -and $null -ne $disk) {
                    $notes += "O disco da distribuição ($disk) foi mantido, porque a distribuição não foi removida do WSL."
                } else {
                    $notes += "A pasta $($traces.InstallBase) foi mantida porque contém outros arquivos."
                }
            }
        }
        if ($traces.Registered) {
            Remove-UninstallEntry
            Write-UninstallLog 'Removida a entrada em Aplicativos instalados.'
            $done += 'Entrada removida de Aplicativos instalados'
        }
    } catch {
        $message = (Get-InnerException $_).Message
        Write-UninstallLog "Falha na desinstalação: $message"
        Show-Error -Message ('Falha na desinstalação:' + "`r`n`r`n" + $message + "`r`n`r`n" + 'Log: ' + $UninstallState.LogPath)
        return 1
    }
    Write-UninstallLog 'Desinstalação concluída.'
    Show-DoneWindow -Done $done -Notes $notes -Archive $archive
    return 0
}

function Start-Uninstaller {
    Reset-ModulePath
    Initialize-WindowsForms
    Enable-WslUtf8
    try {
        if (-not (Test-Administrator)) {
            $target = Get-UninstallerToRun
            Assert-TrustedScript -Path $target
            return (Start-ElevatedInstance -Arguments (Get-UninstallerArguments -ScriptPath $target -StartedBy (Get-CurrentUserSid)))
        }
        Assert-SameAccount -StartedBy $StartedBy -Refusal $OtherAccountRefusal
        Assert-InstallingAccount -Account (Get-CurrentUserSid)
        Assert-TrustedScript -Path $UninstallerPath
        [void](Start-UninstallLog)
    } catch {
        Show-Error -Message ('Falha na desinstalação:' + "`r`n`r`n" + (Get-InnerException $_).Message)
        return 1
    }
    try {
        return (Invoke-UninstallSteps)
    } finally {
        if ($null -ne $UninstallState.LogStream) { $UninstallState.LogStream.Dispose(); $UninstallState.LogStream = $null }
    }
}

function Invoke-UninstallSteps {
    try {
        return (Invoke-Uninstall)
    } catch {
        # A failure outside the removal steps (a window that cannot be built): shown all the same.
        $message = (Get-InnerException $_).Message
        Write-UninstallLog "Falha na desinstalação: $message"
        Show-Error -Message ('Falha na desinstalação:' + "`r`n`r`n" + $message + "`r`n`r`n" + 'Log: ' + $UninstallState.LogPath)
        return 1
    }
}

if ($MyInvocation.InvocationName -ne '.') {
    exit (Start-Uninstaller)
}
