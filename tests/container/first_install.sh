#!/usr/bin/env bash
# A first installation on a fresh distro, then the services it sets up:
# layout, account, files, units, the running server and connector, the
# hardening as a shell command of the server sees it, and the commands.
. "$(dirname "$0")/lib.sh"

boot_container first
serve_connector_package
# The first download attempt is answered 503: the run must retry, follow
# the redirect to the package and go on.
release_mode flaky
TOKEN=$(new_token)
URL=https://tolvik-4f2a.example.test/mcp
stage_install_files "$(endpoint_json "$TOKEN" "$URL")"
# Traced with bash -x: the secrets must stay out of the trace as well.
PROVISION_SHELL_FLAGS=-x provision
FIRST_OUT=$RUN_OUT FIRST_ERR=$RUN_ERR

section "the run"
expect_eq "exit status 0" 0 "$RUN_STATUS"
expect_eq "last line" "Tolvik Linux setup completed." "$(last_line "$RUN_OUT")"
expect_eq "download retried once after the 503" 2 "$(release_requests)"
# Nothing below means anything without a finished run.
if [ "$RUN_STATUS" -ne 0 ]; then show_run; finish; exit 1; fi
expect_eq "downloaded package removed, with its private folder" "" "$(in_ct find /tmp -maxdepth 1 -name 'tolvik-connector.*')"
expect_eq "package index lists deleted" "" "$(in_ct ls -A /var/lib/apt/lists)"
expect_eq "the six packages installed" "ii ii ii ii ii ii" \
  "$(in_ct dpkg-query -W -f '${db:Status-Abbrev}\n' ca-certificates curl git jq lsof openssl | tr -s ' \n' ' ' | sed 's/ $//')"

PASSPHRASE=$(passphrase_of_container)
SECRETS=$TEST_WORK/secrets
(umask 077 && printf '%s\n%s\n' "$TOKEN" "$PASSPHRASE" >"$SECRETS")
expect_match "passphrase is 48 lower-case hex characters" '^[0-9a-f]{48}$' "$PASSPHRASE"
expect_no_secret_in "no secret in the output or the trace" "$SECRETS" "$FIRST_OUT" "$FIRST_ERR"
expect_match "the run was traced" '\+ jq -er \.tunnel_token' "$(cat "$FIRST_ERR")"

section "account"
expect_eq "passwd entry" "sandbox:x:2000:2000::/srv/sandbox/home:/bin/bash" "$(in_ct getent passwd sandbox)"
expect_eq "primary group sandbox, no others" "sandbox" "$(in_ct id -Gn sandbox)"
expect_match "no password" '^[!*]' "$(in_ct getent shadow sandbox | cut -d: -f2)"
expect_true "home filled from the skeleton" in_ct cmp /etc/skel/.bashrc /srv/sandbox/home/.bashrc
tunnel_entry=$(in_ct getent passwd tolvik-tunnel)
expect_match "tunnel account: own group, no login, state folder as home" \
  '^tolvik-tunnel:x:[0-9]+:[0-9]+::/var/lib/tolvik-tunnel:/usr/sbin/nologin$' "$tunnel_entry"
tunnel_uid=$(cut -d: -f3 <<<"$tunnel_entry")
expect_true "tunnel account is a system account (uid $tunnel_uid)" test "${tunnel_uid:-1000}" -lt 1000
expect_eq "tunnel account: its own group only" "tolvik-tunnel" "$(in_ct id -Gn tolvik-tunnel)"

section "folders"
while read -r path want <&3; do
  expect_eq "folder $path" "$want" "$(meta "$path")"
done 3<<'EOF'
/opt/sandbox root:root 755
/opt/sandbox/bin root:root 755
/opt/sandbox/runtime root:root 755
/opt/sandbox/tunnel root:root 755
/srv/sandbox sandbox:sandbox 750
/srv/sandbox/home sandbox:sandbox 750
/srv/sandbox/jobs sandbox:sandbox 750
/srv/sandbox/artifacts sandbox:sandbox 750
/srv/sandbox/logs sandbox:sandbox 750
/var/lib/tolvik root:root 755
/opt/sandbox/secrets/system root:tolvik-tunnel 750
/opt/sandbox/tolvik root:root 755
/opt/sandbox/secrets root:root 755
EOF
expect_eq "runtime folder empty" "" "$(in_ct ls -A /opt/sandbox/runtime)"
expect_false "no folder /srv/sandbox/system" in_ct test -e /srv/sandbox/system
expect_eq "jobs, artifacts, logs empty" "" "$(in_ct ls -A /srv/sandbox/jobs /srv/sandbox/artifacts /srv/sandbox/logs | grep -v -e '^$' -e ':$' || true)"

section "files"
while read -r path want <&3; do
  expect_eq "file $path" "$want" "$(meta "$path")"
done 3<<'EOF'
/opt/sandbox/tunnel/cloudflared root:root 755
/opt/sandbox/secrets/system/cloudflared.token root:tolvik-tunnel 640
/var/lib/tolvik/public-mcp-url.txt root:sandbox 640
/opt/sandbox/secrets/system/tolvik.env root:root 600
/opt/sandbox/tolvik/cloudflare-named-tunnel.sh root:root 755
/etc/systemd/system/tolvik.socket root:root 644
/etc/systemd/system/tolvik.service root:root 644
/etc/systemd/system/tolvik-tunnel.service root:root 644
/opt/sandbox/bin/tolvik-status root:root 755
/opt/sandbox/bin/tolvik-passphrase root:root 755
/opt/sandbox/bin/tolvik-open-chatgpt root:root 755
/opt/sandbox/bin/tolvik-activity root:root 755
/opt/sandbox/bin/tolvik-manage root:root 755
/etc/wsl.conf root:root 644
/etc/motd root:root 644
/opt/sandbox/tolvik/brisklet root:root 755
/opt/sandbox/tolvik/README.md root:root 644
/opt/sandbox/tolvik/SHA256SUMS root:root 644
/opt/sandbox/tolvik/licenses root:root 755
EOF
expect_eq "everything in APP_DIR belongs to root" "" \
  "$(in_ct find /opt/sandbox/tolvik \( ! -user root -o ! -group root \) -print)"
expect_eq "APP_DIR holds the payload and the launcher" \
  "$(tar -tzf "$PAYLOAD" | sed -e 's|^\./||' -e 's|/$||' -e '/^$/d' | LC_ALL=C sort | tr '\n' ' ')cloudflare-named-tunnel.sh " \
  "$(in_ct find /opt/sandbox/tolvik -mindepth 1 -printf '%P\n' | grep -v '^cloudflare-named-tunnel.sh$' | LC_ALL=C sort | tr '\n' ' ')cloudflare-named-tunnel.sh "
expect_true "connector copy is the packaged program" in_ct cmp /usr/bin/cloudflared /opt/sandbox/tunnel/cloudflared
for name in cloudflare-named-tunnel.sh tolvik.socket tolvik.service tolvik-tunnel.service wsl.conf motd; do
  case $name in
    cloudflare-named-tunnel.sh) path=/opt/sandbox/tolvik/$name ;;
    *.service | *.socket) path=/etc/systemd/system/$name ;;
    *) path=/etc/$name ;;
  esac
  expect_true "$path byte for byte" cmp -s "$HERE/expected/$name" <(in_ct cat "$path")
done
expect_true "token file: the token and one line feed" \
  cmp -s <(in_ct cat /opt/sandbox/secrets/system/cloudflared.token) <(printf '%s\n' "$TOKEN")
expect_true "URL file: the endpoint and one line feed" \
  cmp -s <(in_ct cat /var/lib/tolvik/public-mcp-url.txt) <(printf '%s\n' "$URL")
AUDIT_KEY=$(in_ct sed -n 's/^MCP_AUDIT_KEY=//p' /opt/sandbox/secrets/system/tolvik.env)
expect_match "tolvik.env: an audit key of 64 hex" '^[0-9a-f]{64}$' "$AUDIT_KEY"
expect_true "tolvik.env: the seven lines" cmp -s <(in_ct cat /opt/sandbox/secrets/system/tolvik.env) \
  <(printf '%s\n' "MCP_TOKEN=$PASSPHRASE" "MCP_AUDIT_KEY=$AUDIT_KEY" MCP_ROOT=/srv/sandbox MCP_PORT=8787 \
    MCP_ALLOW_OUTSIDE_ROOT=0 MCP_SHELL=bash MCP_ALLOWED_HOSTS=tolvik-4f2a.example.test)

section "units before start"
expect_eq "the socket and both units enabled" "enabled enabled enabled" \
  "$(in_ct systemctl is-enabled tolvik.socket tolvik.service tolvik-tunnel.service | tr '\n' ' ' | sed 's/ $//')"
expect_eq "enabled, not started: status" "$(printf 'server=inactive\ntunnel=inactive\nurl=%s' "$URL")" \
  "$(in_ct /opt/sandbox/bin/tolvik-status)"

section "services running"
in_ct systemctl start tolvik.service tolvik-tunnel.service
health() { in_ct curl -fsS --max-time 2 http://127.0.0.1:8787/health 2>/dev/null; }
wait_until 120 health >/dev/null || true
expect_eq "/health on 127.0.0.1:8787" '{"status":"ok"}' "$(health || true)"
report_ready() { in_ct test -s /var/lib/tolvik-tunnel/connector-report; }
wait_until 120 report_ready || true
expect_eq "status while running" "$(printf 'server=active\ntunnel=active\nurl=%s' "$URL")" \
  "$(in_ct /opt/sandbox/bin/tolvik-status)"
expect_eq "connector ran as its own account, read the token, tolvik.env and /srv/sandbox closed to it" \
  "$(printf 'user=tolvik-tunnel\ntoken_sha256=%s\nenv_readable=no\nsrv_writable=no' "$(printf '%s' "$TOKEN" | sha256sum | cut -d' ' -f1)")" \
  "$(in_ct cat /var/lib/tolvik-tunnel/connector-report 2>&1)"
expect_eq "the tunnel's state folder is private to its account" "tolvik-tunnel:tolvik-tunnel 700" \
  "$(meta /var/lib/tolvik-tunnel)"
expect_eq "connector still running, never restarted" "running 0" \
  "$(in_ct systemctl show -P SubState tolvik-tunnel.service) $(in_ct systemctl show -P NRestarts tolvik-tunnel.service)"

section "MCP with the passphrase"
status_of() { tail -n 1 <<<"$1"; }
expect_eq "a wrong bearer value is refused" 401 \
  "$(status_of "$(mcp_post "not-the-passphrase-0123456789" '{"jsonrpc":"2.0","id":1,"method":"tools/list"}')")"
listing=$(mcp_post "$PASSPHRASE" '{"jsonrpc":"2.0","id":1,"method":"tools/list"}')
expect_eq "tools/list answers 200" 200 "$(status_of "$listing")"
expect_match "tools/list names the bash tool" '"name":"bash"' "$listing"

probe=$(cat <<'EOF'
for d in /etc /opt /opt/sandbox/tolvik; do
  if err=$(touch "$d/tolvik-probe" 2>&1); then echo "PROBE write $d: ok"; else echo "PROBE write $d: ${err##*: }"; fi
done
echo shell > /srv/sandbox/shell-probe.txt && echo "PROBE write /srv/sandbox: ok"
echo private > /tmp/tool-tmp-probe
if [ -e /tmp/tolvik-installer ]; then echo "PROBE tmp: shared"; else echo "PROBE tmp: private"; fi
echo "PROBE MCP_TOKEN: ${MCP_TOKEN-unset}"
echo "PROBE NoNewPrivs: $(awk '/^NoNewPrivs/ {print $2}' /proc/self/status)"
echo "PROBE user: $(id -un) $PWD"
env
EOF
)
command_json=$(printf '%s' "$probe" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')
probe_text=$(tool_text "$PASSPHRASE" bash "{\"command\":$command_json}")
printf '%s\n' "$probe_text" >"$TEST_WORK/probe.txt"
while IFS= read -r want <&3; do
  expect_true "bash tool: $want" grep -qxF "$want" "$TEST_WORK/probe.txt"
done 3<<'EOF'
PROBE write /etc: Read-only file system
PROBE write /opt: Read-only file system
PROBE write /opt/sandbox/tolvik: Read-only file system
PROBE write /srv/sandbox: ok
PROBE tmp: private
PROBE MCP_TOKEN: unset
PROBE NoNewPrivs: 1
PROBE user: sandbox /srv/sandbox
EOF
expect_no_secret_in "the passphrase is not in a tool's environment" "$SECRETS" "$TEST_WORK/probe.txt"
expect_false "the tool's /tmp is not the distro's /tmp" in_ct test -e /tmp/tool-tmp-probe
# The server unit's file mask: what the tools make is the sandbox's alone.
expect_eq "the shell's file belongs to sandbox" "sandbox:sandbox 640" "$(meta /srv/sandbox/shell-probe.txt)"
written=$(tool_text "$PASSPHRASE" write_file '{"file_path":"written-by-server.txt","content":"from the server\n"}')
expect_eq "write_file inside /srv/sandbox" "from the server" "$(in_ct cat /srv/sandbox/written-by-server.txt 2>&1)"
[ "$(in_ct cat /srv/sandbox/written-by-server.txt 2>/dev/null)" == "from the server" ] || echo "     write_file said: $written"

section "background jobs"
job=$(tool_text "$PASSPHRASE" job_start \
  '{"command":"setsid sh -c \"echo \\$$ >/srv/sandbox/detached.pid; exec sleep 301\" </dev/null >/dev/null 2>&1 & echo started; exec sleep 302"}')
job_id=$(sed -n 's/^\[job \([0-9]*\): running for [0-9.]* s\]$/\1/p' <<<"$job")
expect_match "job_start: a running job" '^[0-9]+$' "$job_id"
[[ $job_id =~ ^[0-9]+$ ]] || { echo "     job_start said: $job"; job_id=0; }
expect_eq "the job's folder belongs to sandbox" "sandbox:sandbox 750" "$(meta "/srv/sandbox/jobs/$job_id")"
expect_eq "its output file too" "sandbox:sandbox 640" "$(meta "/srv/sandbox/jobs/$job_id/output")"
expect_eq "the output file holds what the job printed" "started" "$(in_ct cat "/srv/sandbox/jobs/$job_id/output" 2>&1)"
detached=$(in_ct cat /srv/sandbox/detached.pid 2>/dev/null || echo 0)
expect_match "a process that left the job's session runs in a call's cgroup under tools" \
  '^0::/.*/tools/call-[0-9]+$' "$(in_ct grep '^0::' "/proc/$detached/cgroup" 2>&1)"
stopped=$(tool_text "$PASSPHRASE" job_stop "{\"job_id\":$job_id}")
expect_match "job_stop: the status line" "^\[job $job_id: killed by SIG(TERM|KILL) after [0-9]+\.[0-9] s\]$" "$stopped"
expect_false "job_stop ended the detached process too" in_ct kill -0 "$detached"

in_ct sh -c 'for f in /proc/[0-9]*/cmdline; do tr "\0" " " <"$f"; echo; done' >"$TEST_WORK/cmdlines.txt" 2>/dev/null || true
expect_match "process list captured" 'cloudflare-named-tunnel|cloudflared' "$(cat "$TEST_WORK/cmdlines.txt")"
expect_no_secret_in "no secret on any command line" "$SECRETS" "$TEST_WORK/cmdlines.txt"

for unit in tolvik.service tolvik-tunnel.service; do
  security=$(in_ct systemd-analyze security --no-pager "$unit" 2>&1 | tail -n 1)
  expect_match "systemd-analyze security rates $unit" "Overall exposure level for $unit: [0-9.]+" "$security"
  echo "     $security"
done

section "distro commands"
expect_eq "tolvik-passphrase as root" "$PASSPHRASE" "$(in_ct /opt/sandbox/bin/tolvik-passphrase)"
as_user sandbox /opt/sandbox/bin/tolvik-passphrase >"$TEST_WORK/pp.out" 2>"$TEST_WORK/pp.err" && pp_status=0 || pp_status=$?
expect_eq "tolvik-passphrase as sandbox: exit 1" 1 "$pp_status"
expect_eq "tolvik-passphrase as sandbox: nothing on stdout" "" "$(cat "$TEST_WORK/pp.out")"
expect_eq "tolvik-passphrase as sandbox: the message" "Execute como root dentro da distro Tolvik." "$(cat "$TEST_WORK/pp.err")"
hint() { printf 'Tolvik MCP URL: %s\nAbra %s e escolha Criar app.' "$1" "$CHAT_PAGE"; }
expect_eq "tolvik-open-chatgpt as sandbox" "$(hint "$URL")" "$(as_user sandbox /opt/sandbox/bin/tolvik-open-chatgpt)"
expect_eq "tolvik-open-chatgpt for a user who cannot read the URL" "$(hint not-ready)" \
  "$(as_user nobody /opt/sandbox/bin/tolvik-open-chatgpt)"
expect_eq "tolvik-status for a user who cannot see /srv/sandbox" \
  "$(printf 'server=active\ntunnel=active\nurl=not-ready')" "$(as_user nobody /opt/sandbox/bin/tolvik-status)"

section "stopping the server's socket stops the server and the tunnel"
# tolvik.service alone would be started again by the next connection to
# its socket: stopping Tolvik is stopping the socket.
in_ct systemctl stop tolvik.socket
both_stopped() { ! in_ct systemctl is-active -q tolvik.service && ! in_ct systemctl is-active -q tolvik-tunnel.service; }
wait_until 40 both_stopped || true
expect_eq "status after stop" "$(printf 'server=inactive\ntunnel=inactive\nurl=%s' "$URL")" \
  "$(in_ct /opt/sandbox/bin/tolvik-status)"
expect_false "nothing listens on 8787 any more" in_ct curl -fsS --max-time 2 http://127.0.0.1:8787/health

section "URL file missing or empty"
in_ct sh -c ': >/var/lib/tolvik/public-mcp-url.txt'
expect_eq "tolvik-open-chatgpt with an empty URL file" "$(hint not-ready)" "$(in_ct /opt/sandbox/bin/tolvik-open-chatgpt)"
in_ct rm /var/lib/tolvik/public-mcp-url.txt
expect_eq "tolvik-status without the URL file" "$(printf 'server=inactive\ntunnel=inactive\nurl=not-ready')" \
  "$(in_ct /opt/sandbox/bin/tolvik-status)"
expect_eq "tolvik-open-chatgpt without the URL file" "$(hint not-ready)" "$(in_ct /opt/sandbox/bin/tolvik-open-chatgpt)"

section "without tolvik.env"
in_ct mv /opt/sandbox/secrets/system/tolvik.env /opt/sandbox/secrets/system/tolvik.env.away
in_ct /opt/sandbox/bin/tolvik-passphrase >"$TEST_WORK/pp.out" 2>"$TEST_WORK/pp.err" && pp_status=0 || pp_status=$?
expect_false "tolvik-passphrase fails" test "$pp_status" -eq 0
expect_match "with the stream editor's message" '^sed: ' "$(cat "$TEST_WORK/pp.err")"
expect_false "the server unit does not start" in_ct systemctl start tolvik.service
expect_false "and is not active" in_ct systemctl is-active -q tolvik.service
in_ct systemctl stop tolvik.service
in_ct mv /opt/sandbox/secrets/system/tolvik.env.away /opt/sandbox/secrets/system/tolvik.env

section "where the secrets are stored"
# Every file in the distro that holds a secret, with its mode: only the two
# secret files and the staged endpoint file, none of them world-readable.
grep -rlF -f "$SECRETS" --exclude-dir=proc --exclude-dir=sys --exclude-dir=dev "/proc/$LEADER/root/" 2>/dev/null |
  sed "s|^/proc/$LEADER/root||" | LC_ALL=C sort >"$TEST_WORK/secret-files.txt" || true
expect_eq "files holding a secret" \
  "/opt/sandbox/secrets/system/cloudflared.token /opt/sandbox/secrets/system/tolvik.env /tmp/tolvik-installer/endpoint.json" \
  "$(tr '\n' ' ' <"$TEST_WORK/secret-files.txt" | sed 's/ $//')"
while read -r path <&3; do
  mode=$(in_ct stat -c '%a' "$path")
  expect_eq "$path is not world-readable" 0 "$((8#$mode & 4))"
done 3<"$TEST_WORK/secret-files.txt"

finish
