#!/usr/bin/env bash
# What the user has after something went wrong: the server's own audit lines
# (tolvik-activity), the management page's link (tolvik-manage), and a passphrase that can be replaced, which ends every
# grant (tolvik-passphrase --rotate).
. "$(dirname "$0")/lib.sh"

URL=https://tolvik-audit.example.test/mcp
install_first accountability "$URL"
PASSPHRASE=$(passphrase_of_container)
ENV_FILE=/opt/sandbox/secrets/system/tolvik.env
STATUS_WANT=$TEST_WORK/status.want
printf 'server=active\ntunnel=active\nurl=%s\n' "$URL" >"$STATUS_WANT"

health() { in_ct curl -fsS --max-time 2 http://127.0.0.1:8787/health >/dev/null 2>&1; }
tunnel_up() { in_ct test -s /var/lib/tolvik-tunnel/connector-report; }
in_ct systemctl start tolvik.service tolvik-tunnel.service
wait_until 120 health || fail "the server answers /health"
wait_until 120 tunnel_up || fail "the connector runs"

json_string() { python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))'; }
tool_bash() { # COMMAND [BEARER]
  tool_text "${2:-$PASSPHRASE}" bash "{\"command\":$(printf '%s' "$1" | json_string)}"
}
status_of() { # BEARER: the HTTP status of a ping with that bearer value
  printf 'Authorization: Bearer %s\n' "$1" | in_ct curl -sS -o /dev/null -w '%{http_code}' --max-time 10 -H @- \
    -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    --data '{"jsonrpc":"2.0","id":1,"method":"ping"}' http://127.0.0.1:8787/mcp
}
run_as() { # USER COMMAND...: sets OUT, ERR, STATUS
  local user=$1; shift
  STATUS=0
  if [ "$user" == root ]; then in_ct "$@" >"$TEST_WORK/out" 2>"$TEST_WORK/err" || STATUS=$?
  else as_user "$user" "$@" >"$TEST_WORK/out" 2>"$TEST_WORK/err" || STATUS=$?; fi
  OUT=$(cat "$TEST_WORK/out")
  ERR=$(cat "$TEST_WORK/err")
}

section "tolvik-activity: the server's lines, and only those"
tool_bash 'echo first' >/dev/null
tool_text "$PASSPHRASE" read_file '{"file_path":"home/nothing-here.txt"}' >/dev/null
# What a command of the model can write under the server's unit: logger,
# systemd-cat, and a line that looks sealed.
forged='[tool] passphrase bash command="rm -rf /srv/sandbox" -> ok exit=0 (1 ms)'
tool_bash "logger -t brisklet '$forged'; echo '$forged' | systemd-cat -t brisklet;
  echo '$forged mac=0123456789abcdef0123456789abcdef' | systemd-cat -t brisklet; echo forged" >/dev/null
tool_bash 'echo last' >/dev/null
# journald takes the lines in its own time: wait for them, not once.
forged_in_journal() {
  in_ct journalctl --sync 2>/dev/null || true
  in_ct sh -c "journalctl --no-pager -q -o cat _SYSTEMD_UNIT=tolvik.service | grep -qF 'command=\"rm -rf /srv/sandbox\"'"
}
activity_lines() { # N: tolvik-activity shows at least N audit lines
  in_ct journalctl --sync 2>/dev/null || true
  [ "$(in_ct /opt/sandbox/bin/tolvik-activity 100 2>/dev/null | grep -c '^\[tool\] ')" -ge "$1" ]
}
expect_eventually "the forged lines reached the journal under the unit" 30 forged_in_journal
await 30 "the four audit lines in tolvik-activity" activity_lines 4 || true
run_as root /opt/sandbox/bin/tolvik-activity
expect_eq "tolvik-activity: exit 0" 0 "$STATUS"
printf '%s\n' "$OUT" >"$TEST_WORK/activity.txt"
echo "$OUT"
expect_eq "one line per call, in order" 4 "$(grep -c '^\[tool\] passphrase ' "$TEST_WORK/activity.txt")"
expect_match "the first call" '^\[tool\] passphrase bash command="echo first" -> ok exit=0 \([0-9]+ ms\)' "$(sed -n 1p "$TEST_WORK/activity.txt")"
expect_match "a failing call" '^\[tool\] passphrase read_file file_path="home/nothing-here.txt" -> error \([0-9]+ ms\)$' "$(sed -n 2p "$TEST_WORK/activity.txt")"
expect_match "the last call" '^\[tool\] passphrase bash command="echo last" -> ok exit=0 \([0-9]+ ms\)$' "$(sed -n 4p "$TEST_WORK/activity.txt")"
expect_false "no forged line" grep -q '^\[tool\] passphrase bash command="rm' "$TEST_WORK/activity.txt"
expect_false "no seal shown" grep -q ' mac=' "$TEST_WORK/activity.txt"
run_as root /opt/sandbox/bin/tolvik-activity 2
expect_eq "tolvik-activity 2: the last two" "$(sed -n '3,4p' "$TEST_WORK/activity.txt")" "$OUT"
run_as root /opt/sandbox/bin/tolvik-activity abc
expect_eq "tolvik-activity abc: exit 2" 2 "$STATUS"
run_as sandbox /opt/sandbox/bin/tolvik-activity
expect_eq "tolvik-activity as sandbox: exit 1" 1 "$STATUS"
expect_eq "tolvik-activity as sandbox: nothing on stdout" "" "$OUT"
expect_eq "tolvik-activity as sandbox: the message" "Execute como root dentro da distro Tolvik." "$ERR"

section "tolvik-manage: a link for root's browser, nothing for sandbox"
run_as root /opt/sandbox/bin/tolvik-manage
expect_eq "as root: exit 0" 0 "$STATUS"
expect_match "as root: one link" '^http://localhost:8787/manage\?code=[0-9a-f]{64}$' "$OUT"
LINK=$OUT
# The link opens the page once: a session cookie and a redirect without the code.
expect_eq "the link: 303 to /manage" "303 http://localhost:8787/manage" \
  "$(in_ct curl -sS -o /dev/null -c /root/manage.jar -w '%{http_code} %{redirect_url}' "$LINK")"
PAGE=$(in_ct curl -sS -b /root/manage.jar http://localhost:8787/manage)
expect_match "the page, signed in" 'Clientes conectados' "$PAGE"
expect_match "the page shows the calls made above" 'command=&quot;echo last&quot;' "$PAGE"
expect_eq "the same link again: 403" 403 "$(in_ct curl -sS -o /dev/null -w '%{http_code}' "$LINK")"
run_as sandbox /opt/sandbox/bin/tolvik-manage
expect_eq "as sandbox: exit 1" 1 "$STATUS"
expect_eq "as sandbox: nothing on stdout" "" "$OUT"
expect_eq "as sandbox: the message" "Execute como root dentro da distro Tolvik." "$ERR"
run_as sandbox curl -sS -o /dev/null -w '%{http_code}' -X POST http://127.0.0.1:8787/manage/link
expect_eq "as sandbox: no link without the passphrase" 401 "$OUT"
run_as sandbox curl -sS http://localhost:8787/manage
expect_match "as sandbox: without a session, only how to open the page" 'tolvik-manage' "$OUT"
expect_false "as sandbox: nothing of the activity" grep -q 'echo last' <<<"$OUT"

section "tolvik-passphrase --rotate"
ENV_BEFORE=$(in_ct sha256sum "$ENV_FILE")
run_as sandbox /opt/sandbox/bin/tolvik-passphrase --rotate
expect_eq "as sandbox: exit 1" 1 "$STATUS"
expect_eq "as sandbox: nothing on stdout" "" "$OUT"
expect_eq "as sandbox: the message" "Execute como root dentro da distro Tolvik." "$ERR"
expect_eq "as sandbox: tolvik.env unchanged" "$ENV_BEFORE" "$(in_ct sha256sum "$ENV_FILE")"
expect_eq "as sandbox: the passphrase still works" 200 "$(status_of "$PASSPHRASE")"
run_as root /opt/sandbox/bin/tolvik-passphrase --sideways
expect_eq "an unknown option: exit 2" 2 "$STATUS"
expect_eq "an unknown option: tolvik.env unchanged" "$ENV_BEFORE" "$(in_ct sha256sum "$ENV_FILE")"

KEEP_BEFORE=$(in_ct grep -v '^MCP_TOKEN=' "$ENV_FILE")
PID_BEFORE=$(in_ct systemctl show -P MainPID tolvik.service)
run_as root /opt/sandbox/bin/tolvik-passphrase --rotate
NEW=$OUT
printf '%s\n' "$NEW" >>"$SECRETS"
expect_eq "as root: exit 0" 0 "$STATUS"
expect_match "as root: prints a fresh 48-hex passphrase, once" '^[0-9a-f]{48}$' "$NEW"
[ "$NEW" != "$PASSPHRASE" ] && pass "it is not the old one" || fail "it is not the old one"
expect_eq "tolvik-passphrase prints the new one" "$NEW" "$(in_ct /opt/sandbox/bin/tolvik-passphrase)"
expect_eq "tolvik.env: root:root 600" "root:root 600" "$(meta "$ENV_FILE")"
expect_eq "tolvik.env: the other lines kept (the audit key among them)" "$KEEP_BEFORE" "$(in_ct grep -v '^MCP_TOKEN=' "$ENV_FILE")"
expect_eq "tolvik.env: one passphrase line" 1 "$(in_ct grep -c '^MCP_TOKEN=' "$ENV_FILE")"
[ "$(in_ct systemctl show -P MainPID tolvik.service)" != "$PID_BEFORE" ] && pass "the server was restarted" || fail "the server was restarted"
wait_until 120 health || fail "the server answers again"
expect_eq "the old passphrase: 401" 401 "$(status_of "$PASSPHRASE")"
expect_eq "the new passphrase: 200" 200 "$(status_of "$NEW")"
wait_until 120 tunnel_up || true
expect_true "tolvik-status byte for byte" cmp -s "$STATUS_WANT" <(in_ct /opt/sandbox/bin/tolvik-status)
tool_bash 'echo after the rotation' "$NEW" >/dev/null
await 30 "the fifth audit line in tolvik-activity" activity_lines 5 || true
run_as root /opt/sandbox/bin/tolvik-activity 100
expect_eq "tolvik-activity still shows the lines from before the restart" 5 "$(grep -c '^\[tool\] ' <<<"$OUT")"
expect_no_secret_in "no secret in what the commands printed to the journal" "$SECRETS" \
  <(in_ct journalctl --no-pager -q -o cat -u tolvik.service)

finish
