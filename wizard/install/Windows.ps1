# ---------------------------------------------------------------------------
# The wizard's windows: the location dialog, the progress window and the completion
# dialog, built with the window toolkit.
# ---------------------------------------------------------------------------

function Get-DefaultInstallBase {
    # `Tolvik` in the machine's common application-data folder, as the system's known
    # folder names it (the environment variable is the user's to change).
    $programData = Get-MachineDataFolder
    if ([string]::IsNullOrEmpty($programData)) { return $ProductName }
    return [System.IO.Path]::Combine($programData, $ProductName)
}

function Get-LocationDialogLayout {
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Folder)
    return @(
        (New-ControlRow -Name 'title' -Kind Label -Text 'Onde deseja instalar o Tolvik?' -Location 32, 158 -Font 'Segoe UI Semibold', 17, 'Regular'),
        (New-ControlRow -Name 'help' -Kind Label -Text 'A distro WSL2 e os arquivos locais serão armazenados nesta pasta.' -Location 35, 198 -ForeColor 'LightGray'),
        (New-ControlRow -Name 'folder' -Kind TextBox -Text $Folder -Location 36, 235 -Size 540, 29),
        (New-ControlRow -Name 'browse' -Kind Button -Text 'Procurar...' -Location 590, 233 -Size 100, 32),
        (New-ControlRow -Name 'next' -Kind Button -Text 'Avançar  ›' -Location 540, 315 -Size 150, 42 -ForeColor 'White' -BackColor $AccentBackground)
    )
}

function Get-ProgressWindowLayout {
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$InstallBase)
    return Get-ProgressLayout -Title 'Instalando seu Tolvik' -Stage 'Preparando instalação...' -Detail ('Local: ' + $InstallBase)
}

function Get-CompletionDialogLayout {
    # Notes (what did not go as planned but did not fail the installation) take the
    # space left of "Concluir", only when there are any.
    param(
        [Parameter(Mandatory = $true)][AllowEmptyString()][string]$McpLink,
        [Parameter(Mandatory = $true)][AllowEmptyString()][string]$Passphrase,
        [AllowEmptyCollection()][string[]]$Notes = @()
    )
    $rows = @(
        (New-ControlRow -Name 'heading' -Kind Label -Text ([string][char]0x2713 + '  Tolvik instalado') -Location 32, 154 `
            -Font 'Segoe UI Semibold', 20, 'Regular' -ForeColor @(68, 218, 144)),
        (New-ControlRow -Name 'linkLabel' -Kind Label -Text 'Link MCP' -Location 36, 205),
        (New-ControlRow -Name 'linkBox' -Kind TextBox -Text $McpLink -Location 36, 230 -Size 585, 30 -Extra @{ ReadOnly = $true }),
        (New-ControlRow -Name 'linkCopy' -Kind Button -Text 'Copiar' -Location 635, 229 -Size 90, 32),
        (New-ControlRow -Name 'keyLabel' -Kind Label -Text 'Chave de autenticação OAuth' -Location 36, 282),
        (New-ControlRow -Name 'keyBox' -Kind TextBox -Text $Passphrase -Location 36, 307 -Size 470, 30 `
            -Extra @{ ReadOnly = $true; UseSystemPasswordChar = $true }),
        (New-ControlRow -Name 'reveal' -Kind Button -Text 'Mostrar' -Location 516, 306 -Size 100, 32),
        (New-ControlRow -Name 'keyCopy' -Kind Button -Text 'Copiar' -Location 635, 306 -Size 90, 32),
        (New-ControlRow -Name 'notice' -Kind Label -Text 'Por segurança, a confirmação no ChatGPT e a digitação da chave são feitas por você.' `
            -Location 36, 360 -Size 680, 40 -ForeColor 'Khaki'),
        (New-ControlRow -Name 'tutorial' -Kind Button -Text 'Abrir tutorial' -Location 36, 420 -Size 190, 44),
        (New-ControlRow -Name 'chat' -Kind Button -Text 'Abrir ChatGPT Plugins' -Location 245, 420 -Size 210, 44 -ForeColor 'White' -BackColor $AccentBackground),
        (New-ControlRow -Name 'close' -Kind Button -Text 'Concluir' -Location 535, 510 -Size 190, 44)
    )
    if (@($Notes).Count -gt 0) {
        $rows += , (New-ControlRow -Name 'notes' -Kind Label -Text (@($Notes) -join "`r`n") -Location 36, 476 -Size 485, 84 -ForeColor @(255, 196, 92))
    }
    return $rows
}

# Location dialog

function Select-BrowsedFolder {
    # "Procurar...": an accepted picker puts its folder, joined with `Tolvik`, in the box.
    param([Parameter(Mandatory = $true)]$FolderBox)
    $chosen = Show-FolderPicker -Description 'Escolha a pasta do Tolvik'
    if (-not [string]::IsNullOrEmpty($chosen)) {
        $FolderBox.Text = [System.IO.Path]::Combine($chosen, $ProductName)
    }
}

function Complete-LocationDialog {
    # "Avançar": a blank box is refused and the dialog stays; otherwise it closes with OK.
    param([Parameter(Mandatory = $true)]$Form, [Parameter(Mandatory = $true)]$FolderBox)
    $text = [string]$FolderBox.Text
    if ($text.Trim().Length -eq 0) {
        Show-Error -Message 'Escolha uma pasta de instalação.'
        return
    }
    $Form.Tag = $text.Trim()
    $Form.DialogResult = [System.Windows.Forms.DialogResult]::OK
    $Form.Close()
}

function New-LocationDialog {
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Folder)
    $form = New-TolvikForm -Title 'Tolvik — Local de instalação' -Width 720 -Height 390
    $controls = Add-TolvikControls -Parent $form -Layout (Get-LocationDialogLayout -Folder $Folder)
    $controls.browse.Tag = $controls.folder
    $controls.browse.Add_Click({ Select-BrowsedFolder -FolderBox $this.Tag })
    $controls.next.Tag = $controls.folder
    $controls.next.Add_Click({ Complete-LocationDialog -Form $this.FindForm() -FolderBox $this.Tag })
    return $form
}

function Select-InstallLocation {
    # The chosen folder, or nothing when the dialog was closed without "Avançar".
    $form = New-LocationDialog -Folder (Get-DefaultInstallBase)
    try {
        $result = $form.ShowDialog()
        if ($result -eq [System.Windows.Forms.DialogResult]::OK -and $null -ne $form.Tag) { return [string]$form.Tag }
        return $null
    } finally {
        $form.Dispose()
    }
}

# Progress window

function New-ProgressWindow {
    # Builds the progress window and keeps its controls where Set-Progress reaches them.
    param([Parameter(Mandatory = $true)][string]$InstallBase)
    $form = New-TolvikForm -Title 'Tolvik — Instalando' -Width 720 -Height 500
    $controls = Add-TolvikControls -Parent $form -Layout (Get-ProgressWindowLayout -InstallBase $InstallBase)
    $WizardState.Progress = @{
        Form = $form; Bar = $controls.progress; Percent = $controls.percent; Stage = $controls.stage
    }
    return $form
}

function Show-ProgressWindow {
    # Modeless: the sequence goes on; the window is serviced only by Set-Progress.
    $form = $WizardState.Progress.Form
    $form.Show()
    $form.Activate()
    [System.Windows.Forms.Application]::DoEvents()
}

function Close-ProgressWindow {
    if ($null -eq $WizardState.Progress) { return }
    $form = $WizardState.Progress.Form
    if (-not $form.IsDisposed) {
        $form.Close()
        $form.Dispose()
    }
}

function Set-Progress {
    # Updates the progress window; once it is gone (closed by the user, or not built)
    # nothing shows and the installation carries on.
    param([int]$Value, [string]$Text)
    Update-ProgressControls -Controls $WizardState.Progress -Value $Value -Text $Text
}

# Completion dialog

function Switch-PassphraseMask {
    # "Mostrar" and "Ocultar": the caption names what a click will do.
    param([Parameter(Mandatory = $true)]$Button, [Parameter(Mandatory = $true)]$KeyBox)
    $KeyBox.UseSystemPasswordChar = -not $KeyBox.UseSystemPasswordChar
    if ($KeyBox.UseSystemPasswordChar) { $Button.Text = 'Mostrar' } else { $Button.Text = 'Ocultar' }
}

function Open-ChatPlugins {
    # The link goes on the clipboard first, ready to paste on the plugins page.
    param([Parameter(Mandatory = $true)][string]$McpLink, [Parameter(Mandatory = $true)][string]$Url)
    Set-ClipboardText -Text $McpLink
    Open-WithDefaultProgram -Target $Url
}

function New-CompletionDialog {
    param(
        [Parameter(Mandatory = $true)][string]$McpLink,
        [Parameter(Mandatory = $true)][string]$Passphrase,
        [Parameter(Mandatory = $true)][string]$GuidePath,
        [Parameter(Mandatory = $true)][string]$ChatUrl,
        [AllowEmptyCollection()][string[]]$Notes = @()
    )
    $form = New-TolvikForm -Title 'Tolvik — Concluído' -Width 760 -Height 600
    $controls = Add-TolvikControls -Parent $form -Layout (Get-CompletionDialogLayout -McpLink $McpLink -Passphrase $Passphrase -Notes $Notes)
    $controls.linkCopy.Tag = $controls.linkBox
    $controls.linkCopy.Add_Click({ Set-ClipboardText -Text $this.Tag.Text })
    $controls.reveal.Tag = $controls.keyBox
    $controls.reveal.Add_Click({ Switch-PassphraseMask -Button $this -KeyBox $this.Tag })
    $controls.keyCopy.Tag = $controls.keyBox
    $controls.keyCopy.Add_Click({ Set-ClipboardText -Text $this.Tag.Text })
    $controls.tutorial.Tag = $GuidePath
    $controls.tutorial.Add_Click({ Open-WithDefaultProgram -Target $this.Tag })
    $controls.chat.Tag = @{ Link = $McpLink; Url = $ChatUrl }
    $controls.chat.Add_Click({ Open-ChatPlugins -McpLink $this.Tag.Link -Url $this.Tag.Url })
    $controls.close.Add_Click({ $this.FindForm().Close() })
    return $form
}

function Show-CompletionDialog {
    param(
        [Parameter(Mandatory = $true)][string]$McpLink,
        [Parameter(Mandatory = $true)][string]$Passphrase,
        [Parameter(Mandatory = $true)][string]$GuidePath,
        [Parameter(Mandatory = $true)][string]$ChatUrl,
        [AllowEmptyCollection()][string[]]$Notes = @()
    )
    $form = New-CompletionDialog -McpLink $McpLink -Passphrase $Passphrase -GuidePath $GuidePath -ChatUrl $ChatUrl -Notes $Notes
    try {
        [void]$form.ShowDialog()
    } finally {
        $form.Dispose()
    }
}
