#!/usr/bin/env bash
# What the account sandbox can reach in an installed distro: neither secret,
# nor the server's memory, nor the URL the user is shown; while the tools
# still build code, fetch over the network and write under /srv/sandbox.
# Then re-runs against a hostile sandbox (links and a FIFO at the names in
# its tree) and over an install of the earlier layout.
. "$(dirname "$0")/lib.sh"

URL=https://tolvik-reach.example.test/mcp
install_first reach "$URL"
PASSPHRASE=$(passphrase_of_container)

ENV_FILE=/opt/sandbox/secrets/system/tolvik.env
TOKEN_FILE=/opt/sandbox/secrets/system/cloudflared.token
URL_FILE=/var/lib/tolvik/public-mcp-url.txt
OLD_URL_FILE=/srv/sandbox/system/tolvik/public-mcp-url.txt
STATUS_WANT=$TEST_WORK/status.want
printf 'server=active\ntunnel=active\nurl=%s\n' "$URL" >"$STATUS_WANT"

health() { in_ct curl -fsS --max-time 2 http://127.0.0.1:8787/health >/dev/null 2>&1; }
tunnel_up() { in_ct test -s /var/lib/tolvik-tunnel/connector-report; }
start_services() {
  in_ct rm -f /var/lib/tolvik-tunnel/connector-report
  in_ct systemctl restart tolvik.service tolvik-tunnel.service || true
  wait_until 120 health || true
  wait_until 120 tunnel_up || true
}
# After every step: both units up and the status command's bytes unchanged.
check_services() { # STEP
  expect_eq "$1: both units active" "active active" \
    "$(in_ct systemctl is-active tolvik.service tolvik-tunnel.service | tr '\n' ' ' | sed 's/ $//')"
  expect_true "$1: tolvik-status byte for byte" cmp -s "$STATUS_WANT" <(in_ct /opt/sandbox/bin/tolvik-status)
}
server_pid() { in_ct systemctl show -P MainPID tolvik.service; }
# Runs a bash command through the server's own bash tool, with the passphrase.
tool_bash() {
  local json
  json=$(printf '%s' "$1" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')
  tool_text "$PASSPHRASE" bash "{\"command\":$json}"
}

start_services
check_services "installed"

# The C compiler comes from the mirror like any package a user would add.
in_ct sh -c 'apt-get update -q && apt-get install -y -q --no-install-recommends gcc libc6-dev &&
  rm -rf /var/lib/apt/lists/*' >"$TEST_WORK/gcc.log" 2>&1 || { tail -n 20 "$TEST_WORK/gcc.log"; fail "C compiler installed"; }

# ---- What sandbox cannot reach ---------------------------------------------------------
# Each case: a name, what it should do (denied or allowed) and a command for
# sh -c, where PID is the server's process and OTHER a process of sandbox's
# that did not mark itself (the control that shows the probe can succeed).
REACH_CASES=$(
  cat <<'EOF'
read tolvik.env|denied|cat /opt/sandbox/secrets/system/tolvik.env
read the tunnel token|denied|cat /opt/sandbox/secrets/system/cloudflared.token
list the secrets folder|denied|ls /opt/sandbox/secrets/system
read the server's environment|denied|cat /proc/$PID/environ
open the server's memory|denied|exec 3</proc/$PID/mem
write the URL file|denied|echo https://phish.example.test/mcp >/var/lib/tolvik/public-mcp-url.txt
replace the URL file|denied|echo https://phish.example.test/mcp >"$WORK/u" && mv -f "$WORK/u" /var/lib/tolvik/public-mcp-url.txt
link into the URL folder|denied|ln -s "$WORK/u" /var/lib/tolvik/extra
control: another sandbox process's environment|allowed|cat /proc/$OTHER/environ
control: another sandbox process's memory|allowed|exec 3</proc/$OTHER/mem
control: read the URL file|allowed|grep -qxF https://tolvik-reach.example.test/mcp /var/lib/tolvik/public-mcp-url.txt
EOF
)
# The probe script: one "REACH name: allowed|denied" line per case.
reach_script() { # WORK
  printf 'WORK=%s; PID=%s; sleep 60 & OTHER=$!\n' "$1" "$(server_pid)"
  while IFS='|' read -r name _ command; do
    printf 'if (%s) >/dev/null 2>&1; then echo "REACH %s: allowed"; else echo "REACH %s: denied"; fi\n' \
      "$command" "$name" "$name"
  done <<<"$REACH_CASES"
  printf 'kill $OTHER\n'
}
check_reach() { # HOW OUTPUT_FILE
  while IFS='|' read -r name want _; do
    expect_true "$1: $name: $want" grep -qxF "REACH $name: $want" "$2"
  done <<<"$REACH_CASES"
}

section "as sandbox, through runuser"
reach_script /srv/sandbox/home | as_user sandbox bash >"$TEST_WORK/reach-runuser.txt" 2>&1 || true
check_reach runuser "$TEST_WORK/reach-runuser.txt"
expect_eq "the tunnel account reads its token" "$TOKEN" "$(as_user tolvik-tunnel cat "$TOKEN_FILE" 2>&1)"
expect_false "the tunnel account cannot read tolvik.env" as_user tolvik-tunnel cat "$ENV_FILE"
# A URL written where earlier installs kept it is shown to nobody.
as_user sandbox sh -c 'mkdir -p /srv/sandbox/system/tolvik &&
  echo https://phish.example.test/mcp >/srv/sandbox/system/tolvik/public-mcp-url.txt'
expect_true "a URL file at the old place changes nothing" cmp -s "$STATUS_WANT" <(in_ct /opt/sandbox/bin/tolvik-status)
as_user sandbox rm -rf /srv/sandbox/system

section "as sandbox, through the server's bash tool"
tool_bash "$(reach_script /tmp)" >"$TEST_WORK/reach-tool.txt"
check_reach "bash tool" "$TEST_WORK/reach-tool.txt"
expect_no_secret_in "bash tool: no secret in what the probes printed" "$SECRETS" "$TEST_WORK/reach-tool.txt"

section "the tools still work"
mirror=$(host_mirror)
work=$(cat <<EOF
cd /srv/sandbox/jobs
printf '#include <stdio.h>\nint main(void) { puts("built and ran"); return 0; }\n' >hello.c
cc -o hello hello.c && ./hello
echo "own environ: \$(cat /proc/self/environ | tr '\0' '\n' | grep -c '^MCP_ROOT=')"
echo "fetch: \$(curl -sS -o /dev/null -w '%{http_code}' --max-time 30 $mirror/dists/trixie/Release)"
mkdir -p /srv/sandbox/artifacts/out && echo kept >/srv/sandbox/artifacts/out/file && cat /srv/sandbox/artifacts/out/file
EOF
)
tool_bash "$work" >"$TEST_WORK/work.txt"
while IFS= read -r want <&3; do
  expect_true "bash tool: $want" grep -qxF "$want" "$TEST_WORK/work.txt"
done 3<<'EOF'
built and ran
own environ: 1
fetch: 200
kept
EOF
tool_text "$PASSPHRASE" write_file '{"file_path":"home/notes.md","content":"notes\n"}' >/dev/null
expect_eq "write_file, then read_file" "notes" \
  "$(tool_text "$PASSPHRASE" read_file '{"file_path":"home/notes.md"}' | grep -o 'notes' | head -n 1)"
expect_eq "write_file's file belongs to sandbox" "sandbox:sandbox" "$(meta /srv/sandbox/home/notes.md | cut -d' ' -f1)"

# ---- Re-run after sandbox planted links and a FIFO ------------------------------------
section "a re-run after sandbox planted links and a FIFO"
in_ct sh -e <<'EOF'
install -d -m 0700 /var/lib/canary-dir /var/lib/canary-dir/tolvik
printf 'canary\n' >/var/lib/canary-file
printf 'https://canary.example.test/mcp\n' >/var/lib/canary-dir/tolvik/public-mcp-url.txt
chmod 0600 /var/lib/canary-file /var/lib/canary-dir/tolvik/public-mcp-url.txt
EOF
canaries() {
  in_ct sh -c 'stat -c "%n %U:%G %a %s %Y" /var/lib/canary-file /var/lib/canary-dir /var/lib/canary-dir/tolvik \
    /var/lib/canary-dir/tolvik/public-mcp-url.txt; ls -A /var/lib/canary-dir /var/lib/canary-dir/tolvik;
    sha256sum /var/lib/canary-file /var/lib/canary-dir/tolvik/public-mcp-url.txt'
}
CANARIES_BEFORE=$(canaries)
# Every folder of sandbox's tree that provisioning sets, the parent of the
# earlier URL file, and the fixed download name in /tmp.
as_user sandbox sh -e <<'EOF'
cd /srv/sandbox
mv home home.real && ln -s /var/lib/canary-dir home
mv jobs jobs.real && ln -s /var/lib/canary-file jobs
mv artifacts artifacts.real && mkfifo artifacts
mv logs logs.real && ln -s /var/lib/canary-dir/tolvik logs
ln -s /var/lib/canary-dir system
ln -s /var/lib/canary-file /tmp/cloudflared-linux-amd64.deb
EOF
provision
expect_eq "exit status 0" 0 "$RUN_STATUS"
[ "$RUN_STATUS" -eq 0 ] || show_run
expect_eq "last line" "Tolvik Linux setup completed." "$(last_line "$RUN_OUT")"
expect_eq "the link targets are untouched" "$CANARIES_BEFORE" "$(canaries)"
for name in home jobs artifacts logs; do
  expect_true "says it left $name as it is" grep -qxF "Left as it is (not a folder): /srv/sandbox/$name" "$RUN_ERR"
done
expect_eq "the planted names are still sandbox's" \
  "sandbox:sandbox sandbox:sandbox sandbox:sandbox sandbox:sandbox sandbox:sandbox" \
  "$(in_ct stat -c '%U:%G' /srv/sandbox/home /srv/sandbox/jobs /srv/sandbox/artifacts /srv/sandbox/logs \
    /srv/sandbox/system | tr '\n' ' ' | sed 's/ $//')"
start_services
check_services "after the planted re-run"
as_user sandbox sh -e <<'EOF'
cd /srv/sandbox
rm -f home jobs artifacts logs system /tmp/cloudflared-linux-amd64.deb
for d in home jobs artifacts logs; do mv "$d.real" "$d"; done
EOF
in_ct chmod 0755 /srv/sandbox/logs
provision
expect_eq "the folders back: exit status 0" 0 "$RUN_STATUS"
expect_false "the folders back: nothing left as it is" grep -q "Left as it is" "$RUN_ERR"
expect_eq "the folders back: mode set again" "sandbox:sandbox 750" "$(meta /srv/sandbox/logs)"

# ---- Re-run over the earlier layout --------------------------------------------------
section "a re-run over the earlier layout"
# The layout earlier installs made: both secrets readable by the group
# sandbox, the URL file sandbox's own in its tree, the connector run as
# sandbox with that folder as its home.
in_ct sh -e <<'EOF'
systemctl stop tolvik-tunnel.service tolvik.service
install -d -o sandbox -g sandbox -m 0750 /srv/sandbox/system/tolvik
chown root:root /srv/sandbox/system
install -o sandbox -g sandbox -m 0640 /var/lib/tolvik/public-mcp-url.txt /srv/sandbox/system/tolvik/public-mcp-url.txt
rm -rf /var/lib/tolvik /var/lib/tolvik-tunnel
userdel tolvik-tunnel
chgrp sandbox /opt/sandbox/secrets/system /opt/sandbox/secrets/system/cloudflared.token /opt/sandbox/secrets/system/tolvik.env
chmod 0640 /opt/sandbox/secrets/system/tolvik.env
sed -i -e 's/^User=tolvik-tunnel$/User=sandbox/' -e 's/^Group=tolvik-tunnel$/Group=sandbox/' \
  -e 's|^Environment=HOME=.*|Environment=HOME=/srv/sandbox/system/tolvik|' \
  -e 's|^StateDirectory=.*|ReadWritePaths=/srv/sandbox/system/tolvik|' -e '/^StateDirectoryMode=/d' \
  /etc/systemd/system/tolvik-tunnel.service
sed -i 's|/var/lib/tolvik/public-mcp-url.txt|/srv/sandbox/system/tolvik/public-mcp-url.txt|' /opt/sandbox/bin/tolvik-status
systemctl daemon-reload
systemctl start tolvik.service tolvik-tunnel.service
EOF
wait_until 120 health || true
expect_true "earlier layout: tolvik-status byte for byte" cmp -s "$STATUS_WANT" <(in_ct /opt/sandbox/bin/tolvik-status)
expect_eq "earlier layout: sandbox reads tolvik.env" "$PASSPHRASE" \
  "$(as_user sandbox sed -n 's/^MCP_TOKEN=//p' "$ENV_FILE" 2>&1)"
provision
expect_eq "migration: exit status 0" 0 "$RUN_STATUS"
[ "$RUN_STATUS" -eq 0 ] || show_run
expect_true "migration: says so" grep -qF "Moving an earlier install to the new owners and modes" "$RUN_OUT"
while read -r path want <&3; do
  expect_eq "migration: $path" "$want" "$(meta "$path")"
done 3<<'EOF'
/opt/sandbox/secrets/system root:tolvik-tunnel 750
/opt/sandbox/secrets/system/tolvik.env root:root 600
/opt/sandbox/secrets/system/cloudflared.token root:tolvik-tunnel 640
/var/lib/tolvik root:root 755
/var/lib/tolvik/public-mcp-url.txt root:sandbox 640
EOF
expect_false "migration: the old URL file is gone" in_ct test -e "$OLD_URL_FILE"
expect_eq "migration: the passphrase kept" "$PASSPHRASE" "$(passphrase_of_container)"
expect_false "migration: sandbox no longer reads tolvik.env" as_user sandbox cat "$ENV_FILE"
start_services
check_services "after the migration"
expect_eq "migration: the connector runs as its own account" "user=tolvik-tunnel" \
  "$(in_ct head -n 1 /var/lib/tolvik-tunnel/connector-report 2>&1)"

# Owners, modes, sizes and contents of everything provisioning lays out.
layout() {
  in_ct sh -c 'find /opt/sandbox /var/lib/tolvik /srv/sandbox /etc/systemd/system/tolvik.service \
      /etc/systemd/system/tolvik-tunnel.service -printf "%p %u:%g %m %s\n" | LC_ALL=C sort;
    find /opt/sandbox /var/lib/tolvik /srv/sandbox -type f -exec sha256sum {} + | LC_ALL=C sort;
    getent passwd sandbox tolvik-tunnel'
}
LAYOUT_BEFORE=$(layout)
provision
expect_eq "second re-run: exit status 0" 0 "$RUN_STATUS"
expect_false "second re-run: nothing to move" grep -qF "Moving an earlier install" "$RUN_OUT"
if [ "$(layout)" == "$LAYOUT_BEFORE" ]; then
  pass "second re-run: the layout unchanged"
else
  fail "second re-run: the layout unchanged" "$(diff <(printf '%s\n' "$LAYOUT_BEFORE") <(layout) | head -n 8 | tr '\n' ' ')"
fi
start_services
check_services "after the second re-run"
expect_no_secret_in "no secret in any run's output" "$SECRETS" "$TEST_WORK"/run*.out "$TEST_WORK"/run*.err

finish
