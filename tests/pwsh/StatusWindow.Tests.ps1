# The status window (status-ui.ps1, as composed): the distro's status command read through the
# wsl.exe stand-in, its lines turned into the two status lines and the endpoint, and the
# window built and run on the Windows Forms stand-in.

BeforeAll {
    . "$PSScriptRoot/support/Common.ps1"
    . "$PSScriptRoot/support/Forms.ps1"
    Import-FormsStandIn
    $StatusScript = Join-Path $ScriptsDir 'status-ui.ps1'
    . $StatusScript
    $standIn = Initialize-WslStandIn
    $US = [string][char]0x1f
    $StatusCall = '-d Tolvik -u root -- /opt/sandbox/bin/tolvik-status'
    $AllOffline = "○ Sandbox: Offline`r`n○ MCP: Offline"

    function Set-StatusOutput([string]$Stdout, [int]$Exit = 0, [string]$Stderr = '') {
        # Only the exact status call is answered; any other call fails in the stand-in.
        $rule = @{ Match = $StatusCall; Stdout = $Stdout; Exit = $Exit }
        if ($Stderr) { $rule.Stderr = $Stderr }
        Set-WslScenario @($rule)
    }

    function Format-Map($Map) {
        # Every entry as [key]=[value], keys in ordinal order, so blanks and letter case show.
        $keys = [string[]]@($Map.Keys)
        [Array]::Sort($keys, [StringComparer]::Ordinal)
        (@($keys | ForEach-Object { '[{0}]=[{1}]' -f $_, $Map[$_] }) -join "`n")
    }

    function Format-Color($Color) {
        if ($Color.IsEmpty) { return '-' }
        '{0},{1},{2}' -f $Color.R, $Color.G, $Color.B
    }

    function Format-Control($Control) {
        # One line per control: kind, text (line ends shown), place, size, font, colours, anchoring.
        $size = if ($Control.AutoSize) { 'auto' } else { '{0}x{1}' -f $Control.Size.Width, $Control.Size.Height }
        $font = if ($null -eq $Control.Font) { '-' } else { Get-FontText $Control.Font }
        $line = '{0} "{1}" at {2},{3} size {4} font {5} fore {6} back {7} anchor {8}' -f $Control.GetType().Name,
            ($Control.Text -replace "`r", '\r' -replace "`n", '\n'), $Control.Location.X, $Control.Location.Y, $size, $font,
            (Format-Color $Control.ForeColor), (Format-Color $Control.BackColor), $Control.Anchor
        if ($Control -is [System.Windows.Forms.TextBox]) { $line += " readonly $($Control.ReadOnly)" }
        $line
    }
}

AfterAll {
    Remove-Item -LiteralPath $standIn.Root -Recurse -Force -ErrorAction SilentlyContinue
}

Describe 'Status window' {
    BeforeEach {
        Reset-FormsStandIn
        Clear-WslCalls
        Set-WslScenario @()
        Mock Initialize-WindowsForms { [System.Windows.Forms.Application]::EnableVisualStyles() }
        Mock New-TolvikFont { [pscustomobject]@{ Family = $Family; Size = $Size; Style = $Style } }
        Mock Open-WithDefaultProgram { }
    }

    Describe 'ConvertFrom-StatusLines' {
        It 'reads <Name>' -TestCases @(
            @{ Name = 'the value after the first "=" only'
               Lines = @('url=https://h/p?a=b=c', 'tunnel==active')
               Expected = @('tunnel', '=active', 'url', 'https://h/p?a=b=c') }
            @{ Name = 'keys and values without trimming'
               Lines = @(' server = active ', "tunnel=active`t")
               Expected = @(' server ', ' active ', 'tunnel', "active`t") }
            @{ Name = 'keys that differ in letter case as different keys'
               Lines = @('server=a', 'Server=b', 'SERVER=c')
               Expected = @('SERVER', 'c', 'Server', 'b', 'server', 'a') }
            @{ Name = 'the later of two lines with the same key'
               Lines = @('server=inactive', 'tunnel=active', 'server=active')
               Expected = @('server', 'active', 'tunnel', 'active') }
            @{ Name = 'lines without "=" as nothing'
               Lines = @('', 'server', 'url: https://x', 'tunnel=active', 'active')
               Expected = @('tunnel', 'active') }
            @{ Name = 'an empty key and an empty value'
               Lines = @('=orphan', 'url=')
               Expected = @('', 'orphan', 'url', '') }
            @{ Name = 'no lines as an empty map'
               Lines = @()
               Expected = @() }
        ) {
            $map = ConvertFrom-StatusLines -Lines $Lines
            $pairs = for ($i = 0; $i -lt $Expected.Count; $i += 2) { '[{0}]=[{1}]' -f $Expected[$i], $Expected[$i + 1] }
            Format-Map $map | Should -BeExactly (@($pairs) -join "`n")
        }
    }

    Describe 'Invoke-StatusCommand' {
        It 'runs the status command as root in the Tolvik distro, each word one argument' {
            Set-StatusOutput "server=active`n"
            $null = Invoke-StatusCommand
            $calls = @(Get-WslCalls)
            $calls.Count | Should -Be 1
            ($calls[0] -join $US) | Should -BeExactly (($StatusCall -split ' ') -join $US)
        }

        It 'returns the output lines: <Name>' -TestCases @(
            @{ Name = 'LF line ends, the last one starting no further line'; Stdout = "a=1`nb=2`n"; Expected = @('a=1', 'b=2') }
            @{ Name = 'CR LF line ends, none after the last line'; Stdout = "a=1`r`nb=2"; Expected = @('a=1', 'b=2') }
            @{ Name = 'empty lines in between kept'; Stdout = "a=1`n`r`nb=2`n"; Expected = @('a=1', '', 'b=2') }
            @{ Name = 'a lone line end as one empty line'; Stdout = "`n"; Expected = @('') }
            @{ Name = 'no output as no lines'; Stdout = ''; Expected = @() }
            @{ Name = 'UTF-8 text'; Stdout = "url=https://exemplo.com.br/configuração`n"; Expected = @('url=https://exemplo.com.br/configuração') }
        ) {
            Set-StatusOutput $Stdout
            $lines = @(Invoke-StatusCommand)
            $lines.Count | Should -Be $Expected.Count
            ($lines -join '|') | Should -BeExactly ($Expected -join '|')
        }

        It 'ignores the exit code and leaves out the error output, even more of it than a pipe holds' {
            Set-StatusOutput "server=active`nurl=https://x/mcp`n" -Exit 1 -Stderr (('e' * 300000) + "`nserver=inactive`nurl=https://leak`n")
            $lines = @(Invoke-StatusCommand)
            ($lines -join '|') | Should -BeExactly 'server=active|url=https://x/mcp'
        }
    }

    Describe 'Refresh-State' {
        BeforeEach {
            $form = New-StatusWindow
            $statusControl = $form.Controls[1]
            $endpointControl = $form.Controls[3]
            # What an earlier refresh left behind, so that every case shows it is replaced.
            $statusControl.Text = 'stale'
            $endpointControl.Text = 'https://stale/mcp'
        }

        It 'shows <Name>' -TestCases @(
            @{ Name = 'both running'
               Stdout = "server=active`ntunnel=active`nurl=https://mcp.tolvik.app/u/abc`n"
               Label = "● Sandbox: Online`r`n● MCP: Online"; Box = 'https://mcp.tolvik.app/u/abc' }
            @{ Name = 'only the server running'
               Stdout = "server=active`ntunnel=inactive`nurl=https://x/mcp`n"
               Label = "● Sandbox: Online`r`n○ MCP: Offline"; Box = 'https://x/mcp' }
            @{ Name = 'only the tunnel running: the MCP line follows the tunnel alone'
               Stdout = "server=failed`ntunnel=active`nurl=https://x/mcp`n"
               Label = "○ Sandbox: Offline`r`n● MCP: Online"; Box = 'https://x/mcp' }
            @{ Name = 'a unit that systemd is starting as starting, other words of systemctl as offline'
               Stdout = "server=activating`ntunnel=unknown`n"
               Label = "◐ Sandbox: Iniciando...`r`n○ MCP: Offline"; Box = '' }
            @{ Name = '"activating" only exactly so'
               Stdout = "server=Activating`ntunnel=activating `n"
               Label = "○ Sandbox: Offline`r`n○ MCP: Offline"; Box = '' }
            @{ Name = '"Active" in other letter cases as offline'
               Stdout = "server=Active`ntunnel=ACTIVE`n"
               Label = "○ Sandbox: Offline`r`n○ MCP: Offline"; Box = '' }
            @{ Name = '"active" with blanks around it as offline'
               Stdout = "server=active `ntunnel= active`n"
               Label = "○ Sandbox: Offline`r`n○ MCP: Offline"; Box = '' }
            @{ Name = 'failed and inactive, url not ready'
               Stdout = "server=failed`ntunnel=inactive`nurl=not-ready`n"
               Label = "○ Sandbox: Offline`r`n○ MCP: Offline"; Box = 'not-ready' }
            @{ Name = 'both running, url not ready yet'
               Stdout = "server=active`ntunnel=active`nurl=not-ready`n"
               Label = "● Sandbox: Online`r`n● MCP: Online"; Box = 'not-ready' }
            @{ Name = 'no output at all'
               Stdout = ''
               Label = "○ Sandbox: Offline`r`n○ MCP: Offline"; Box = '' }
            @{ Name = 'lines without "=" as nothing'
               Stdout = "server active`ntunnel: active`nurl https://x/mcp`n"
               Label = "○ Sandbox: Offline`r`n○ MCP: Offline"; Box = '' }
            @{ Name = 'keys in other letter cases or with blanks as unknown keys'
               Stdout = "Server=active`n tunnel=active`nURL=https://x/mcp`n"
               Label = "○ Sandbox: Offline`r`n○ MCP: Offline"; Box = '' }
            @{ Name = 'repeated keys, the later line winning'
               Stdout = "server=inactive`nserver=active`ntunnel=active`ntunnel=failed`nurl=https://old/mcp`nurl=https://new/mcp`n"
               Label = "● Sandbox: Online`r`n○ MCP: Offline"; Box = 'https://new/mcp' }
            @{ Name = 'a url holding "=", kept whole'
               Stdout = "server=active`ntunnel=active`nurl=https://h/p?a=b=c`n"
               Label = "● Sandbox: Online`r`n● MCP: Online"; Box = 'https://h/p?a=b=c' }
            @{ Name = 'a url with blanks around it, kept as it came'
               Stdout = "url= https://x/mcp `n"
               Label = "○ Sandbox: Offline`r`n○ MCP: Offline"; Box = ' https://x/mcp ' }
            @{ Name = 'CR LF line ends'
               Stdout = "server=active`r`ntunnel=active`r`nurl=https://x/mcp`r`n"
               Label = "● Sandbox: Online`r`n● MCP: Online"; Box = 'https://x/mcp' }
            @{ Name = 'the output of a non-zero exit code, parsed all the same'
               Stdout = "server=active`ntunnel=inactive`nurl=https://x/mcp`n"; Exit = 3
               Label = "● Sandbox: Online`r`n○ MCP: Offline"; Box = 'https://x/mcp' }
            @{ Name = 'standard output only, whatever the error output says'
               Stdout = "server=active`ntunnel=active`n"; Stderr = "server=inactive`ntunnel=inactive`nurl=https://leak/mcp`n"
               Label = "● Sandbox: Online`r`n● MCP: Online"; Box = '' }
        ) {
            # Exit and Stderr are given only where they matter ($_ is the case).
            Set-StatusOutput $Stdout -Exit ([int]$_['Exit']) -Stderr ([string]$_['Stderr'])

            Refresh-State

            $statusControl.Text | Should -BeExactly $Label
            $endpointControl.Text | Should -BeExactly $Box
            @(Get-WslCalls).Count | Should -Be 1
        }

        It 'shows everything offline, an empty box and no message when wsl.exe <Name>' -TestCases @(
            @{ Name = 'is not on PATH'; Present = $false }
            @{ Name = 'cannot be started'; Present = $true }
        ) {
            $dir = Join-Path $standIn.Root ('no-wsl-' + [guid]::NewGuid().ToString('N'))
            [void][IO.Directory]::CreateDirectory($dir)
            if ($Present) {
                # A file by that name that is not a program.
                [IO.File]::WriteAllText((Join-Path $dir 'wsl.exe'), "#!/bin/sh`necho server=active`n")
                & chmod 644 (Join-Path $dir 'wsl.exe')
            }
            $savedPath = $env:PATH
            try {
                $env:PATH = $dir
                # The call itself gives no lines and raises nothing.
                @(Invoke-StatusCommand).Count | Should -Be 0
                { Refresh-State } | Should -Not -Throw
            } finally {
                $env:PATH = $savedPath
            }
            $statusControl.Text | Should -BeExactly $AllOffline
            $endpointControl.Text | Should -BeExactly ''
            [System.Windows.Forms.MessageBox]::Calls.Count | Should -Be 0
        }

        It 'after opening <Opened> s ago, answered before: <Before>, shows <Name>' -TestCases @(
            @{ Name = 'starting while no answer has come'; Opened = 10; Before = $false; Stdout = ''; Exit = 1
               Label = "◐ Sandbox: Iniciando...`r`n◐ MCP: Iniciando..." }
            @{ Name = 'starting on output that is no answer'; Opened = 179; Before = $false; Stdout = "Wsl/Service/E_UNEXPECTED`n"; Exit = 1
               Label = "◐ Sandbox: Iniciando...`r`n◐ MCP: Iniciando..." }
            @{ Name = 'offline once the grace period is over'; Opened = 181; Before = $false; Stdout = ''; Exit = 1
               Label = "○ Sandbox: Offline`r`n○ MCP: Offline" }
            @{ Name = 'offline when the distro had answered and then stopped answering'; Opened = 10; Before = $true; Stdout = ''; Exit = 1
               Label = "○ Sandbox: Offline`r`n○ MCP: Offline" }
            @{ Name = 'an answer as it is: units stopped are offline'; Opened = 10; Before = $false; Stdout = "server=inactive`ntunnel=failed`n"; Exit = 0
               Label = "○ Sandbox: Offline`r`n○ MCP: Offline" }
            @{ Name = 'an answer as it is: one unit up, the other starting'; Opened = 10; Before = $false; Stdout = "server=active`ntunnel=activating`n"; Exit = 0
               Label = "● Sandbox: Online`r`n◐ MCP: Iniciando..." }
        ) {
            $now = [datetime]::new(2026, 1, 5, 8, 0, 0, [DateTimeKind]::Utc)
            Mock Get-Now { $now }
            $script:OpenedAt = $now.AddSeconds(-$Opened)
            $script:Answered = $Before
            Set-StatusOutput $Stdout -Exit $Exit

            Refresh-State

            $statusControl.Text | Should -BeExactly $Label
            $endpointControl.Text | Should -BeExactly ''
        }

        It 'shows everything offline when the status call fails' {
            Mock Invoke-StatusCommand { throw 'the status call failed' }
            { Refresh-State } | Should -Not -Throw
            $statusControl.Text | Should -BeExactly $AllOffline
            $endpointControl.Text | Should -BeExactly ''
            [System.Windows.Forms.MessageBox]::Calls.Count | Should -Be 0
        }
    }

    Describe 'Status window layout' {
        It 'builds the window: caption, outer size, frame, place, colours and font' {
            $form = New-StatusWindow
            $form.Text | Should -BeExactly 'Tolvik'
            ('{0}x{1}' -f $form.Size.Width, $form.Size.Height) | Should -Be '620x390'
            $form.FormBorderStyle | Should -Be ([System.Windows.Forms.FormBorderStyle]::Sizable)
            $form.StartPosition | Should -Be ([System.Windows.Forms.FormStartPosition]::CenterScreen)
            Format-Color $form.BackColor | Should -Be '24,24,27'
            Format-Color $form.ForeColor | Should -Be '255,255,255'
            Get-FontText $form.Font | Should -BeExactly 'Segoe UI 11 Regular'
        }

        It 'adds its seven controls in order, each in its place, the status label and the box ready to fill' {
            $form = New-StatusWindow
            $expected = @(
                'Label "Tolvik" at 28,20 size auto font Segoe UI Semibold 22 Regular fore - back - anchor Top, Left'
                'Label "○ Sandbox: Offline\r\n○ MCP: Offline" at 32,78 size 540x105 font - fore - back - anchor Top, Left'
                'Label "Endpoint MCP:" at 32,224 size auto font - fore - back - anchor Top, Left'
                'TextBox "" at 32,250 size 540x28 font - fore 255,255,255 back 39,39,42 anchor Top, Left readonly True'
                'Button "Copiar endereço MCP" at 32,295 size 210x38 font - fore - back - anchor Top, Left'
                'Button "Conectar ao ChatGPT" at 260,295 size 210x38 font - fore - back - anchor Top, Left'
                'Button "Conexões" at 482,295 size 90x38 font - fore - back - anchor Top, Left'
            )
            $actual = @($form.Controls | ForEach-Object { Format-Control $_ })
            ($actual -join "`n") | Should -BeExactly ($expected -join "`n")
        }
    }

    Describe 'Status window buttons' {
        BeforeEach {
            $form = New-StatusWindow
            $copy = @(Find-Control $form 'Copiar endereço MCP' 'Button')[0]
            $connect = @(Find-Control $form 'Conectar ao ChatGPT' 'Button')[0]
        }

        It 'copies the endpoint that the box shows: <Name>' -TestCases @(
            @{ Name = 'an address'; Stdout = "server=active`ntunnel=active`nurl=https://mcp.tolvik.app/u/abc`n"; Copied = 'https://mcp.tolvik.app/u/abc' }
            @{ Name = 'not-ready as it stands'; Stdout = "server=active`ntunnel=inactive`nurl=not-ready`n"; Copied = 'not-ready' }
        ) {
            Set-StatusOutput $Stdout
            Refresh-State
            $copy.PerformClick()
            @([System.Windows.Forms.Clipboard]::History) | Should -BeExactly @($Copied)
        }

        It 'copies nothing while the box is empty' {
            Set-StatusOutput "server=active`ntunnel=active`n"
            Refresh-State
            { $copy.PerformClick() } | Should -Not -Throw
            [System.Windows.Forms.Clipboard]::History.Count | Should -Be 0
        }

        It 'copies what the box shows at the time of the click' {
            Set-StatusOutput "url=not-ready`n"
            Refresh-State
            $copy.PerformClick()
            Set-StatusOutput "url=https://mcp.tolvik.app/u/new`n"
            Refresh-State
            $copy.PerformClick()
            ([System.Windows.Forms.Clipboard]::History -join '|') | Should -BeExactly 'not-ready|https://mcp.tolvik.app/u/new'
        }

        It 'opens the plugins page that the wizard also opens, with the default program' {
            # The wizard's value, read from its source, so the two cannot drift apart.
            $wizardAst = [System.Management.Automation.Language.Parser]::ParseFile($WizardScript, [ref]$null, [ref]$null)
            $assignment = $wizardAst.Find({
                    param($node)
                    $node -is [System.Management.Automation.Language.AssignmentStatementAst] -and
                    $node.Left -is [System.Management.Automation.Language.VariableExpressionAst] -and
                    $node.Left.VariablePath.UserPath -eq 'ChatGptUrl'
                }, $false)
            $wizardUrl = $assignment.Right.Expression.Value
            $wizardUrl | Should -BeExactly 'https://chatgpt.com/plugins'

            $connect.PerformClick()

            Should -Invoke Open-WithDefaultProgram -Times 1 -Exactly -ParameterFilter { $Target -ceq $wizardUrl }
            Should -Invoke Open-WithDefaultProgram -Times 1 -Exactly
        }
    }

    Describe '"Conexões"' {
        BeforeEach {
            $form = New-StatusWindow
            $manage = @(Find-Control $form 'Conexões' 'Button')[0]
            $ManageCall = '-d Tolvik -u root -- /opt/sandbox/bin/tolvik-manage'
            $Link = 'http://localhost:8787/manage?code=' + ('0123456789abcdef' * 4)
            Mock Test-LocalPort { $true }
        }

        It 'runs tolvik-manage as root in the distro and opens the link it prints in the default browser' {
            Set-WslScenario @(@{ Match = $ManageCall; Stdout = "$Link`n" })

            $manage.PerformClick()

            $calls = @(Get-WslCalls)
            $calls.Count | Should -Be 1
            ($calls[0] -join $US) | Should -BeExactly (($ManageCall -split ' ') -join $US)
            Should -Invoke Test-LocalPort -Times 1 -Exactly -ParameterFilter { $Port -eq 8787 }
            Should -Invoke Open-WithDefaultProgram -Times 1 -Exactly -ParameterFilter { $Target -ceq $Link }
            [System.Windows.Forms.MessageBox]::Calls.Count | Should -Be 0
        }

        It 'says that WSL does not forward localhost, and opens nothing, when Windows cannot reach the port' {
            Set-WslScenario @(@{ Match = $ManageCall; Stdout = "$Link`n" })
            Mock Test-LocalPort { $false }

            $manage.PerformClick()

            Should -Invoke Open-WithDefaultProgram -Times 0 -Exactly
            $box = @([System.Windows.Forms.MessageBox]::Calls)
            $box.Count | Should -Be 1
            $box[0].Caption | Should -BeExactly 'Tolvik'
            $box[0].Icon | Should -Be ([System.Windows.Forms.MessageBoxIcon]::Warning)
            $box[0].Text | Should -Match 'não alcança o Tolvik em localhost:8787'
            $box[0].Text | Should -Match 'localhostForwarding=false'
        }

        It 'shows a message and opens nothing when <Name>' -TestCases @(
            @{ Name = 'the server in the distro does not answer'; Exit = 1; Stdout = ''
               Stderr = "O servidor do Tolvik não respondeu em 127.0.0.1:8787 (systemctl status tolvik.service).`n"
               Expected = 'Não foi possível obter o link[\s\S]*O servidor do Tolvik não respondeu' }
            @{ Name = 'the distro is not there'; Exit = -1; Stdout = ''
               Stderr = "There is no distribution with the supplied name.`r`nError code: Wsl/Service/WSL_E_DISTRO_NOT_FOUND`r`n"
               Expected = 'Não foi possível obter o link[\s\S]*There is no distribution' }
            @{ Name = 'the command is missing (an installation from before it)'; Exit = 1; Stdout = ''
               Stderr = "<3>WSL (123) ERROR: CreateProcessParseCommon:863: execvpe /opt/sandbox/bin/tolvik-manage failed 2`n"
               Expected = 'tolvik-manage não existe na distro[\s\S]*instalador' }
            @{ Name = 'the shell reports the command missing'; Exit = 127; Stdout = ''; Stderr = ''
               Expected = 'tolvik-manage não existe na distro' }
            @{ Name = 'it prints something that is no link'; Exit = 0; Stdout = "http://evil.example/manage?code=abc`n"; Stderr = ''
               Expected = 'não devolveu um link' }
            @{ Name = 'it prints nothing'; Exit = 0; Stdout = ''; Stderr = ''
               Expected = 'não devolveu um link' }
        ) {
            Set-WslScenario @(@{ Match = $ManageCall; Stdout = $Stdout; Stderr = $Stderr; Exit = $Exit })

            { $manage.PerformClick() } | Should -Not -Throw

            Should -Invoke Open-WithDefaultProgram -Times 0 -Exactly
            $box = @([System.Windows.Forms.MessageBox]::Calls)
            $box.Count | Should -Be 1
            $box[0].Text | Should -Match $Expected
            $box[0].Caption | Should -BeExactly 'Tolvik'
        }

        It 'shows a message when wsl.exe cannot be run at all' {
            $dir = Join-Path $standIn.Root ('no-wsl-' + [guid]::NewGuid().ToString('N'))
            [void][IO.Directory]::CreateDirectory($dir)
            $savedPath = $env:PATH
            try {
                $env:PATH = $dir
                { $manage.PerformClick() } | Should -Not -Throw
            } finally {
                $env:PATH = $savedPath
            }
            Should -Invoke Open-WithDefaultProgram -Times 0 -Exactly
            @([System.Windows.Forms.MessageBox]::Calls)[0].Text | Should -Match 'executar o wsl.exe'
        }
    }

    Describe 'Test-LocalPort' {
        It 'is true while something listens on the loopback port and false once it is closed' {
            $listener = [System.Net.Sockets.TcpListener]::new([System.Net.IPAddress]::Loopback, 0)
            $listener.Start()
            $port = $listener.LocalEndpoint.Port
            try {
                Test-LocalPort -Port $port | Should -BeTrue
            } finally {
                $listener.Stop()
            }
            Test-LocalPort -Port $port | Should -BeFalse
        }
    }

    Describe 'Start-StatusWindow' {
        It 'refreshes once, shows the window modally, refreshes on every tick of a 5-second timer and stops it on close' {
            Set-StatusOutput "server=active`ntunnel=inactive`nurl=not-ready`n"
            $seen = @{}
            Set-ModalHandler {
                param($shown)
                $seen.Modal = $shown.ShownModally
                $seen.CallsBefore = @(Get-WslCalls).Count
                $seen.Label = $shown.Controls[1].Text
                $seen.Box = $shown.Controls[3].Text
                $timers = @([System.Windows.Forms.Timer]::Created)
                $seen.Timers = $timers.Count
                $seen.Interval = $timers[0].Interval
                $seen.Running = $timers[0].Enabled
                Set-StatusOutput "server=active`ntunnel=active`nurl=https://mcp.tolvik.app/u/abc`n"
                $timers[0].RaiseTick()
                $seen.TickLabel = $shown.Controls[1].Text
                $seen.TickBox = $shown.Controls[3].Text
            }

            Start-StatusWindow

            Should -Invoke Initialize-WindowsForms -Times 1 -Exactly
            $seen.Modal | Should -BeTrue
            $seen.CallsBefore | Should -Be 1
            $seen.Label | Should -BeExactly "● Sandbox: Online`r`n○ MCP: Offline"
            $seen.Box | Should -BeExactly 'not-ready'
            $seen.Timers | Should -Be 1
            $seen.Interval | Should -Be 5000
            $seen.Running | Should -BeTrue
            $seen.TickLabel | Should -BeExactly "● Sandbox: Online`r`n● MCP: Online"
            $seen.TickBox | Should -BeExactly 'https://mcp.tolvik.app/u/abc'

            $shownForms = @([System.Windows.Forms.Form]::Shown)
            $shownForms.Count | Should -Be 1
            $shownForms[0].ShowCount | Should -Be 1
            $shownForms[0].IsDisposed | Should -BeTrue
            [System.Windows.Forms.Timer]::Created[0].Enabled | Should -BeFalse
            @(Get-WslCalls).Count | Should -Be 2
            [System.Windows.Forms.MessageBox]::Calls.Count | Should -Be 0
        }

        It 'opened while the distro boots, shows it starting, then online, then offline once it stops answering' {
            Set-StatusOutput '' -Exit 1
            $seen = [Collections.Generic.List[string]]::new()
            Set-ModalHandler {
                param($shown)
                $seen.Add($shown.Controls[1].Text)
                $timer = @([System.Windows.Forms.Timer]::Created)[0]
                Set-StatusOutput "server=active`ntunnel=active`nurl=https://x/mcp`n"
                $timer.RaiseTick()
                $seen.Add($shown.Controls[1].Text)
                Set-StatusOutput '' -Exit 1
                $timer.RaiseTick()
                $seen.Add($shown.Controls[1].Text)
            }

            Start-StatusWindow

            $seen | Should -Be @("◐ Sandbox: Iniciando...`r`n◐ MCP: Iniciando...", "● Sandbox: Online`r`n● MCP: Online", $AllOffline)
        }
    }

    Describe 'status-ui.ps1' {
        It 'dot-sourced, defines its functions and runs nothing; started, opens its window' {
            . $StatusScript
            [System.Windows.Forms.Form]::Shown.Count | Should -Be 0
            [System.Windows.Forms.Timer]::Created.Count | Should -Be 0
            @(Get-WslCalls).Count | Should -Be 0
            Should -Invoke Initialize-WindowsForms -Times 0 -Exactly

            Set-StatusOutput "server=active`ntunnel=active`nurl=https://x/mcp`n"
            & $StatusScript

            Should -Invoke Initialize-WindowsForms -Times 1 -Exactly
            [System.Windows.Forms.Form]::Shown.Count | Should -Be 1
            [System.Windows.Forms.Form]::Shown[0].ShownModally | Should -BeTrue
            @(Get-WslCalls).Count | Should -Be 1
        }

        It 'is UTF-8 with a byte-order mark, its status marks and Portuguese texts readable as UTF-8' {
            $bytes = [IO.File]::ReadAllBytes($StatusScript)
            [Convert]::ToHexString($bytes, 0, 3) | Should -Be 'EFBBBF'
            # Throws on any byte sequence that is not UTF-8.
            $text = [Text.UTF8Encoding]::new($false, $true).GetString($bytes, 3, $bytes.Length - 3)
            $text.Contains([string][char]0x25CF) | Should -BeTrue
            $text.Contains([string][char]0x25CB) | Should -BeTrue
            $text.Contains('Copiar endere' + [char]0x00E7 + 'o MCP') | Should -BeTrue
        }
    }
}
