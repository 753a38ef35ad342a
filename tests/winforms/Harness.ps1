# What the Windows Forms suites share: they run inside PowerShell's Windows launcher
# under Wine, with the real Windows Forms, and ask the driver outside (winforms-test)
# for everything that has to come from the X server: clicks, keys and screenshots.
#
# The driver and this side speak through files in the work folder: this side writes
# request-N, the driver answers with reply-N. While it waits, this side keeps the
# window events flowing, so the real input reaches the controls.
#
# Checks never throw: under Wine 8.0 a second .NET exception raised through reflection
# hangs the process, and an exception in a window event handler would open Windows
# Forms' own error dialog. Each check writes PASS, FAIL or WARN to results.txt; the
# driver reads the verdict from there.

$script:Harness = @{
    Work = $null; Results = $null; Steps = $null; Request = 0
    Modal = $null; ModalTimer = $null; Failed = 0
}

function Initialize-Harness {
    param([Parameter(Mandatory = $true)][string]$Work)
    $script:Harness.Work = $Work
    $script:Harness.Results = Join-Path $Work 'results.txt'
    $script:Harness.Steps = Join-Path $Work 'steps.txt'
    [IO.File]::WriteAllText($script:Harness.Results, '')
    [IO.File]::WriteAllText($script:Harness.Steps, '')
}

function Write-Result {
    param([Parameter(Mandatory = $true)][string]$Kind, [Parameter(Mandatory = $true)][string]$Text)
    if ($Kind -eq 'FAIL') { $script:Harness.Failed++ }
    [IO.File]::AppendAllText($script:Harness.Results, "$Kind $Text`n", [Text.UTF8Encoding]::new($false))
}

function Enter-Step {
    # Names what runs now, so the driver can say which step hung.
    param([Parameter(Mandatory = $true)][string]$Name)
    $at = [DateTime]::Now.ToString('HH:mm:ss.fff', [Globalization.CultureInfo]::InvariantCulture)
    [IO.File]::AppendAllText($script:Harness.Steps, "$at $Name`n", [Text.UTF8Encoding]::new($false))
}

function Assert-Equal {
    param([Parameter(Mandatory = $true)][string]$What, [AllowNull()]$Expected, [AllowNull()]$Actual)
    if ([string]$Expected -ceq [string]$Actual) {
        Write-Result PASS $What
    } else {
        Write-Result FAIL "${What}: expected <$Expected>, got <$Actual>"
    }
}

function Assert-True {
    param([Parameter(Mandatory = $true)][string]$What, [bool]$Condition, [string]$Detail = '')
    if ($Condition) { Write-Result PASS $What } else { Write-Result FAIL "${What}: $Detail" }
}

function Wait-Events {
    # Lets the window process its queue (and the driver's input) for a while.
    param([int]$Milliseconds = 300)
    $until = [DateTime]::UtcNow.AddMilliseconds($Milliseconds)
    do {
        [System.Windows.Forms.Application]::DoEvents()
        [Threading.Thread]::Sleep(20)
    } while ([DateTime]::UtcNow -lt $until)
}

function Wait-Until {
    # Keeps the events flowing until Condition holds; false when Seconds ran out first.
    param([Parameter(Mandatory = $true)][scriptblock]$Condition, [int]$Seconds = 10)
    $until = [DateTime]::UtcNow.AddSeconds($Seconds)
    while (-not (& $Condition)) {
        if ([DateTime]::UtcNow -gt $until) { return $false }
        [System.Windows.Forms.Application]::DoEvents()
        [Threading.Thread]::Sleep(50)
    }
    return $true
}

function Invoke-Driver {
    # One request to the driver; returns its answer. Events flow while it works.
    param([Parameter(Mandatory = $true)][string]$Command)
    $n = ++$script:Harness.Request
    $request = Join-Path $script:Harness.Work "request-$n"
    $reply = Join-Path $script:Harness.Work "reply-$n"
    [IO.File]::WriteAllText("$request.tmp", $Command, [Text.UTF8Encoding]::new($false))
    [IO.File]::Move("$request.tmp", $request)
    $until = [DateTime]::UtcNow.AddSeconds(30)
    while (-not [IO.File]::Exists($reply)) {
        if ([DateTime]::UtcNow -gt $until) {
            Write-Result FAIL "the driver did not answer <$Command> within 30 s"
            return ''
        }
        [System.Windows.Forms.Application]::DoEvents()
        [Threading.Thread]::Sleep(20)
    }
    $answer = [IO.File]::ReadAllText($reply).Trim()
    if ($answer.StartsWith('error')) { Write-Result FAIL "the driver could not do <$Command>: $answer" }
    return $answer
}

function Get-ScreenCentre {
    param([Parameter(Mandatory = $true)]$Control)
    return $Control.PointToScreen((New-Object System.Drawing.Point([int]($Control.Width / 2), [int]($Control.Height / 2))))
}

function Invoke-Click {
    # A real click at the middle of the control, through the X server.
    param([Parameter(Mandatory = $true)]$Control)
    $at = Get-ScreenCentre -Control $Control
    [void](Invoke-Driver "click $($at.X) $($at.Y)")
    Wait-Events 400
}

function Send-Keys {
    # xdotool key names, e.g. 'End shift+Home'.
    param([Parameter(Mandatory = $true)][string]$Keys)
    [void](Invoke-Driver "key $Keys")
    Wait-Events 300
}

function Send-Text {
    param([Parameter(Mandatory = $true)][string]$Text)
    [void](Invoke-Driver "type $Text")
    Wait-Events 300
}

function Find-Named {
    # The control called Name anywhere below Parent.
    param([Parameter(Mandatory = $true)]$Parent, [Parameter(Mandatory = $true)][string]$Name)
    $found = $Parent.Controls.Find($Name, $true)
    if ($found.Length -eq 0) {
        Write-Result FAIL "no control named $Name in <$($Parent.Text)>"
        return $null
    }
    return $found[0]
}

function Get-ChildControls {
    # Every control below Parent, depth first.
    param([Parameter(Mandatory = $true)]$Parent)
    foreach ($control in $Parent.Controls) {
        $control
        Get-ChildControls -Parent $control
    }
}

function Test-TextFits {
    # A warning (the substitute fonts are wider than Segoe UI) for a text that needs more
    # room than its control gives it. Labels and buttons are asked through the layout
    # engine itself (GetPreferredSize), which measures with the same text renderer they
    # draw with; a label of a fixed size wraps at its width. A text box draws its text
    # natively, with GDI, inside a small margin.
    param([Parameter(Mandatory = $true)][string]$Window, [Parameter(Mandatory = $true)]$Control)
    $text = [string]$Control.Text
    if ($text.Length -eq 0) { return }
    if ($Control -is [System.Windows.Forms.Label]) {
        # A label that sizes itself fits its text by construction.
        if ($Control.AutoSize) { return }
        $needed = $Control.GetPreferredSize((New-Object System.Drawing.Size($Control.Width, 0)))
    } elseif ($Control -is [System.Windows.Forms.ButtonBase]) {
        $needed = $Control.GetPreferredSize([System.Drawing.Size]::Empty)
    } elseif ($Control -is [System.Windows.Forms.TextBox]) {
        $flags = [System.Windows.Forms.TextFormatFlags]::NoPadding -bor [System.Windows.Forms.TextFormatFlags]::SingleLine -bor
            [System.Windows.Forms.TextFormatFlags]::NoPrefix
        $measured = [System.Windows.Forms.TextRenderer]::MeasureText($text, $Control.Font, [System.Drawing.Size]::Empty, $flags)
        $needed = New-Object System.Drawing.Size(($measured.Width + $Control.Width - $Control.ClientSize.Width + 4), $Control.Height)
    } else {
        return
    }
    if ($needed.Width -gt $Control.Width -or $needed.Height -gt $Control.Height) {
        Write-Result WARN ("{0}/{1}: text needs {2} x {3}, the {4} is {5} x {6}: <{7}>" -f
            $Window, $Control.Name, $needed.Width, $needed.Height, $Control.GetType().Name, $Control.Width, $Control.Height, $text)
    }
}

function Test-Layout {
    # With the real layout engine: every control inside its form's client area and its
    # parent's, no two siblings overlapping unless Allowed names the pair ('a+b'), and a
    # warning for every text wider than its control.
    param(
        [Parameter(Mandatory = $true)]$Form,
        [Parameter(Mandatory = $true)][string]$Window,
        [string[]]$Allowed = @()
    )
    $client = $Form.ClientRectangle
    $problems = 0
    foreach ($control in @(Get-ChildControls -Parent $Form)) {
        if (-not $control.Visible) { continue }
        $onScreen = $control.Parent.RectangleToScreen($control.Bounds)
        $inForm = $Form.RectangleToClient($onScreen)
        if (-not $client.Contains($inForm)) {
            Write-Result FAIL "$Window/$($control.Name) at $inForm lies outside the client area $client"
            $problems++
        }
        $parentArea = $control.Parent.ClientRectangle
        if (-not [object]::ReferenceEquals($control.Parent, $Form) -and -not $parentArea.Contains($control.Bounds)) {
            Write-Result FAIL "$Window/$($control.Name) at $($control.Bounds) lies outside its parent $($control.Parent.Name) $parentArea"
            $problems++
        }
        Test-TextFits -Window $Window -Control $control
    }
    foreach ($parent in @(@($Form) + @(Get-ChildControls -Parent $Form))) {
        $siblings = @($parent.Controls | Where-Object { $_.Visible })
        for ($i = 0; $i -lt $siblings.Count; $i++) {
            for ($j = $i + 1; $j -lt $siblings.Count; $j++) {
                $a = $siblings[$i]; $b = $siblings[$j]
                if (-not $a.Bounds.IntersectsWith($b.Bounds)) { continue }
                $pair = "$($a.Name)+$($b.Name)"
                if ($Allowed -contains $pair -or $Allowed -contains "$($b.Name)+$($a.Name)") { continue }
                Write-Result FAIL "$Window/$pair overlap: $($a.Bounds) and $($b.Bounds)"
                $problems++
            }
        }
    }
    if ($problems -eq 0) { Write-Result PASS "$Window layout: every control inside the client area, no overlaps" }
}

function Save-Screenshot {
    # Asks the driver for a picture of the form as the X server shows it, and checks it:
    # not blank (many colours), and the given client-area pixels of the given colours
    # (the header), and the given client-area regions not of one colour (text drawn).
    # Returns the driver's answer (its hash of each region).
    param(
        [Parameter(Mandatory = $true)]$Form,
        [Parameter(Mandatory = $true)][string]$Name,
        [object[]]$Pixels = @(),
        [object[]]$Regions = @()
    )
    $Form.Refresh()
    Wait-Events 500
    $bounds = $Form.Bounds
    $origin = $Form.PointToScreen((New-Object System.Drawing.Point(0, 0)))
    $dx = $origin.X - $bounds.X
    $dy = $origin.Y - $bounds.Y
    $probes = @()
    foreach ($pixel in $Pixels) { $probes += "p:$($pixel[0] + $dx),$($pixel[1] + $dy)" }
    foreach ($region in $Regions) { $probes += "r:$($region[0] + $dx),$($region[1] + $dy),$($region[2]),$($region[3])" }
    $answer = Invoke-Driver ("shot $Name $($bounds.X) $($bounds.Y) $($bounds.Width) $($bounds.Height) " + ($probes -join ' '))
    $fields = @{}
    foreach ($field in ($answer -split ' ')) {
        $at = $field.LastIndexOf('=')
        if ($at -gt 0) { $fields[$field.Substring(0, $at)] = $field.Substring($at + 1) }
    }
    $colours = 0
    if ($fields.ContainsKey('colours')) { $colours = [int]$fields['colours'] }
    Assert-True "$Name screenshot is not blank" ($colours -ge 16) "only $colours colours in <$answer>"
    foreach ($pixel in $Pixels) {
        # (x, y, red, green, blue) in the client area.
        $probe = "p:$($pixel[0] + $dx),$($pixel[1] + $dy)"
        $expected = ($pixel[2..4] -join ',')
        $actual = if ($fields.ContainsKey($probe)) { $fields[$probe] } else { 'none' }
        Assert-Equal "$Name screenshot pixel $($pixel[0]),$($pixel[1])" $expected $actual
    }
    $hashes = @()
    foreach ($region in $Regions) {
        $probe = "r:$($region[0] + $dx),$($region[1] + $dy),$($region[2]),$($region[3])"
        $value = if ($fields.ContainsKey($probe)) { $fields[$probe] } else { '0:none' }
        $count, $hash = $value -split ':', 2
        Assert-True "$Name screenshot region $($region -join ',') shows something" ([int]$count -gt 2) "$count colours"
        $hashes += $hash
    }
    return , $hashes
}

function Invoke-WithModal {
    # Runs Show (which shows a modal window and returns when it closes) and, once the
    # window is up, Drive with the window as its argument. A window Drive leaves open
    # is a failure, and is closed so that the run goes on.
    param([Parameter(Mandatory = $true)][scriptblock]$Show, [Parameter(Mandatory = $true)][scriptblock]$Drive, [string]$Name = 'window')
    $script:Harness.Modal = @{ Drive = $Drive; Name = $Name; Ran = $false }
    $timer = New-Object System.Windows.Forms.Timer
    $timer.Interval = 300
    $timer.Add_Tick({
        param($sender, $eventArgs)
        $sender.Stop()
        $modal = $script:Harness.Modal
        $forms = [System.Windows.Forms.Application]::OpenForms
        if ($forms.Count -eq 0) { Write-Result FAIL "$($modal.Name): no window is open"; return }
        $form = $forms[$forms.Count - 1]
        $modal.Ran = $true
        try {
            & $modal.Drive $form
        } catch {
            Write-Result FAIL "$($modal.Name): $($_.Exception.Message) at $($_.InvocationInfo.PositionMessage)"
        }
        # A modal window that was closed has its result set; it goes away once this returns.
        if ($form.DialogResult -eq [System.Windows.Forms.DialogResult]::None) {
            Write-Result FAIL "$($modal.Name) was still open after its steps; closed"
            $form.Close()
        }
    })
    $timer.Start()
    try {
        $result = & $Show
    } finally {
        $timer.Stop()
        $timer.Dispose()
    }
    if (-not $script:Harness.Modal.Ran) { Write-Result FAIL "$Name never came up" }
    return $result
}

function Complete-Harness {
    # The last line tells the driver that the run got to its end.
    [IO.File]::AppendAllText($script:Harness.Results, "END`n")
    if ($script:Harness.Failed -gt 0) { return 1 }
    return 0
}
