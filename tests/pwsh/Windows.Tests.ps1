# The wizard's windows, built by the wizard's own functions on the Windows Forms
# stand-in: every control's text, place, size, font and colours as the user sees them,
# the progress updates, the location dialog's buttons and the completion dialog's.

BeforeDiscovery {
    $Em = [char]0x2014
    # Name, kind, text, position, size ('auto' fits the text), font, text colour, background.
    # Colours are '' when the control keeps what it inherits.
    $HeaderRows = @(
        @{ Kind = 'Label'; Text = 'T'; At = '28,23'; Size = '76x76'; Font = 'Segoe UI Black 34 Bold'; Fore = '255,255,255'; Back = '71,74,238' }
        @{ Kind = 'Label'; Text = 'TOLVIK'; At = '120,22'; Size = 'auto'; Font = 'Segoe UI Black 31 Bold'; Fore = '255,255,255'; Back = '5,16,40' }
        @{ Kind = 'Label'; Text = 'SEU AGENTE AUTÔNOMO INTELIGENTE'; At = '124,77'; Size = 'auto'; Font = 'Segoe UI Semibold 9 Regular'; Fore = '73,169,255'; Back = '5,16,40' }
        @{ Kind = 'Label'; Text = 'AUTOMATIZE.  DELEGUE.  EVOLUA.'; At = '365,54'; Size = 'auto'; Font = 'Segoe UI Semibold 12 Regular'; Fore = '176,200,255'; Back = '5,16,40' }
    )
    $Windows = @(
        @{ Window = 'location dialog'; Header = $HeaderRows; Title = "Tolvik $Em Local de instalação"; Client = '720x390'; Rows = @(
            @{ Kind = 'Label'; Text = 'Onde deseja instalar o Tolvik?'; At = '32,158'; Size = 'auto'; Font = 'Segoe UI Semibold 17 Regular'; Fore = ''; Back = '' }
            @{ Kind = 'Label'; Text = 'A distro WSL2 e os arquivos locais serão armazenados nesta pasta.'; At = '35,198'; Size = 'auto'; Font = ''; Fore = '211,211,211'; Back = '' }
            @{ Kind = 'TextBox'; Text = '/ProgramData/Tolvik'; At = '36,235'; Size = '540x29'; Font = ''; Fore = ''; Back = '' }
            @{ Kind = 'Button'; Text = 'Procurar...'; At = '590,233'; Size = '100x32'; Font = ''; Fore = ''; Back = '' }
            @{ Kind = 'Button'; Text = "Avançar  $([char]0x203A)"; At = '540,315'; Size = '150x42'; Font = ''; Fore = '255,255,255'; Back = '42,105,245' }
        ) }
        @{ Window = 'progress window'; Header = $HeaderRows; Title = "Tolvik $Em Instalando"; Client = '720x500'; Rows = @(
            @{ Kind = 'Label'; Text = 'Instalando seu Tolvik'; At = '32,158'; Size = 'auto'; Font = 'Segoe UI Semibold 18 Regular'; Fore = ''; Back = '' }
            @{ Kind = 'Label'; Text = 'Preparando instalação...'; At = '36,207'; Size = '650x28'; Font = ''; Fore = ''; Back = '' }
            @{ Kind = 'ProgressBar'; Text = ''; At = '36,248'; Size = '590x28'; Font = ''; Fore = ''; Back = '' }
            @{ Kind = 'Label'; Text = '0%'; At = '640,249'; Size = 'auto'; Font = 'Segoe UI Semibold 12 Regular'; Fore = ''; Back = '' }
            @{ Kind = 'Label'; Text = 'Local: D:\Meus Dados\Tolvik'; At = '36,296'; Size = '650x50'; Font = ''; Fore = '128,128,128'; Back = '' }
        ) }
        @{ Window = 'completion dialog'; Header = $HeaderRows; Title = "Tolvik $Em Concluído"; Client = '760x600'; Rows = @(
            @{ Kind = 'Label'; Text = "$([char]0x2713)  Tolvik instalado"; At = '32,154'; Size = 'auto'; Font = 'Segoe UI Semibold 20 Regular'; Fore = '68,218,144'; Back = '' }
            @{ Kind = 'Label'; Text = 'Link MCP'; At = '36,205'; Size = 'auto'; Font = ''; Fore = ''; Back = '' }
            @{ Kind = 'TextBox'; Text = 'https://a.example.net/mcp?x=1&y=2'; At = '36,230'; Size = '585x30'; Font = ''; Fore = ''; Back = '' }
            @{ Kind = 'Button'; Text = 'Copiar'; At = '635,229'; Size = '90x32'; Font = ''; Fore = ''; Back = '' }
            @{ Kind = 'Label'; Text = 'Chave de autenticação OAuth'; At = '36,282'; Size = 'auto'; Font = ''; Fore = ''; Back = '' }
            @{ Kind = 'TextBox'; Text = 'f00dcafe'; At = '36,307'; Size = '470x30'; Font = ''; Fore = ''; Back = '' }
            @{ Kind = 'Button'; Text = 'Mostrar'; At = '516,306'; Size = '100x32'; Font = ''; Fore = ''; Back = '' }
            @{ Kind = 'Button'; Text = 'Copiar'; At = '635,306'; Size = '90x32'; Font = ''; Fore = ''; Back = '' }
            @{ Kind = 'Label'; Text = 'Por segurança, a confirmação no ChatGPT e a digitação da chave são feitas por você.'; At = '36,360'; Size = '680x40'; Font = ''; Fore = '240,230,140'; Back = '' }
            @{ Kind = 'Button'; Text = 'Abrir tutorial'; At = '36,420'; Size = '190x44'; Font = ''; Fore = ''; Back = '' }
            @{ Kind = 'Button'; Text = 'Abrir ChatGPT Plugins'; At = '245,420'; Size = '210x44'; Font = ''; Fore = '255,255,255'; Back = '42,105,245' }
            @{ Kind = 'Button'; Text = 'Concluir'; At = '535,510'; Size = '190x44'; Font = ''; Fore = ''; Back = '' }
        ) }
    )
}

BeforeAll {
    . "$PSScriptRoot/support/Common.ps1"
    . "$PSScriptRoot/support/Forms.ps1"
    Import-FormsStandIn

    Mock New-TolvikFont { [pscustomobject]@{ Family = $Family; Size = $Size; Style = $Style } }
    Mock Get-ApplicationIcon { 'application-icon' }

    function New-Window([string]$Name) {
        switch ($Name) {
            'location dialog' {
                Mock Get-MachineDataFolder { '/ProgramData' }
                New-LocationDialog -Folder (Get-DefaultInstallBase)
            }
            'progress window' { New-ProgressWindow -InstallBase 'D:\Meus Dados\Tolvik' }
            'completion dialog' {
                New-CompletionDialog -McpLink 'https://a.example.net/mcp?x=1&y=2' -Passphrase 'f00dcafe' -GuidePath 'C:\Users\u\Desktop\Tutorial Tolvik ChatGPT.html' -ChatUrl 'https://chat.example.com/plugins'
            }
        }
    }

    function Get-ColorText($Color) {
        if ($Color.IsEmpty) { return '' }
        "$($Color.R),$($Color.G),$($Color.B)"
    }

    function Get-Row($Control) {
        # A control as a row of the tables in BeforeDiscovery.
        @{
            Kind = $Control.GetType().Name
            Text = $Control.Text
            At   = "$($Control.Location.X),$($Control.Location.Y)"
            Size = if ($Control.AutoSize) { 'auto' } else { "$($Control.Size.Width)x$($Control.Size.Height)" }
            Font = [string](Get-FontText $Control.Font)
            Fore = Get-ColorText $Control.ForeColor
            Back = Get-ColorText $Control.BackColor
        }
    }

    function Get-Named($Form, [string]$Name) { @($Form.Controls | Where-Object { $_.Name -eq $Name })[0] }
}

Describe 'The <Window>' -ForEach $Windows {
    BeforeAll {
        Reset-FormsStandIn
        $Form = New-Window $Window
    }

    It 'is a common window titled "<Title>" with a client area of <Client>' {
        $Form.Text | Should -BeExactly $Title
        "$($Form.ClientSize.Width)x$($Form.ClientSize.Height)" | Should -Be $Client
        $Form.FormBorderStyle | Should -Be 'FixedDialog'
        $Form.MaximizeBox | Should -BeFalse
        $Form.MinimizeBox | Should -BeTrue
        $Form.ControlBox | Should -BeTrue
        $Form.StartPosition | Should -Be 'CenterScreen'
        Get-ColorText $Form.BackColor | Should -Be '13,18,30'
        Get-ColorText $Form.ForeColor | Should -Be '255,255,255'
        Get-FontText $Form.Font | Should -Be 'Segoe UI 10 Regular'
        $Form.Icon | Should -Be 'application-icon'
        $Form.AcceptButton | Should -BeNullOrEmpty
        $Form.CancelButton | Should -BeNullOrEmpty
        $Form.ShowCount | Should -Be 0
    }

    It 'carries the branded header across its whole width' {
        $panel = $Form.Controls[0]
        $panel | Should -BeOfType System.Windows.Forms.Panel
        "$($panel.Location.X),$($panel.Location.Y) $($panel.Size.Width)x$($panel.Size.Height)" | Should -Be "0,0 $($Form.ClientSize.Width)x132"
        $panel.Anchor | Should -Be ([System.Windows.Forms.AnchorStyles]'Top, Left, Right')
        Get-ColorText $panel.BackColor | Should -Be '5,16,40'
        $actual = @($panel.Controls | ForEach-Object { Get-Row $_ })
        $actual.Count | Should -Be $Header.Count
        for ($i = 0; $i -lt $Header.Count; $i++) {
            foreach ($key in $Header[$i].Keys) {
                $actual[$i][$key] | Should -BeExactly $Header[$i][$key] -Because "header label $i, $key"
            }
        }
        $panel.Controls[0].TextAlign | Should -Be 'MiddleCenter'
    }

    It 'holds its controls in order, each with its text, place, size, font and colours' {
        # PowerShell names ignore letter case: the built rows must not be called $rows.
        $actual = @($Form.Controls | Select-Object -Skip 1 | ForEach-Object { Get-Row $_ })
        $actual.Count | Should -Be $Rows.Count
        for ($i = 0; $i -lt $Rows.Count; $i++) {
            foreach ($key in $Rows[$i].Keys) {
                $actual[$i][$key] | Should -BeExactly $Rows[$i][$key] -Because "control $i ($($Rows[$i].Text)), $key"
            }
        }
    }

    It 'sets no default or cancel result on any button' {
        foreach ($button in @($Form.Controls | Where-Object { $_ -is [System.Windows.Forms.Button] })) {
            $button.DialogResult | Should -Be 'None'
        }
    }
}

Describe 'Progress window details' {
    It 'has a continuous bar from 0 to 100 at 0, and text boxes keep the system colours' {
        Reset-FormsStandIn
        $form = New-Window 'progress window'
        $bar = Get-Named $form 'progress'
        "$($bar.Style) $($bar.Minimum) $($bar.Maximum) $($bar.Value)" | Should -Be 'Continuous 0 100 0'
        $completion = New-Window 'completion dialog'
        foreach ($box in @($completion.Controls | Where-Object { $_ -is [System.Windows.Forms.TextBox] })) {
            $box.ReadOnly | Should -BeTrue
            $box.BackColor.IsEmpty | Should -BeTrue
            $box.ForeColor.IsEmpty | Should -BeTrue
        }
        (Get-Named $completion 'keyBox').UseSystemPasswordChar | Should -BeTrue
        (Get-Named $completion 'linkBox').UseSystemPasswordChar | Should -BeFalse
    }
}

Describe 'Set-Progress' {
    BeforeEach {
        Reset-FormsStandIn
        $Form = New-ProgressWindow -InstallBase 'C:\T'
        $Bar = Get-Named $Form 'progress'
        $Percent = Get-Named $Form 'percent'
        $Stage = Get-Named $Form 'stage'
    }

    It 'shows <Value> as a bar at <Filled> and the text "<Shown>", processing the events once' -TestCases @(
        @{ Value = 0; Filled = 0; Shown = '0%' }
        @{ Value = 37; Filled = 37; Shown = '37%' }
        @{ Value = 100; Filled = 100; Shown = '100%' }
        @{ Value = 140; Filled = 100; Shown = '140%' }
        @{ Value = -5; Filled = 0; Shown = '-5%' }
    ) {
        Set-Progress -Value $Value -Text 'Etapa X'
        $Bar.Value | Should -Be $Filled
        $Percent.Text | Should -BeExactly $Shown
        $Stage.Text | Should -BeExactly 'Etapa X'
        [System.Windows.Forms.Application]::EventsProcessed | Should -Be 1
    }

    It 'writes the percentage with ASCII digits and minus sign whatever the culture' {
        $saved = [cultureinfo]::CurrentCulture
        try {
            [cultureinfo]::CurrentCulture = [cultureinfo]::new('fa-IR')
            Set-Progress -Value -12 -Text 'x'
        } finally {
            [cultureinfo]::CurrentCulture = $saved
        }
        $Percent.Text | Should -BeExactly '-12%'
    }

    It 'is shown modeless, brought to the front, and the events are processed once right after' {
        Show-ProgressWindow
        $Form.ShownModally | Should -BeFalse
        $Form.Visible | Should -BeTrue
        $Form.Activations | Should -Be 1
        [System.Windows.Forms.Application]::EventsProcessed | Should -Be 1
    }

    It 'updates nothing, without failing, once the user has closed the window' {
        Show-ProgressWindow
        $Form.Close()
        { Set-Progress -Value 50 -Text 'depois' } | Should -Not -Throw
        $Stage.Text | Should -BeExactly 'Preparando instalação...'
        { Close-ProgressWindow } | Should -Not -Throw
    }
}

Describe 'Show-Error' {
    It 'shows a modal box with the text, caption "Tolvik", OK only and the error icon' {
        Reset-FormsStandIn
        Show-Error -Message "linha 1`r`nlinha 2"
        $calls = @([System.Windows.Forms.MessageBox]::Calls)
        $calls.Count | Should -Be 1
        $calls[0].Text | Should -BeExactly "linha 1`r`nlinha 2"
        $calls[0].Caption | Should -BeExactly 'Tolvik'
        $calls[0].Buttons | Should -Be ([System.Windows.Forms.MessageBoxButtons]::OK)
        $calls[0].Icon | Should -Be ([System.Windows.Forms.MessageBoxIcon]::Error)
    }
}

Describe 'Select-InstallLocation' {
    BeforeAll {
        $Next = "Avançar  $([char]0x203A)"
        $SavedProgramData = $env:ProgramData
    }
    AfterAll { $env:ProgramData = $SavedProgramData }

    BeforeEach {
        Reset-FormsStandIn
        # Paths of the machine the tests run on: the folder joins use its separator.
        Mock Get-MachineDataFolder { '/ProgramData' }
        # The environment is the user's to set: it does not move the default.
        $env:ProgramData = '/Users/ana/planted'
        $script:Seen = [Collections.Generic.List[string]]::new()
    }

    It 'returns <Expected> for a typed <Typed>' -TestCases @(
        @{ Typed = '  D:\Tolvik Dados  '; Expected = 'D:\Tolvik Dados' }
        @{ Typed = "`tE:\x`t"; Expected = 'E:\x' }
        @{ Typed = 'relativo\pasta'; Expected = 'relativo\pasta' }
    ) {
        $script:Typed = $Typed
        Set-ModalHandler {
            param($form)
            $script:Seen.Add((Get-Named $form 'folder').Text)
            (Get-Named $form 'folder').Text = $script:Typed
            (Find-Control $form $Next 'Button').PerformClick()
        }
        Select-InstallLocation | Should -BeExactly $Expected
        $script:Seen | Should -Be @('/ProgramData/Tolvik')
        [System.Windows.Forms.MessageBox]::Calls.Count | Should -Be 0
    }

    It 'refuses a folder box of "<Typed>" and stays open with the text unchanged' -TestCases @(
        @{ Typed = '' }
        @{ Typed = '    ' }
    ) {
        $script:Typed = $Typed
        Set-ModalHandler {
            param($form)
            (Get-Named $form 'folder').Text = $script:Typed
            (Find-Control $form $Next 'Button').PerformClick()
            $script:Seen.Add("open=$(-not $form.Closed) text=[$((Get-Named $form 'folder').Text)]")
            $form.Close()
        }
        Select-InstallLocation | Should -BeNullOrEmpty
        $script:Seen | Should -Be @("open=True text=[$Typed]")
        $calls = @([System.Windows.Forms.MessageBox]::Calls)
        $calls.Count | Should -Be 1
        $calls[0].Text | Should -BeExactly 'Escolha uma pasta de instalação.'
        $calls[0].Icon | Should -Be ([System.Windows.Forms.MessageBoxIcon]::Error)
    }

    It 'returns nothing when the dialog is closed by its title-bar button' {
        Set-ModalHandler { param($form) $form.Close() }
        Select-InstallLocation | Should -BeNullOrEmpty
    }

    It 'after the picker ends with <Result> on "<Picked>", the box reads "<Box>"' -TestCases @(
        @{ Result = 'OK'; Picked = '/'; Box = '/Tolvik' }
        @{ Result = 'OK'; Picked = '/data/Tolvik'; Box = '/data/Tolvik/Tolvik' }
        @{ Result = 'Cancel'; Picked = '/ignorado'; Box = 'F:\digitado' }
    ) {
        [System.Windows.Forms.FolderBrowserDialog]::NextResult = $Result
        [System.Windows.Forms.FolderBrowserDialog]::NextPath = $Picked
        Set-ModalHandler {
            param($form)
            (Get-Named $form 'folder').Text = 'F:\digitado'
            (Find-Control $form 'Procurar...' 'Button').PerformClick()
            $script:Seen.Add((Get-Named $form 'folder').Text)
            $form.Close()
        }
        [void](Select-InstallLocation)
        $script:Seen | Should -Be @($Box)
        [System.Windows.Forms.FolderBrowserDialog]::Opened | Should -Be @('Escolha a pasta do Tolvik')
    }
}

Describe 'The completion dialog buttons' {
    BeforeAll {
        $Link = 'https://a.example.net/mcp'
        $Key = '0123456789abcdef0123456789abcdef0123456789abcdef'
        $Guide = 'C:\Users\u\Desktop\Tutorial Tolvik ChatGPT.html'
        $Chat = 'https://chat.example.com/plugins'
    }

    BeforeEach {
        Reset-FormsStandIn
        $script:Opened = [Collections.Generic.List[string]]::new()
        Mock Open-WithDefaultProgram { $script:Opened.Add("$Target [clipboard: $([System.Windows.Forms.Clipboard]::Text)]") }
        $Form = New-CompletionDialog -McpLink $Link -Passphrase $Key -GuidePath $Guide -ChatUrl $Chat
        $Buttons = @($Form.Controls | Where-Object { $_ -is [System.Windows.Forms.Button] })
        $KeyBox = Get-Named $Form 'keyBox'
    }

    It '"Copiar" beside the <Which> puts <Which> on the clipboard, the key also while masked' -TestCases @(
        @{ Which = 'link'; Button = 'linkCopy' }
        @{ Which = 'key'; Button = 'keyCopy' }
    ) {
        $KeyBox.UseSystemPasswordChar | Should -BeTrue
        (Get-Named $Form $Button).PerformClick()
        $expected = if ($Which -eq 'link') { $Link } else { $Key }
        [System.Windows.Forms.Clipboard]::History | Should -Be @($expected)
    }

    It '"Mostrar" shows the key and becomes "Ocultar"; a second click masks it again' {
        $reveal = Get-Named $Form 'reveal'
        $reveal.PerformClick()
        "$($KeyBox.UseSystemPasswordChar) $($reveal.Text)" | Should -Be 'False Ocultar'
        $reveal.PerformClick()
        "$($KeyBox.UseSystemPasswordChar) $($reveal.Text)" | Should -Be 'True Mostrar'
        $KeyBox.Text | Should -BeExactly $Key
    }

    It '"Abrir tutorial" opens the guide' {
        (Find-Control $Form 'Abrir tutorial' 'Button').PerformClick()
        $script:Opened | Should -Be @("$Guide [clipboard: ]")
    }

    It '"Abrir ChatGPT Plugins" puts the link, not the key, on the clipboard before opening the page' {
        (Get-Named $Form 'reveal').PerformClick()
        (Find-Control $Form 'Abrir ChatGPT Plugins' 'Button').PerformClick()
        $script:Opened | Should -Be @("$Chat [clipboard: $Link]")
        [System.Windows.Forms.Clipboard]::Text | Should -BeExactly $Link
    }

    It '"<Way>" ends the dialog' -TestCases @(
        @{ Way = 'Concluir' }
        @{ Way = 'the title-bar button' }
    ) {
        $script:Way = $Way
        Set-ModalHandler {
            param($form)
            if ($script:Way -eq 'Concluir') { (Find-Control $form 'Concluir' 'Button').PerformClick() } else { $form.Close() }
        }
        Show-CompletionDialog -McpLink $Link -Passphrase $Key -GuidePath $Guide -ChatUrl $Chat
        $shown = @([System.Windows.Forms.Form]::Shown)
        $shown.Count | Should -Be 1
        $shown[0].ShownModally | Should -BeTrue
        $shown[0].IsDisposed | Should -BeTrue
        $script:Opened | Should -BeNullOrEmpty
        [System.Windows.Forms.Clipboard]::History | Should -BeNullOrEmpty
    }
}
