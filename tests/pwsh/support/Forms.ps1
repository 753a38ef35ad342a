# The Windows Forms stand-in for the window suites. Dot-source it from a BeforeAll block
# after Common.ps1 (or alone, for scripts that need nothing else):
#
#   BeforeAll { . "$PSScriptRoot/support/Forms.ps1"; Import-FormsStandIn }
#
# The assembly is compiled once per source hash and cached in the build folder.

$FormsCacheDir = if ($env:TOLVIK_PWSH_CACHE) { $env:TOLVIK_PWSH_CACHE } else { Join-Path ([IO.Path]::GetTempPath()) 'tolvik-pwsh-cache' }
[void][IO.Directory]::CreateDirectory($FormsCacheDir)

function Import-FormsStandIn {
    if (-not ('System.Windows.Forms.Form' -as [type])) {
        $source = Join-Path $PSScriptRoot 'FormsStandIn.cs'
        $hash = (Get-FileHash -LiteralPath $source -Algorithm SHA256).Hash.Substring(0, 16)
        $dll = Join-Path $FormsCacheDir "FormsStandIn-$hash.dll"
        if (-not (Test-Path -LiteralPath $dll)) {
            $temp = "$dll.$PID.tmp"
            Add-Type -TypeDefinition ([IO.File]::ReadAllText($source)) -OutputAssembly $temp -OutputType Library `
                -ReferencedAssemblies System.Drawing.Primitives, System.Drawing.Common, System.Collections, System.ComponentModel.Primitives -ErrorAction Stop
            Move-Item -LiteralPath $temp -Destination $dll -Force
        }
        Add-Type -LiteralPath $dll
    }
    Reset-FormsStandIn
}

function Reset-FormsStandIn {
    # Forgets what earlier tests showed, clicked and copied.
    [System.Windows.Forms.Application]::Reset()
    [System.Windows.Forms.Clipboard]::Reset()
    [System.Windows.Forms.MessageBox]::Calls.Clear()
    [System.Windows.Forms.MessageBox]::Answer = 'OK'
    [System.Windows.Forms.Form]::ModalHandler = $null
    [System.Windows.Forms.Form]::Shown.Clear()
    [System.Windows.Forms.FolderBrowserDialog]::NextResult = 'Cancel'
    [System.Windows.Forms.FolderBrowserDialog]::NextPath = ''
    [System.Windows.Forms.FolderBrowserDialog]::Opened.Clear()
    [System.Windows.Forms.Timer]::Created.Clear()
}

function Set-ModalHandler([scriptblock]$Body) {
    # Plays the user's part in every modal form: $Body gets the form as its argument.
    [System.Windows.Forms.Form]::ModalHandler = [Action[System.Windows.Forms.Form]]$Body
}

function Find-Control($Parent, [string]$Text, [string]$Kind) {
    # Controls below Parent (depth first) whose text is Text and, when given, whose type is Kind.
    foreach ($control in $Parent.Controls) {
        if ($control.Text -ceq $Text -and (-not $Kind -or $control.GetType().Name -eq $Kind)) { $control }
        Find-Control $control $Text $Kind
    }
}

function Get-FontText($Font) {
    # The stand-in font object that the scripts' font seam returns in the tests, as text.
    if ($null -eq $Font) { return $null }
    '{0} {1} {2}' -f $Font.Family, $Font.Size, $Font.Style
}
