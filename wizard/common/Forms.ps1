# ---------------------------------------------------------------------------
# Windows Forms and the shell: each function wraps one platform call, so the logic
# around them can be tested with mocks where Windows is not at hand.
# ---------------------------------------------------------------------------

function Initialize-WindowsForms {
    Add-Type -AssemblyName System.Windows.Forms
    Add-Type -AssemblyName System.Drawing
    [System.Windows.Forms.Application]::EnableVisualStyles()
}

function Show-MessageBox {
    param(
        [Parameter(Mandatory = $true)][string]$Text,
        [string]$Caption = 'Tolvik',
        [string]$Buttons = 'OK',
        [string]$Icon = 'None'
    )
    $result = [System.Windows.Forms.MessageBox]::Show($Text, $Caption,
        [System.Windows.Forms.MessageBoxButtons]$Buttons, [System.Windows.Forms.MessageBoxIcon]$Icon)
    return $result.ToString()
}

function Set-ClipboardText {
    param([Parameter(Mandatory = $true)][string]$Text)
    [System.Windows.Forms.Clipboard]::SetText($Text)
}

function Get-WindowsFolder {
    # From the system's known folder, not the environment.
    $folder = [Environment]::GetFolderPath([Environment+SpecialFolder]::Windows)
    if ([string]::IsNullOrEmpty($folder)) { throw 'A pasta do Windows não foi encontrada.' }
    return $folder
}

function Get-ShellOpenStartInfo {
    # Explorer from the Windows folder, given the file, folder or address. Started from
    # an elevated process it hands the target to the user's running shell and ends, so
    # the program that opens it (chosen by the user's own settings) never runs elevated.
    param([Parameter(Mandatory = $true)][string]$Target)
    $windows = Get-WindowsFolder
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = [System.IO.Path]::Combine($windows, 'explorer.exe')
    $info.WorkingDirectory = [System.IO.Path]::Combine($windows, 'System32')
    $info.Arguments = '"' + $Target.Replace('"', '') + '"'
    $info.UseShellExecute = $false
    return $info
}

function Open-WithDefaultProgram {
    # Files, folders and addresses go to the program the user's shell associates with them.
    param([Parameter(Mandatory = $true)][string]$Target)
    $process = [System.Diagnostics.Process]::Start((Get-ShellOpenStartInfo -Target $Target))
    if ($null -ne $process) { $process.Dispose() }
}

function New-TolvikFont {
    param(
        [Parameter(Mandatory = $true)][string]$Family,
        [Parameter(Mandatory = $true)][single]$Size,
        [string]$Style = 'Regular'
    )
    return New-Object System.Drawing.Font($Family, $Size, [System.Drawing.FontStyle]$Style)
}

function Get-ApplicationIcon {
    return [System.Drawing.SystemIcons]::Application
}

function Get-DesktopFolder {
    $folder = [Environment]::GetFolderPath([Environment+SpecialFolder]::Desktop)
    if ([string]::IsNullOrEmpty($folder)) { throw 'A pasta da área de trabalho não foi encontrada.' }
    return $folder
}

function ConvertTo-Color {
    # (red, green, blue) or a named colour of Windows Forms.
    param([Parameter(Mandatory = $true)][object]$Value)
    if ($Value -is [string]) { return [System.Drawing.Color]::FromName($Value) }
    $rgb = @($Value)
    return [System.Drawing.Color]::FromArgb([int]$rgb[0], [int]$rgb[1], [int]$rgb[2])
}
