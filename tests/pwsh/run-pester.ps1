# Runs Pester suites and exits with the number of failed tests (0 when all pass).
#   pwsh -NoProfile -File run-pester.ps1 -Pester <path to Pester.psd1> -Path <suite> [...]
param(
    [Parameter(Mandatory)][string]$Pester,
    [Parameter(Mandatory)][string[]]$Path
)
$ErrorActionPreference = 'Stop'
Import-Module -Name (Resolve-Path -LiteralPath $Pester).Path -Force
$config = New-PesterConfiguration
$config.Run.Path = @($Path | ForEach-Object { $_ -split "," })
$config.Run.Exit = $true
$config.Output.Verbosity = 'Detailed'
$config.Output.RenderMode = 'Plaintext'
Invoke-Pester -Configuration $config
