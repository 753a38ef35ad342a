# PLACEHOLDER, to be replaced by the status window. It shows nothing.
Write-Output "status-ui.ps1: placeholder"
