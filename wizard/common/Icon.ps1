# Tolvik's icon (drawn by wizard/make-icon): the bytes of an .ico file in base64. The
# build writes them in place of the marker when it composes a script, so the script
# carries its icon and reads no file beside it.

$TolvikIconBase64 = '@TOLVIK_ICON_BASE64@'

function Get-TolvikIconBytes {
    return [Convert]::FromBase64String($TolvikIconBase64)
}

function Get-TolvikIcon {
    # The icon for a window's title bar and task-bar button.
    $stream = New-Object System.IO.MemoryStream(, (Get-TolvikIconBytes))
    try {
        return New-Object System.Drawing.Icon($stream)
    } finally {
        $stream.Dispose()
    }
}
