#!/usr/bin/env bash
# The server against what a model can do to it from its own account (it runs
# commands as the same user): kill it with any signal, stop it, kill it again
# and again, try to take its port; and against a restart on request. After
# each, /health answers again within the bound the units set, no client ever
# sees a refused connection, the tunnel stays up, and a client signed in
# before is still signed in.
. "$(dirname "$0")/lib.sh"

# From a kill or a stop to answering again, at most (see write_units in the
# provisioning script: WatchdogSec, TimeoutAbortSec, RestartSec and the start).
BOUND_SECONDS=30
URL=https://tolvik-lifecycle.example.test/mcp
install_first lifecycle "$URL"
PASSPHRASE=$(passphrase_of_container)

health() { in_ct curl -fsS --max-time 1 http://127.0.0.1:8787/health >/dev/null 2>&1; }
server_pid() { in_ct systemctl show -P MainPID tolvik.service; }
unit_prop() { in_ct systemctl show -P "$2" "$1"; }
json_string() { python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))'; }
# Runs a command through the server's bash tool. BEARER defaults to the passphrase.
tool_bash() { # COMMAND [TIMEOUT_MS] [BEARER]
  local json
  json=$(printf '%s' "$1" | json_string)
  tool_text "${3:-$PASSPHRASE}" bash "{\"command\":$json${2:+,\"timeout_ms\":$2}}"
}
journal_count() { # TEXT: lines of the server unit's journal in this boot holding TEXT
  in_ct journalctl --sync 2>/dev/null || true
  in_ct journalctl -u tolvik.service -b --no-pager -o cat | grep -cF -- "$1" || true
}
journal_count_is() { [ "$(journal_count "$2")" = "$1" ]; } # N TEXT

# The clients signed in before the kills, as the bearer values they send;
# each must still work after every kill: the passphrase, and an OAuth client
# whose grant the server keeps in its state folder.
SIGNED_IN=("$PASSPHRASE")
check_signed_in() { # STEP
  local bearer
  for bearer in "${SIGNED_IN[@]}"; do
    expect_eq "$1: the client from before is still signed in" $'still here\n\n[exit code: 0]' \
      "$(tool_bash 'echo still here' '' "$bearer")"
  done
}

# Polls /health every 50 ms in the container until the file STOP exists,
# one line per request: HTTP status and curl's exit code (7: refused).
start_poller() { # OUT
  in_ct sh -c 'while [ ! -e /run/poller-stop ]; do
      curl -s -o /dev/null --max-time 30 -w "%{http_code} %{exitcode}\n" http://127.0.0.1:8787/health
      sleep 0.05
    done' >"$1" 2>/dev/null &
  POLLER=$!
}
stop_poller() {
  in_ct touch /run/poller-stop
  wait "$POLLER" || true
  in_ct rm -f /run/poller-stop
}

in_ct systemctl start tolvik.service tolvik-tunnel.service
wait_until 240 health || fail "the server answers /health"
TUNNEL_PID=$(unit_prop tolvik-tunnel.service MainPID)

section "the units"
while IFS='|' read -r unit key want; do
  expect_eq "$unit $key" "$want" "$(unit_prop "$unit" "$key")"
done <<'EOF'
tolvik.service|Type|notify
tolvik.service|NotifyAccess|main
tolvik.service|Restart|always
tolvik.service|WatchdogUSec|10s
tolvik.service|StartLimitIntervalUSec|0
tolvik.service|ActiveState|active
tolvik.socket|ActiveState|active
tolvik.socket|Listen|127.0.0.1:8787 (Stream)
tolvik-tunnel.service|ActiveState|active
EOF
# The listening socket is one object: systemd (PID 1) holds it and the
# server serves it.
LISTEN_INODE=$(in_ct awk '$2 == "0100007F:2253" && $4 == "0A" { print $10 }' /proc/net/tcp)
holders() { in_ct sh -c 'for fd in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$1]" ] && { p=${fd#/proc/}; echo "${p%%/*}"; }
  done | sort -un | tr "\n" " "' sh "$LISTEN_INODE"; }
expect_eq "port 8787 is held by systemd and the server" "1 $(server_pid) " "$(holders)"
expect_eq "the server took its socket without a complaint" 0 "$(journal_count 'service manager')"

oauth_sign_in "Lifecycle client"
SIGNED_IN+=("$ACCESS")
check_signed_in "before"

# ---- Kills and a stop, sent through the bash tool --------------------------------------
# The tool's own call may not be answered (the server it runs under is gone),
# so it is sent in the background and left to end with its connection.
kill_through_tool() { # SIGNAL
  local pid=$1 signal=$2
  (tool_bash "kill -$signal $pid" >/dev/null 2>&1 &)
}
# Waits until a server other than OLD_PID answers; prints the seconds it took.
back_after() { # OLD_PID T0
  local i pid
  for ((i = 0; i < BOUND_SECONDS * 10 + 50; i++)); do
    pid=$(server_pid)
    if [ "$pid" != "$1" ] && [ "$pid" != 0 ] && health; then
      awk -v a="$2" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'
      return 0
    fi
    sleep 0.1
  done
  echo never
}
within_bound() { awk -v s="$1" -v b="$BOUND_SECONDS" 'BEGIN { exit !(s != "never" && s + 0 <= b) }'; }

for signal in TERM KILL STOP; do
  section "kill -$signal of the server through the bash tool"
  old=$(server_pid)
  restarts=$(unit_prop tolvik.service NRestarts)
  failures=$(journal_count 'Failed with result')
  watchdog=$(journal_count 'Watchdog timeout')
  t0=$EPOCHREALTIME
  kill_through_tool "$old" "$signal"
  took=$(back_after "$old" "$t0")
  echo "     answering again after $took s"
  expect_true "kill -$signal: /health answers again within $BOUND_SECONDS s ($took s)" within_bound "$took"
  expect_eq "kill -$signal: restarted once by systemd" $((restarts + 1)) "$(unit_prop tolvik.service NRestarts)"
  case $signal in
    TERM) expect_eq "kill -TERM: a clean end, not a failure" "$failures" "$(journal_count 'Failed with result')" ;;
    STOP)
      expect_eventually "kill -STOP: the watchdog caught it" 30 journal_count_is $((watchdog + 1)) 'Watchdog timeout' ||
        echo "     'Watchdog timeout' lines: $(journal_count 'Watchdog timeout'), before: $watchdog"
      ;;
  esac
  expect_eq "kill -$signal: the unit is active" active "$(in_ct systemctl is-active tolvik.service)"
  expect_eq "kill -$signal: the tunnel kept running" "$TUNNEL_PID" "$(unit_prop tolvik-tunnel.service MainPID)"
  check_signed_in "kill -$signal"
done

section "a client polling across systemctl restart"
start_poller "$TEST_WORK/poll-restart.txt"
sleep 1
in_ct systemctl restart tolvik.service
sleep 1
in_ct systemctl restart tolvik.service
sleep 1
stop_poller
polls=$(wc -l <"$TEST_WORK/poll-restart.txt")
echo "     $polls requests"
expect_true "the poller ran across both restarts ($polls requests)" test "$polls" -ge 20
expect_eq "every request answered 200, none refused" "" "$(grep -v '^200 0$' "$TEST_WORK/poll-restart.txt" | sort | uniq -c)"
expect_eq "the tunnel kept running across the restarts" "$TUNNEL_PID" "$(unit_prop tolvik-tunnel.service MainPID)"
check_signed_in "after systemctl restart"

section "ten kills in a row"
start_poller "$TEST_WORK/poll-kills.txt"
times=()
for i in 1 2 3 4 5 6 7 8 9 10; do
  old=$(server_pid)
  t0=$EPOCHREALTIME
  kill_through_tool "$old" KILL
  times+=("$(back_after "$old" "$t0")")
done
stop_poller
echo "     back after: ${times[*]} s"
expect_eq "after ten kills the unit is active" active "$(in_ct systemctl is-active tolvik.service)"
expect_eq "and so is its socket" active "$(in_ct systemctl is-active tolvik.socket)"
expect_eq "no request was refused meanwhile" 0 "$(grep -c ' 7$' "$TEST_WORK/poll-kills.txt" || true)"
expect_eq "the tunnel kept running" "$TUNNEL_PID" "$(unit_prop tolvik-tunnel.service MainPID)"
check_signed_in "after ten kills"

section "port 8787 stays Tolvik's"
# perl (in every Debian and Ubuntu root) binds with and without SO_REUSEPORT.
BIND_TRY='for reuse in 0 1; do
  if perl -MIO::Socket::INET -e "IO::Socket::INET->new(LocalAddr => q(127.0.0.1:8787), Listen => 1, ReuseAddr => 1, ReusePort => \$ARGV[0]) or die qq(\$!\n)" "$reuse" 2>/tmp/bind.err
  then echo "reuseport=$reuse: bound"; else echo "reuseport=$reuse: $(cat /tmp/bind.err)"; fi
done'
expected=$'reuseport=0: Address already in use\nreuseport=1: Address already in use'
expect_eq "a tool cannot bind 8787 while the server runs" "$expected"$'\n\n[exit code: 0]' "$(tool_bash "$BIND_TRY")"
# systemctl warns that the socket would start it again: that is the point.
in_ct systemctl stop tolvik.service 2>/dev/null
expect_eq "the server is down, its socket listens" "inactive active" \
  "$(in_ct systemctl is-active tolvik.service) $(in_ct systemctl is-active tolvik.socket)"
expect_eq "sandbox cannot bind 8787 while the server is down" "$expected" \
  "$(as_user sandbox bash -c "$BIND_TRY")"
expect_true "the next connection starts the server again" wait_until 120 health
expect_eq "the server is active again" active "$(in_ct systemctl is-active tolvik.service)"
check_signed_in "after a start by the socket"

security=$(in_ct systemd-analyze security --no-pager tolvik.service 2>&1 | tail -n 1)
expect_match "systemd-analyze security rates tolvik.service" 'Overall exposure level for tolvik.service: [0-9.]+' "$security"
echo "     $security"

finish
