#!/usr/bin/env bash
# A signed-in client stays signed in across restarts of the server: the
# gate keeps its clients and grants in the unit's state folder, as digests,
# bound to the passphrase (a rotated passphrase still ends every grant).
. "$(dirname "$0")/lib.sh"

URL=https://tolvik-grants.example.test/mcp
install_first grants "$URL"
PASSPHRASE=$(passphrase_of_container)
STATE=/var/lib/tolvik-gate
STATUS_WANT=$TEST_WORK/status.want
printf 'server=active\ntunnel=active\nurl=%s\n' "$URL" >"$STATUS_WANT"

health() { in_ct curl -fsS --max-time 2 http://127.0.0.1:8787/health >/dev/null 2>&1; }
tunnel_up() { in_ct test -s /var/lib/tolvik-tunnel/connector-report; }
restart_server() {
  in_ct systemctl restart tolvik.service
  wait_until 120 health || fail "the server answers again after a restart"
}
status_of() { # BEARER: the HTTP status of a ping with that bearer value
  mcp_post "$1" '{"jsonrpc":"2.0","id":1,"method":"ping"}' | tail -n 1
}
refresh() { # REFRESH_TOKEN: sets BODY and CODE
  local out
  out=$(gate_post /oauth/token application/x-www-form-urlencoded "grant_type=refresh_token&refresh_token=$1")
  BODY=$(sed '$d' <<<"$out")
  CODE=$(tail -n 1 <<<"$out")
}
registrations() { in_ct journalctl --no-pager -q -o cat -u tolvik.service | grep -c '^\[oauth\] registered client' || true; }

in_ct systemctl start tolvik.service tolvik-tunnel.service
wait_until 120 health || fail "the server answers /health"
wait_until 120 tunnel_up || fail "the connector runs"

section "the unit's state folder"
expect_eq "StateDirectory of tolvik.service" "tolvik-gate" "$(in_ct systemctl show -P StateDirectory tolvik.service)"
expect_eq "the folder: sandbox:sandbox 700" "sandbox:sandbox 700" "$(meta "$STATE")"
expect_true "the server is told where it is" \
  in_ct sh -c "systemctl show -P Environment tolvik.service | tr ' ' '\n' | grep -qx 'MCP_STATE_DIR=$STATE'"
expect_eq "the state file: sandbox:sandbox 600" "sandbox:sandbox 600" "$(meta "$STATE/gate-state")"

section "a client signs in"
oauth_sign_in "Restart test"
expect_match "tokens issued" '^[0-9a-f]{64}$' "$ACCESS"
printf '%s\n%s\n%s\n' "$ACCESS" "$REFRESH" "$PASSPHRASE" >>"$SECRETS"
expect_eq "the access token works" 200 "$(status_of "$ACCESS")"

section "systemctl restart tolvik.service"
PID_BEFORE=$(in_ct systemctl show -P MainPID tolvik.service)
restart_server
[ "$(in_ct systemctl show -P MainPID tolvik.service)" != "$PID_BEFORE" ] && pass "a new server process" || fail "a new server process"
expect_eventually "it said what it restored" 30 \
  journal_has_line tolvik.service '[oauth] restored 1 client and 1 grant from the state folder'
expect_eq "the old access token still works" 200 "$(status_of "$ACCESS")"
refresh "$REFRESH"
expect_eq "the old refresh token still works" 200 "$CODE"
NEW_ACCESS=$(field access_token <<<"$BODY")
NEW_REFRESH=$(field refresh_token <<<"$BODY")
printf '%s\n%s\n' "$NEW_ACCESS" "$NEW_REFRESH" >>"$SECRETS"
expect_eq "the refreshed access token works" 200 "$(status_of "$NEW_ACCESS")"
expect_eq "no second registration" 1 "$(registrations)"
restart_server
expect_eq "after another restart, the refreshed token works" 200 "$(status_of "$NEW_ACCESS")"

section "a flood of registrations through the units"
# More registrations than the pool of clients without a grant holds, sent
# by one curl in the container, 16 at a time; meanwhile the signed-in client
# runs a command. The unit's journal lines of the flood stay few, the
# command's [tool] line is among them, and the client stays signed in.
flood() { # COUNT: one status line per registration
  local i
  for ((i = 0; i < $1; i++)); do printf 'url = "http://127.0.0.1:8787/oauth/register"\noutput = "/dev/null"\n'; done |
    in_ct curl -sS --parallel --parallel-max 16 -K - -H 'Content-Type: application/json' \
      --data-binary "{\"client_name\":\"flood\",\"redirect_uris\":[\"$OAUTH_REDIRECT\"]}" -w '%{http_code}\n'
}
# The unit's lines after the last one before the flood (a time would take in
# the lines of the restart above that fell in the same second).
journal_since() { in_ct journalctl --no-pager -q -o cat -u tolvik.service --after-cursor "$1"; }
STATE_BEFORE=$(in_ct sha256sum "$STATE/gate-state")
in_ct journalctl --sync
FLOOD_START=$(in_ct journalctl --no-pager -q -u tolvik.service -n 1 --show-cursor | sed -n 's/^-- cursor: //p')
[ -n "$FLOOD_START" ] || fail "a journal cursor before the flood"
FLOOD_FROM=$SECONDS
flood 10500 >"$TEST_WORK/flood.codes" &
FLOOD_PID=$!
MARKER=flood-marker-$RANDOM$RANDOM
expect_eq "a command during the flood" "$MARKER" "$(tool_text "$NEW_ACCESS" bash "{\"command\":\"echo $MARKER\"}" | head -n 1)"
wait "$FLOOD_PID"
expect_eq "every registration answered 201" "10500" "$(grep -cx 201 "$TEST_WORK/flood.codes" || true)"
expect_eq "the flood did not touch the state file" "$STATE_BEFORE" "$(in_ct sha256sum "$STATE/gate-state")"
summed() { journal_since "$FLOOD_START" | grep -q ' more registrations in the last 60 s, not logged one by one$'; }
wait_until 400 summed || fail "the flood is summed up in one line"
journal_since "$FLOOD_START" >"$TEST_WORK/flood.journal"
expect_true "the command's [tool] line is in the journal" \
  grep -q "^\[tool\] client \"Restart test\" .* bash command=\"echo $MARKER\"" "$TEST_WORK/flood.journal"
lines=$(wc -l <"$TEST_WORK/flood.journal")
# Five registrations and a summary in each minute the flood touched, and
# the command's line.
bound=$((6 * ((SECONDS - FLOOD_FROM) / 60 + 2) + 1))
[ "$lines" -le "$bound" ] && pass "the flood's journal lines: $lines (bound $bound)" ||
  fail "the flood's journal lines: $lines (bound $bound)" "$(head -n 20 "$TEST_WORK/flood.journal")"
expect_eq "the unit's journal rate limit" "30s 10000" \
  "$(in_ct systemctl show -P LogRateLimitIntervalUSec tolvik.service) $(in_ct systemctl show -P LogRateLimitBurst tolvik.service)"
expect_eq "the signed-in client still works" 200 "$(status_of "$NEW_ACCESS")"
refresh "$NEW_REFRESH"
expect_eq "...and refreshes after the flood" 200 "$CODE"
NEW_ACCESS=$(field access_token <<<"$BODY")
NEW_REFRESH=$(field refresh_token <<<"$BODY")
printf '%s\n%s\n' "$NEW_ACCESS" "$NEW_REFRESH" >>"$SECRETS"
restart_server
expect_eq "...and after a restart" 200 "$(status_of "$NEW_ACCESS")"

section "a re-run of provisioning keeps the folder"
stage_install_files "$(endpoint_json "$TOKEN" "$URL")"
provision
expect_eq "the re-run: exit 0" 0 "$RUN_STATUS"
restart_server
expect_eq "the folder: still sandbox:sandbox 700" "sandbox:sandbox 700" "$(meta "$STATE")"
expect_eq "the refreshed token still works" 200 "$(status_of "$NEW_ACCESS")"
refresh "$REFRESH"
expect_eq "the rotated refresh token, replayed after a restart: refused" 400 "$CODE"
expect_eq "...and its whole grant ended" 401 "$(status_of "$NEW_ACCESS")"

section "nothing usable at rest"
in_ct tar -C "$STATE" -cf - . >"$TEST_WORK/state.tar"
expect_no_secret_in "the state folder holds no token and no passphrase" "$SECRETS" "$TEST_WORK/state.tar"

section "tolvik-passphrase --rotate ends every grant"
out=$(gate_post /oauth/register application/json "{\"client_name\":\"Second\",\"redirect_uris\":[\"$OAUTH_REDIRECT\"]}")
SECOND=$(sed '$d' <<<"$out" | field client_id)
in_ct /opt/sandbox/bin/tolvik-passphrase --rotate >/dev/null
wait_until 120 health || fail "the server answers after the rotation"
expect_eventually "it said the grants ended" 30 journal_has tolvik.service '[oauth] the passphrase has changed'
expect_eq "the old access token: 401" 401 "$(status_of "$ACCESS")"
out=$(gate_post /oauth/token application/x-www-form-urlencoded "grant_type=refresh_token&refresh_token=$NEW_REFRESH&client_id=$SECOND")
expect_eq "the registered client is gone" invalid_client "$(sed '$d' <<<"$out" | field error)"
wait_until 120 tunnel_up || true
expect_true "tolvik-status byte for byte" cmp -s "$STATUS_WANT" <(in_ct /opt/sandbox/bin/tolvik-status)
expect_no_secret_in "no secret in the server's journal" "$SECRETS" \
  <(in_ct journalctl --no-pager -q -o cat -u tolvik.service)

finish
