# ---------------------------------------------------------------------------
# Root filesystem image
# ---------------------------------------------------------------------------

function Test-RootfsArchive {
    # A usable image is at least 100 MiB and lists completely as a gzip-compressed tar.
    param([Parameter(Mandatory = $true)][string]$Path)
    if (-not (Test-Path -LiteralPath $Path -PathType Leaf)) { return $false }
    $full = Resolve-FullPath $Path
    if ((New-Object System.IO.FileInfo $full).Length -lt $MinimumRootfsBytes) { return $false }
    $result = Invoke-Captured -File 'tar.exe' -Arguments @('-tzf', $full)
    return ($result.ExitCode -eq 0)
}

function Test-PrematureEnd {
    # True for the error newer runtimes raise when a body ends before its announced length.
    param($Exception)
    while ($null -ne $Exception) {
        if ($Exception.GetType().Name -eq 'HttpIOException' -and [string]$Exception.HttpRequestError -eq 'ResponseEnded') {
            return $true
        }
        $Exception = $Exception.InnerException
    }
    return $false
}

function Read-BodyChunk {
    # One read of the body. Windows PowerShell's client reports a body cut short as its
    # end; newer clients raise. Both become the end here, and the length check names it.
    param([Parameter(Mandatory = $true)]$Stream, [Parameter(Mandatory = $true)][byte[]]$Buffer)
    try {
        return $Stream.Read($Buffer, 0, $Buffer.Length)
    } catch {
        if (Test-PrematureEnd $_.Exception) { return 0 }
        throw
    }
}

$MaximumRedirects = 5

function New-HttpGetRequest {
    # A GET with the wizard's user agent and time-outs. Redirects are followed by
    # Get-HttpResponse, which checks where each one leads.
    param([Parameter(Mandatory = $true)][string]$Uri)
    $request = [System.Net.WebRequest]::Create($Uri)
    $request.Method = 'GET'
    $request.UserAgent = $UserAgent
    $request.Timeout = $ResponseTimeoutMs
    $request.ReadWriteTimeout = $ReadTimeoutMs
    $request.AllowAutoRedirect = $false
    return $request
}

function Get-RedirectTarget {
    # Where a redirect from From leads. A download that began over https stays on https:
    # a redirect to any other scheme is refused.
    param([Parameter(Mandatory = $true)][System.Uri]$From, [AllowEmptyString()][AllowNull()][string]$Location)
    if ([string]::IsNullOrEmpty($Location)) { throw "O servidor de $From redirecionou sem dizer para onde." }
    $target = New-Object System.Uri($From, $Location)
    if ($From.Scheme -eq 'https' -and $target.Scheme -ne 'https') {
        throw "O download de $From foi redirecionado para um endereço sem https ($target) e foi recusado."
    }
    if ($target.Scheme -ne 'https' -and $target.Scheme -ne 'http') {
        throw "O download de $From foi redirecionado para $target e foi recusado."
    }
    return $target
}

function Get-HttpResponse {
    # The response to a GET of Uri, following at most $MaximumRedirects redirects, each
    # checked by Get-RedirectTarget. An error status raises the client's error.
    param([Parameter(Mandatory = $true)][string]$Uri)
    $current = New-Object System.Uri($Uri)
    for ($hop = 0; $hop -le $MaximumRedirects; $hop++) {
        $response = (New-HttpGetRequest -Uri $current.AbsoluteUri).GetResponse()
        $status = [int]$response.StatusCode
        if (@(301, 302, 303, 307, 308) -notcontains $status) { return $response }
        $location = $response.Headers['Location']
        $response.Close()
        $current = Get-RedirectTarget -From $current -Location $location
    }
    throw "O download de $Uri foi redirecionado vezes demais."
}

function Receive-DownloadAttempt {
    # One attempt: the body goes into Partial with progress after every read.
    param(
        [Parameter(Mandatory = $true)][string]$Uri,
        [Parameter(Mandatory = $true)][string]$Partial,
        [Parameter(Mandatory = $true)][int]$Attempt
    )
    $response = Get-HttpResponse -Uri $Uri
    $count = [long]0
    $total = [long]-1
    try {
        $total = $response.ContentLength
        $totalText = if ($total -gt 0) { Format-Mebibytes $total } else { '?' }
        $body = $response.GetResponseStream()
        try {
            # A new file: a name left there (a link, too) was deleted before the attempt.
            $file = New-Object System.IO.FileStream $Partial, ([System.IO.FileMode]::CreateNew), ([System.IO.FileAccess]::Write), ([System.IO.FileShare]::None)
            try {
                $buffer = New-Object byte[] $DownloadBufferBytes
                while ($true) {
                    $read = Read-BodyChunk -Stream $body -Buffer $buffer
                    if ($read -le 0) { break }
                    $file.Write($buffer, 0, $read)
                    $count += $read
                    $percent = 0
                    if ($total -gt 0) { $percent = [int][Math]::Floor([decimal]$count * 100 / $total) }
                    Set-Progress -Value $percent -Text "Baixando Ubuntu 24.04 - $(Format-Mebibytes $count) MB de $totalText MB (tentativa $Attempt/$DownloadAttempts)"
                }
            } finally {
                $file.Dispose()
            }
        } finally {
            $body.Dispose()
        }
    } finally {
        $response.Close()
    }
    if ($total -gt 0 -and $count -ne $total) {
        throw "Download incompleto: $count de $total bytes"
    }
}

function Invoke-DownloadWithProgress {
    # Up to three attempts, each from the start; returns when OutFile holds a valid image
    # (and, when Sha256 is given, one with that SHA-256).
    param([Parameter(Mandatory = $true)][string]$Uri, [Parameter(Mandatory = $true)][string]$OutFile, [string]$Sha256 = '')
    Enable-ModernTls
    $target = Resolve-FullPath $OutFile
    $partial = "$target.part"
    for ($attempt = 1; $attempt -le $DownloadAttempts; $attempt++) {
        Remove-Quietly $partial
        try {
            Receive-DownloadAttempt -Uri $Uri -Partial $partial -Attempt $attempt
            if ([System.IO.File]::Exists($target)) { [System.IO.File]::Delete($target) }
            [System.IO.File]::Move($partial, $target)
            Set-Progress -Value 100 -Text 'Validando a imagem baixada...'
            # The checksum first: nothing reads an image that is not Ubuntu's.
            if ($Sha256.Length -gt 0 -and (Get-FileSha256 -Path $target) -ne $Sha256.ToLowerInvariant()) {
                throw "A imagem baixada não confere com a soma SHA-256 publicada pelo Ubuntu ($RootfsChecksumsUrl)."
            }
            if (-not (Test-RootfsArchive -Path $target)) {
                throw 'A imagem baixada esta corrompida ou incompleta.'
            }
            Set-Progress -Value 100 -Text 'Download e validacao concluidos'
            return
        } catch {
            $failure = Get-InnerException $_
            Remove-Quietly $partial
            Remove-Quietly $target
            if ($attempt -ge $DownloadAttempts) { throw $failure }
            Set-Progress -Value 0 -Text "Falha no download. Tentando novamente ($($attempt + 1)/$DownloadAttempts)..."
            Start-Sleep -Seconds $DownloadRetryPauseSeconds
        }
    }
}

function Get-FileSha256 {
    # Lower-case hexadecimal.
    param([Parameter(Mandatory = $true)][string]$Path)
    $stream = [System.IO.File]::OpenRead((Resolve-FullPath $Path))
    $sha = [System.Security.Cryptography.SHA256]::Create()
    try {
        $hash = $sha.ComputeHash($stream)
    } finally {
        $sha.Dispose()
        $stream.Dispose()
    }
    return (($hash | ForEach-Object { $_.ToString('x2', [System.Globalization.CultureInfo]::InvariantCulture) }) -join '')
}

function Get-UrlFileName {
    param([Parameter(Mandatory = $true)][string]$Url)
    $segments = ([System.Uri]$Url).Segments
    return [System.Uri]::UnescapeDataString($segments[$segments.Length - 1])
}

function ConvertFrom-ChecksumList {
    # The SHA-256 that a SHA256SUMS text gives for FileName ("<hex> *name" or "<hex>  name"),
    # in lower case; nothing when the list does not name the file.
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Text, [Parameter(Mandatory = $true)][string]$FileName)
    foreach ($line in ($Text -split "`r`n|`n")) {
        if ($line -match '^\s*([0-9A-Fa-f]{64}) [ *](.+?)\s*$' -and $Matches[2] -ceq $FileName) {
            return $Matches[1].ToLowerInvariant()
        }
    }
    return $null
}

function Get-TextByHttp {
    # A small UTF-8 text by GET; redirects are followed, an error status raises.
    param([Parameter(Mandatory = $true)][string]$Uri, [Parameter(Mandatory = $true)][long]$MaxBytes)
    Enable-ModernTls
    $response = Get-HttpResponse -Uri $Uri
    try {
        return (Read-ResponseText -Response $response -MaxBytes $MaxBytes -TooLarge "A resposta de $Uri é grande demais.")
    } finally {
        $response.Close()
    }
}

function Get-RootfsChecksum {
    # The SHA-256 that Ubuntu publishes for the image, from the list beside it.
    $name = Get-UrlFileName $RootfsUrl
    try {
        $list = Get-TextByHttp -Uri $RootfsChecksumsUrl -MaxBytes $ChecksumsMaxBytes
    } catch {
        throw "Não foi possível obter a lista de somas SHA-256 da imagem ($RootfsChecksumsUrl): $((Get-InnerException $_).Message)"
    }
    $sum = ConvertFrom-ChecksumList -Text $list -FileName $name
    if ($null -eq $sum) { throw "A lista de somas SHA-256 ($RootfsChecksumsUrl) não contém $name." }
    return $sum
}

function New-DistroFolder {
    # `distro` in the install base, or `distro-<time stamp>` beside an earlier one.
    param([Parameter(Mandatory = $true)][string]$InstallBase)
    $folder = [System.IO.Path]::Combine((Resolve-FullPath $InstallBase), 'distro')
    if (Test-Path -LiteralPath $folder) {
        $folder = [System.IO.Path]::Combine((Resolve-FullPath $InstallBase), 'distro-' + (Get-TimeStamp))
    }
    # The distro's disk holds its secrets: open to this account and the administrators only.
    Set-PrivateFolderAccess -Path $folder -Account (Get-CurrentUserSid) -Rights Modify
    return $folder
}

function Install-DistroImage {
    # The image step and the import, for a distro that is not registered yet.
    param([Parameter(Mandatory = $true)][string]$InstallBase)
    $image = [System.IO.Path]::Combine((Resolve-FullPath $InstallBase), $RootfsFileName)
    # Root runs what the image holds: it must be the one Ubuntu published.
    $sha256 = Get-RootfsChecksum
    # The checksum before the listing: tar reads only what Ubuntu published.
    if ([System.IO.File]::Exists($image) -and (Get-FileSha256 -Path $image) -eq $sha256 -and (Test-RootfsArchive -Path $image)) {
        Set-Progress -Value 100 -Text 'Imagem existente validada'
    } else {
        Remove-Quietly $image
        Invoke-DownloadWithProgress -Uri $RootfsUrl -OutFile $image -Sha256 $sha256
    }
    Set-Progress -Value 65 -Text 'Importando o Tolvik no WSL2...'
    $folder = New-DistroFolder -InstallBase $InstallBase
    Invoke-Checked -File 'wsl.exe' -Arguments @('--import', $Distro, $folder, $image, '--version', '2')
}
