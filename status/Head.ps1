# Tolvik status window.
#
# Windows PowerShell 5.1 script, started unelevated and without arguments. It opens one
# window that tells whether the sandbox server and the tunnel are running and shows the
# public MCP endpoint, with a button that copies the endpoint, one that opens the chat
# service's plugins page and one that opens the page of connections in the browser. All it shows comes from the distro's status command, run as
# root every five seconds; when that cannot be run, both show as offline and nothing
# else is said.
#
# Dot-sourcing the script defines its settings and functions and runs nothing, which
# is how the tests load it; the window opens only when the script is started.
#
# The file is UTF-8 with a byte-order mark so that Windows PowerShell reads the
# Portuguese texts and the status marks as UTF-8.

$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 2.0

# ---------------------------------------------------------------------------
# Settings
# ---------------------------------------------------------------------------

$Distro = 'Tolvik'
$ChatGptUrl = 'https://chatgpt.com/plugins'
# Prints server=, tunnel= and url= lines (see provisioning/setup-tolvik.sh).
$StatusCommand = '/opt/sandbox/bin/tolvik-status'
$RefreshIntervalMs = 5000
# Prints a one-time link to the management page (connected clients, recent activity),
# served by the distro on its loopback port, which WSL forwards to Windows' localhost.
$ManageCommand = '/opt/sandbox/bin/tolvik-manage'
$ManageLinkPattern = '^http://localhost:(\d{1,5})/manage\?code=[0-9a-f]{64}$'
$LocalPortTimeoutMs = 2000

$OnlineMark = '●'
$OfflineMark = '○'
$StartingMark = '◐'
# After Windows starts, the distro boots in the background (started at logon) and the
# status command cannot answer until it is up: for this long after the window opens,
# no answer reads as starting rather than offline.
$StartingGraceSeconds = 180

# The controls that Refresh-State updates, once the window is built, and what the window
# knows of the start: when it opened, and whether the status command has answered yet.
$script:StatusLabel = $null
$script:EndpointBox = $null
$script:OpenedAt = $null
$script:Answered = $false
