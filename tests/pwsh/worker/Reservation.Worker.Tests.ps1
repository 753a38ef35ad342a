# The wizard's reservation against the real reservation Worker, served on loopback
# inside workerd with a mock of the Cloudflare API (reservation/local/run-with-service.mjs
# starts both and sets the addresses below). The other side of the contract that
# Installation.Tests.ps1 checks against a scripted stand-in.

BeforeAll {
    . "$PSScriptRoot/../support/Common.ps1"
    foreach ($name in 'TOLVIK_TEST_RESERVATION_URL', 'TOLVIK_TEST_RESERVATION_CREDENTIAL', 'TOLVIK_TEST_CLOUDFLARE_MOCK_URL') {
        if (-not [Environment]::GetEnvironmentVariable($name)) { throw "$name is not set: run this suite through run-with-service.mjs" }
    }
    $ReservationServiceUrl = $env:TOLVIK_TEST_RESERVATION_URL
    $ReservationCredential = $env:TOLVIK_TEST_RESERVATION_CREDENTIAL

    # File access rules are Windows-only: the key file is written plainly and trusted.
    Mock Write-RestrictedFile { [IO.File]::WriteAllBytes($Path, $Bytes) }
    Mock Test-RestrictedFile { $true }

    function New-InstallBase {
        $base = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        [void][IO.Directory]::CreateDirectory($base)
        $base
    }

    function Invoke-Reservation([string]$InstallBase) {
        # What the wizard does at 2 %: reserve with this installation's key, write the endpoint file.
        $json = Get-EndpointReservation -InstallationKey (Get-InstallationKey -InstallBase $InstallBase)
        $file = Join-Path $InstallBase 'endpoint.json'
        Write-EndpointFile -Path $file -Json $json
        [IO.File]::ReadAllText($file) | ConvertFrom-Json
    }

    function Get-MockState { Invoke-RestMethod -Uri "$env:TOLVIK_TEST_CLOUDFLARE_MOCK_URL/__state" }
}

Describe 'The wizard against the reservation Worker' {
    It 'gets an https endpoint under the zone and the token of the tunnel made for it' {
        $base = New-InstallBase
        $answer = Invoke-Reservation $base
        $answer.endpoint | Should -MatchExactly '^https://[a-z2-7]{24}\.tolvik\.test/mcp$'
        $label = ([Uri]$answer.endpoint).Host.Split('.')[0]
        $tunnel = @((Get-MockState).tunnels | Where-Object { $_.name -eq "tolvik-$label" })
        $tunnel.Count | Should -Be 1
        $answer.tunnel_token | Should -BeExactly $tunnel[0].token
        $record = @((Get-MockState).records | Where-Object { $_.name -eq ([Uri]$answer.endpoint).Host })
        $record[0].content | Should -BeExactly "$($tunnel[0].id).cfargotunnel.com"
    }

    It 'keeps the endpoint on a re-run over the same install base, and gives another base its own' {
        $base = New-InstallBase
        $first = Invoke-Reservation $base
        $again = Invoke-Reservation $base
        $again.endpoint | Should -BeExactly $first.endpoint
        $again.tunnel_token | Should -BeExactly $first.tunnel_token
        $other = Invoke-Reservation (New-InstallBase)
        $other.endpoint | Should -Not -Be $first.endpoint
    }

    It 'still serves a wizard that sends no key, with a new endpoint each time' {
        $a = Test-ReservationResult -Json (Get-EndpointReservation) | ConvertFrom-Json
        $b = Test-ReservationResult -Json (Get-EndpointReservation) | ConvertFrom-Json
        $a.endpoint | Should -Not -Be $b.endpoint
    }

    It 'fails with the status the wizard reports when the credential is <Name>' -TestCases @(
        @{ Name = 'missing'; Credential = $null }
        @{ Name = 'wrong'; Credential = 'not-the-credential-of-this-service' }
    ) {
        $ReservationCredential = $Credential
        { Get-EndpointReservation -InstallationKey (Get-InstallationKey -InstallBase (New-InstallBase)) } |
            Should -Throw 'O serviço de reserva do endpoint respondeu com o status 401.'
    }
}
