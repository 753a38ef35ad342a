#!/usr/bin/env bash
# Provisions the Tolvik distro as root: packages, the service account, the
# folder layout, the server program, the tunnel connector, the secrets, the
# units and the distro commands. Safe to run again over an earlier install:
# it keeps the account, the passphrase and everything under /srv/sandbox.
#
# Usage: setup-tolvik.sh PAYLOAD_ARCHIVE ENDPOINT_FILE
#
# The account sandbox runs whatever a remote model asks, so nothing it can
# change is ever trusted here: root writes only into folders sandbox cannot
# change, never follows a link inside /srv/sandbox, and keeps both secrets
# out of sandbox's reach (see the README's provisioning section).
set -euo pipefail
# Files and folders made here get exactly the modes set below, whatever
# mask the caller had.
umask 022

# ---- Settings: outside hosts ---------------------------------------------------
# Where the tunnel connector's release downloads live (scheme and host).
CLOUDFLARED_RELEASE_HOST=${TOLVIK_CLOUDFLARED_RELEASE_HOST:-https://github.com}
# The chat service's plugins page; the wizard's ChatGptUrl names the same page.
CHATGPT_URL=${TOLVIK_CHATGPT_URL:-https://chatgpt.com/plugins}

# ---- Layout (fixed) -------------------------------------------------------------
INSTALL_ROOT=/opt/sandbox
APP_DIR=$INSTALL_ROOT/tolvik
STATE_DIR=/var/lib/tolvik
SECRETS_DIR=/opt/sandbox/secrets/system
BIN_DIR=/opt/sandbox/bin
RUNTIME_DIR=/opt/sandbox/runtime
TUNNEL_DIR=/opt/sandbox/tunnel

SANDBOX_ROOT=/srv/sandbox
TOKEN_FILE=$SECRETS_DIR/cloudflared.token
ENV_FILE=$SECRETS_DIR/tolvik.env
URL_FILE=$STATE_DIR/public-mcp-url.txt
CONNECTOR_DEB_NAME=cloudflared-linux-amd64.deb
CONNECTOR_PATH=/cloudflare/cloudflared/releases/latest/download/$CONNECTOR_DEB_NAME
# The tunnel connector's own account; it alone (and root) reads the token.
TUNNEL_USER=tolvik-tunnel
# Where earlier installs kept the URL file, in a folder sandbox owned.
OLD_URL_FILE=/srv/sandbox/system/tolvik/public-mcp-url.txt

# Temporary files and folders that must not outlive the run (secrets in
# the making, the connector download).
TEMP_FILES=()
remove_temp_files() {
  if [ ${#TEMP_FILES[@]} -gt 0 ]; then rm -rf -- "${TEMP_FILES[@]}"; fi
}
trap remove_temp_files EXIT

# Sets TEMP to a new private file beside TARGET (mode 0600, so a secret
# written into it is never readable by others, not even for a moment).
# Only for targets in folders that sandbox cannot change.
# Called directly, not in $(...), so the exit trap learns of the file.
new_temp_beside() {
  TEMP=$(mktemp "$(dirname "$1")/.$(basename "$1").XXXXXX")
  TEMP_FILES+=("$TEMP")
}

# The rest of the run changes the working folder, so relative paths are
# pinned to where the script was started.
absolute_path() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$PWD/$1" ;;
  esac
}

install_packages() {
  apt-get update
  apt-get install -y --no-install-recommends ca-certificates curl git jq lsof openssl
  rm -rf /var/lib/apt/lists/*
}

create_accounts() {
  # An existing account stays as it is, whatever its user id.
  if ! id sandbox >/dev/null 2>&1; then
    useradd --uid 2000 --user-group --create-home --home-dir "$SANDBOX_ROOT/home" \
      --shell /bin/bash sandbox
  fi
  # The connector's account: no login, no home of its own (systemd gives
  # the unit its state folder).
  if ! id "$TUNNEL_USER" >/dev/null 2>&1; then
    useradd --system --user-group --no-create-home --home-dir "/var/lib/$TUNNEL_USER" \
      --shell /usr/sbin/nologin "$TUNNEL_USER"
  fi
}

# Sets owner, group and mode of folders inside /srv/sandbox, making the
# missing ones. sandbox may swap any of these names for a link, a FIFO or
# a file at any moment (its shell jobs can outlive the server), so each
# folder is opened without following a link and changed through that
# handle; a name that is not a folder is sandbox's own business and is
# left as it is.
own_sandbox_folders() { # MODE FOLDER...
  perl -MFcntl -e '
    my ($mode, @folders) = @ARGV;
    my (undef, undef, $uid, $gid) = getpwnam("sandbox") or die "no account sandbox\n";
    for my $folder (@folders) {
      mkdir $folder, 0700;
      if (sysopen(my $fh, $folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK)) {
        chown $uid, $gid, $fh or die "chown $folder: $!\n";
        chmod oct($mode), $fh or die "chmod $folder: $!\n";
      } else {
        print STDERR "Left as it is (not a folder): $folder\n";
      }
    }' "$@"
}

create_folders() {
  install -d -m 0755 "$INSTALL_ROOT" "$BIN_DIR" "$RUNTIME_DIR" "$TUNNEL_DIR" "$STATE_DIR"
  # Its parent is root's, so sandbox cannot put anything in its place.
  install -d -o sandbox -g sandbox -m 0750 "$SANDBOX_ROOT"
  own_sandbox_folders 0750 "$SANDBOX_ROOT/home" "$SANDBOX_ROOT/jobs" "$SANDBOX_ROOT/artifacts" \
    "$SANDBOX_ROOT/logs"
  install -d -o root -g "$TUNNEL_USER" -m 0750 "$SECRETS_DIR"
}

# Installs of the earlier layout let sandbox read both secrets and change
# the URL file. The steps after this one set the new owners and modes in
# any case; this says so and removes the old URL file, as sandbox, since
# its folder is sandbox's.
note_earlier_layout() {
  local path earlier=no
  for path in "$SECRETS_DIR" "$TOKEN_FILE" "$ENV_FILE"; do
    if [ "$(stat -c %G -- "$path" 2>/dev/null)" = sandbox ]; then earlier=yes; fi
  done
  if runuser -u sandbox -- test -e "$OLD_URL_FILE"; then earlier=yes; fi
  if [ "$earlier" = yes ]; then
    echo "Moving an earlier install to the new owners and modes: tolvik.env for root only," \
      "the tunnel token for $TUNNEL_USER only, the public URL file to $URL_FILE."
    runuser -u sandbox -- rm -f -- "$OLD_URL_FILE"
  fi
}

# The program is self-contained (only glibc is linked dynamically), so
# "installing its dependencies" is checking that the payload is whole and
# that the program runs here: every file against SHA256SUMS with nothing
# unlisted, every shared library resolved, and its self-check as sandbox.
audit_server_program() {
  sha256sum --check --strict SHA256SUMS
  # Files the manifest does not name would go unchecked: refuse them.
  diff <(sed -E 's/^[0-9a-f]{64} [ *]//' SHA256SUMS | LC_ALL=C sort) \
       <(find . -type f ! -path ./SHA256SUMS -printf '%P\n' | LC_ALL=C sort)
  local libraries
  libraries=$(ldd ./brisklet)
  printf '%s\n' "$libraries"
  if grep -q 'not found' <<<"$libraries"; then
    return 1
  fi
  runuser -u sandbox -- ./brisklet --version
}

install_server_program() {
  rm -rf "$APP_DIR"
  install -d -m 0755 "$APP_DIR"
  # Owned by root from the first byte (the archive records sandbox): root
  # checks and runs ldd on these files, so sandbox must never hold them.
  tar -xzf "$PAYLOAD" -C "$APP_DIR" --no-same-owner
  cd "$APP_DIR"
  audit_server_program
}

install_connector() {
  # A private folder of its own: /tmp is open to every account.
  local download connector_deb
  download=$(mktemp -d /tmp/tolvik-connector.XXXXXX)
  TEMP_FILES+=("$download")
  connector_deb=$download/$CONNECTOR_DEB_NAME
  curl -fL --retry 3 --connect-timeout 20 -o "$connector_deb" \
    "$CLOUDFLARED_RELEASE_HOST$CONNECTOR_PATH"
  if ! dpkg -i "$connector_deb"; then
    apt-get -f install -y
  fi
  # The services run this copy, so upgrading the package changes nothing
  # until the next provisioning run.
  install -m 0755 "$(command -v cloudflared)" "$TUNNEL_DIR/cloudflared"
  rm -rf -- "$download"
}

# The token goes from jq straight into a private file: it never sits in a
# variable, on a command line or in a trace. Both fields are read before
# either file is replaced, so a bad endpoint file leaves the old ones.
write_endpoint_files() {
  local token_tmp url_tmp
  new_temp_beside "$TOKEN_FILE"
  token_tmp=$TEMP
  new_temp_beside "$URL_FILE"
  url_tmp=$TEMP
  jq -er .tunnel_token "$ENDPOINT_FILE" >"$token_tmp"
  jq -er .endpoint "$ENDPOINT_FILE" >"$url_tmp"
  chown "root:$TUNNEL_USER" "$token_tmp"
  # Readable by sandbox as before, changeable by root only.
  chown root:sandbox "$url_tmp"
  chmod 0640 "$token_tmp" "$url_tmp"
  mv -f "$token_tmp" "$TOKEN_FILE"
  mv -f "$url_tmp" "$URL_FILE"
}

# The passphrase is made once; later runs keep it and only reapply the
# owner and mode. openssl writes it straight into the private file. Only
# root reads it: systemd reads the unit's environment file before it
# drops to sandbox. The audit key, which seals the server's audit lines (see
# tolvik-activity), is made with it; rotating the passphrase keeps it.
write_server_environment() {
  local env_tmp
  if [ ! -s "$ENV_FILE" ]; then
    new_temp_beside "$ENV_FILE"
    env_tmp=$TEMP
    {
      printf 'MCP_TOKEN='
      openssl rand -hex 24
      printf 'MCP_AUDIT_KEY='
      openssl rand -hex 32
      printf '%s\n' MCP_ROOT=/srv/sandbox MCP_PORT=8787 MCP_ALLOW_OUTSIDE_ROOT=0 MCP_SHELL=bash
    } >"$env_tmp"
    mv -f "$env_tmp" "$ENV_FILE"
  elif ! grep -q '^MCP_AUDIT_KEY=' "$ENV_FILE"; then
    # A file from before the audit key: the key is added, the rest kept.
    new_temp_beside "$ENV_FILE"
    env_tmp=$TEMP
    {
      cat "$ENV_FILE"
      printf 'MCP_AUDIT_KEY='
      openssl rand -hex 32
    } >"$env_tmp"
    mv -f "$env_tmp" "$ENV_FILE"
  fi
  set_allowed_host
  chown root:root "$ENV_FILE"
  chmod 0600 "$ENV_FILE"
}

# The server answers only requests for loopback names and for the public
# host the tunnel carries (MCP_ALLOWED_HOSTS, from the endpoint URL). A
# re-run with the same endpoint changes nothing; another endpoint replaces
# the line (every other line is kept); an empty endpoint leaves no line, so
# the server answers loopback names only.
set_allowed_host() {
  local host line env_tmp
  host=$(jq -er .endpoint "$ENDPOINT_FILE")
  host=${host#*://}
  host=${host%%/*}
  host=${host%%\?*}
  if [[ $host =~ ^(.*):[0-9]+$ ]]; then host=${BASH_REMATCH[1]}; fi
  host=${host,,}
  host=${host%.}
  if [ -n "$host" ] && ! [[ $host =~ ^[a-z0-9_]([a-z0-9_.-]*[a-z0-9_])?$ ]]; then
    echo "The endpoint URL does not name a host: refusing to write MCP_ALLOWED_HOSTS." >&2
    return 1
  fi
  line=${host:+MCP_ALLOWED_HOSTS=$host}
  if [ "$(grep '^MCP_ALLOWED_HOSTS=' "$ENV_FILE" || true)" = "$line" ]; then return 0; fi
  new_temp_beside "$ENV_FILE"
  env_tmp=$TEMP
  {
    grep -v '^MCP_ALLOWED_HOSTS=' "$ENV_FILE" || true
    if [ -n "$line" ]; then printf '%s\n' "$line"; fi
  } >"$env_tmp"
  mv -f "$env_tmp" "$ENV_FILE"
}

write_tunnel_launcher() {
  cat >"$APP_DIR/cloudflare-named-tunnel.sh" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
exec /opt/sandbox/tunnel/cloudflared tunnel --no-autoupdate run --token-file /opt/sandbox/secrets/system/cloudflared.token
EOF
  chmod 0755 "$APP_DIR/cloudflare-named-tunnel.sh"
}

# Both units take from their processes what they do not need. The server
# unit keeps what a coding sandbox needs (building and running code, the
# network, ptrace of its own jobs, writing under /srv/sandbox); the tunnel
# unit runs one network program and is shut in much further.
#
# The server runs beside whatever the model runs as the same account, which
# may kill or stop it. So systemd holds its port (tolvik.socket: while the
# server restarts, connections wait in the backlog and no tool can take the
# port), restarts it whatever ended it, with no start limit that a series of
# kills could use up (a service that hits it also takes its socket down),
# and kills a server that stops feeding the watchdog from its event loop.
# From a stop to answering again: at most WatchdogSec, then TimeoutAbortSec
# for what is left of it, then RestartSec and the start (under 17 s).
#
# Its journal lines: what strangers cause (registrations and document
# fetches: 5 lines a minute each, at most 500 with MCP_LOG_BURST; requests
# for other hosts: one) is followed by one summary a minute, and failed
# consents and refused token requests are only counted, a line a minute: so
# under 40 lines in any 30 s however large the flood (about 2,000 at most).
# The rate limit leaves the rest of 10000 per 30 s for the [tool], approval
# and revocation lines, so journald never drops those for a flood (it only
# ever raises the burst with free disk).
write_units() {
  cat >/etc/systemd/system/tolvik.socket <<'EOF'
[Unit]
Description=Tolvik MCP Server socket

[Socket]
ListenStream=127.0.0.1:8787
NoDelay=true

[Install]
WantedBy=sockets.target
EOF
  cat >/etc/systemd/system/tolvik.service <<'EOF'
[Unit]
Description=Tolvik MCP Server
After=network-online.target tolvik.socket
Wants=network-online.target
Requires=tolvik.socket
StartLimitIntervalSec=0

[Service]
Type=notify
NotifyAccess=main
User=sandbox
Group=sandbox
WorkingDirectory=/srv/sandbox
EnvironmentFile=/opt/sandbox/secrets/system/tolvik.env
Environment=PATH=/opt/sandbox/runtime/node/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
Environment=HOME=/srv/sandbox/home
Environment=MCP_STATE_DIR=/var/lib/tolvik-gate
StateDirectory=tolvik-gate
StateDirectoryMode=0700
LogRateLimitIntervalSec=30s
LogRateLimitBurst=10000
ExecStart=/opt/sandbox/tolvik/brisklet
Restart=always
RestartSec=1
WatchdogSec=10
TimeoutStartSec=30
TimeoutStopSec=10
TimeoutAbortSec=5
Delegate=yes
OOMPolicy=continue
OOMScoreAdjust=-900
NoNewPrivileges=true
PrivateTmp=true
ProtectSystem=strict
ProtectHome=true
ReadWritePaths=/srv/sandbox
RestrictSUIDSGID=true
LockPersonality=true
ProtectKernelTunables=true
ProtectKernelModules=true
ProtectKernelLogs=true
ProtectClock=true
ProtectHostname=true
RestrictRealtime=true
SystemCallArchitectures=native
CapabilityBoundingSet=
UMask=0027

[Install]
WantedBy=multi-user.target
EOF
  cat >/etc/systemd/system/tolvik-tunnel.service <<'EOF'
[Unit]
Description=Cloudflare Named Tunnel for Tolvik
After=network-online.target tolvik.socket tolvik.service
Wants=network-online.target tolvik.service
Requires=tolvik.socket

[Service]
Type=simple
User=tolvik-tunnel
Group=tolvik-tunnel
Environment=HOME=/var/lib/tolvik-tunnel
ExecStart=/opt/sandbox/tolvik/cloudflare-named-tunnel.sh
Restart=always
RestartSec=5
StateDirectory=tolvik-tunnel
StateDirectoryMode=0700
NoNewPrivileges=true
PrivateTmp=true
ProtectSystem=strict
ProtectHome=true
RestrictSUIDSGID=true
LockPersonality=true
PrivateDevices=true
PrivateIPC=true
PrivateUsers=true
ProtectKernelTunables=true
ProtectKernelModules=true
ProtectKernelLogs=true
ProtectControlGroups=true
ProtectClock=true
ProtectHostname=true
ProtectProc=invisible
ProcSubset=pid
RestrictNamespaces=true
RestrictRealtime=true
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK
MemoryDenyWriteExecute=true
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallFilter=~@privileged
SystemCallErrorNumber=EPERM
CapabilityBoundingSet=
RemoveIPC=true
UMask=0077

[Install]
WantedBy=multi-user.target
EOF
}

write_commands() {
  cat >"$BIN_DIR/tolvik-status" <<'EOF'
#!/usr/bin/env bash
# Prints the state of both units and the public MCP URL, one key=value line each.
set -euo pipefail
url_file=/var/lib/tolvik/public-mcp-url.txt
server=$(systemctl is-active tolvik.service 2>/dev/null || true)
tunnel=$(systemctl is-active tolvik-tunnel.service 2>/dev/null || true)
url=not-ready
if [ -f "$url_file" ] && [ -r "$url_file" ]; then
  url=$(<"$url_file")
fi
printf 'server=%s\ntunnel=%s\nurl=%s\n' "$server" "$tunnel" "$url"
EOF
  cat >"$BIN_DIR/tolvik-passphrase" <<'EOF'
#!/usr/bin/env bash
# Prints the OAuth passphrase; only root may read it. With --rotate, replaces
# it with a fresh one first and restarts the server, which ends every grant.
set -euo pipefail
env_file=/opt/sandbox/secrets/system/tolvik.env
if [ "$EUID" -ne 0 ]; then
  echo "Execute como root dentro da distro Tolvik." >&2
  exit 1
fi
case ${1:-} in
  "") ;;
  --rotate)
    umask 077
    tmp=$(mktemp "${env_file%/*}/.tolvik.env.XXXXXX")
    trap 'rm -f "$tmp"' EXIT
    fresh=$(openssl rand -hex 24)
    [[ $fresh =~ ^[0-9a-f]{48}$ ]] || { echo "openssl rand failed" >&2; exit 1; }
    # Every other line stays as it is; the passphrase line is replaced.
    { grep -v '^MCP_TOKEN=' "$env_file" || true; printf 'MCP_TOKEN=%s\n' "$fresh"; } >"$tmp"
    chown root:root "$tmp"
    chmod 0600 "$tmp"
    mv -f "$tmp" "$env_file"
    trap - EXIT
    # The server finds its saved grants bound to the old passphrase: the
    # restart ends every one of them.
    if ! systemctl restart tolvik.service; then
      # The new passphrase is in force from the next start: show it anyway.
      echo "A passphrase foi trocada, mas tolvik.service não reiniciou." >&2
      sed -n 's/^MCP_TOKEN=//p' "$env_file"
      exit 1
    fi
    ;;
  *)
    echo "Uso: tolvik-passphrase [--rotate]" >&2
    exit 2
    ;;
esac
sed -n 's/^MCP_TOKEN=//p' "$env_file"
EOF
  cat >"$BIN_DIR/tolvik-activity" <<'EOF'
#!/usr/bin/env bash
# Prints the last N (default 50) audit lines of the server: one per tool
# call, with the client, the tool, what it was asked, how it ended and how
# long it took. Only lines the server itself sealed are shown; a line that
# another process wrote under the server's unit (with logger, say) is not.
set -euo pipefail
env_file=/opt/sandbox/secrets/system/tolvik.env
if [ "$EUID" -ne 0 ]; then
  echo "Execute como root dentro da distro Tolvik." >&2
  exit 1
fi
count=${1:-50}
if ! [[ $count =~ ^[0-9]{1,7}$ ]] || [ "$count" -eq 0 ]; then
  echo "Uso: tolvik-activity [N]   (N: quantas linhas, de 1 a 9999999; padrão 50)" >&2
  exit 2
fi
key=$(sed -n 's/^MCP_AUDIT_KEY=//p' "$env_file")
if [ -z "$key" ]; then
  echo "Falta MCP_AUDIT_KEY em $env_file: execute o instalador de novo." >&2
  exit 1
fi
journalctl --no-pager -q -o cat _SYSTEMD_UNIT=tolvik.service |
  MCP_AUDIT_KEY=$key /opt/sandbox/tolvik/brisklet --audit-verify | tail -n "$count"
EOF
  cat >"$BIN_DIR/tolvik-manage" <<'EOF'
#!/usr/bin/env bash
# Prints a one-time link to the management page (connected clients, recent
# activity, background jobs) for a browser on this computer; only root may
# ask for one. The link opens the page once, within five minutes.
set -euo pipefail
env_file=/opt/sandbox/secrets/system/tolvik.env
if [ "$EUID" -ne 0 ]; then
  echo "Execute como root dentro da distro Tolvik." >&2
  exit 1
fi
passphrase=$(sed -n 's/^MCP_TOKEN=//p' "$env_file")
if [ -z "$passphrase" ]; then
  echo "Falta MCP_TOKEN em $env_file: execute o instalador de novo." >&2
  exit 1
fi
# The passphrase reaches curl on its standard input, never on a command line
# that other accounts can read.
if ! answer=$(printf 'header = "Authorization: Bearer %s"\n' "$passphrase" |
  curl -sS --max-time 10 -K - -X POST http://127.0.0.1:8787/manage/link 2>&1); then
  echo "O servidor do Tolvik não respondeu em 127.0.0.1:8787 (systemctl status tolvik.service)." >&2
  exit 1
fi
url=$(jq -r '.url // empty' <<<"$answer" 2>/dev/null || true)
if ! [[ $url =~ ^http://localhost:[0-9]+/manage\?code=[0-9a-f]{64}$ ]]; then
  echo "O servidor do Tolvik não deu um link: ${answer:0:200}" >&2
  exit 1
fi
printf '%s\n' "$url"
EOF
  {
    cat <<'EOF'
#!/usr/bin/env bash
# Tells where to connect the chat service to this sandbox.
set -euo pipefail
EOF
    printf 'plugins_page=%q\n' "$CHATGPT_URL"
    cat <<'EOF'
url=$(cat /var/lib/tolvik/public-mcp-url.txt 2>/dev/null) || url=
[ -n "$url" ] || url=not-ready
printf 'Tolvik MCP URL: %s\n' "$url"
printf 'Abra %s e escolha Criar app.\n' "$plugins_page"
EOF
  } >"$BIN_DIR/tolvik-open-chatgpt"
  chmod 0755 "$BIN_DIR/tolvik-status" "$BIN_DIR/tolvik-passphrase" "$BIN_DIR/tolvik-open-chatgpt" \
    "$BIN_DIR/tolvik-activity" "$BIN_DIR/tolvik-manage"
}

write_wsl_conf() {
  cat >/etc/wsl.conf <<'EOF'
[boot]
systemd=true

[user]
default=sandbox

[interop]
enabled=false
appendWindowsPath=false

[automount]
enabled=false
EOF
}

enable_units() {
  systemctl daemon-reload
  systemctl enable tolvik.socket tolvik.service tolvik-tunnel.service
}

write_motd() {
  cat >/etc/motd <<'EOF'
Tolvik
Arquivos e comandos ficam isolados em /srv/sandbox.
Status: sudo /opt/sandbox/bin/tolvik-status
Passphrase OAuth: sudo /opt/sandbox/bin/tolvik-passphrase
EOF
}

main() {
  PAYLOAD=${1:?payload path is required}
  ENDPOINT_FILE=${2:?endpoint file path is required}
  PAYLOAD=$(absolute_path "$PAYLOAD")
  ENDPOINT_FILE=$(absolute_path "$ENDPOINT_FILE")
  export DEBIAN_FRONTEND=noninteractive

  install_packages
  create_accounts
  note_earlier_layout
  create_folders
  install_server_program
  install_connector
  write_endpoint_files
  write_server_environment

  write_tunnel_launcher
  write_units
  write_commands
  write_wsl_conf
  enable_units
  write_motd
  echo "Tolvik Linux setup completed."
}

main "$@"
