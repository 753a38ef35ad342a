#!/usr/bin/env bash
# The server under what the model runs: a tool process killed for memory, a
# fork bomb, a command that detaches itself and times out, an output flood.
# The server must outlive all of them with the same process, so a client
# signed in before is still signed in after.
. "$(dirname "$0")/lib.sh"

# The container gets the unified cgroup hierarchy, as current WSL releases
# mount it, even on a host whose controllers are bound to cgroup v1.
export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
URL=https://tolvik-workloads.example.test/mcp
install_first workloads "$URL"
PASSPHRASE=$(passphrase_of_container)

HOST_CGROUPS=()
cleanup() {
  stop_container
  local d
  for d in "${HOST_CGROUPS[@]}"; do rmdir "$d" 2>/dev/null || true; done
}
trap cleanup EXIT

health() { in_ct curl -fsS --max-time 2 http://127.0.0.1:8787/health >/dev/null 2>&1; }
server_pid() { in_ct systemctl show -P MainPID tolvik.service; }
json_string() { python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))'; }
# Runs a command through the server's bash tool. BEARER defaults to the passphrase.
tool_bash() { # COMMAND [TIMEOUT_MS] [BEARER]
  local json
  json=$(printf '%s' "$1" | json_string)
  tool_text "${3:-$PASSPHRASE}" bash "{\"command\":$json${2:+,\"timeout_ms\":$2}}"
}
# Pids whose command line holds TEXT, in the container (it has no procps).
procs_matching() { # TEXT
  in_ct sh -c 'for f in /proc/[0-9]*/cmdline; do
    p=${f#/proc/}; p=${p%/cmdline}; [ "$p" = $$ ] && continue
    tr "\0" " " <"$f" 2>/dev/null | grep -qF -- "$1" && echo "$p"; done; true' sh "$1"
}
# Pids of the bash processes of the account sandbox, in the container.
sandbox_shells() {
  in_ct sh -c 'for d in /proc/[0-9]*; do
    [ "$(stat -c %u "$d" 2>/dev/null)" = 2000 ] && [ "$(cat "$d/comm" 2>/dev/null)" = bash ] && echo "${d#/proc/}"; done; true'
}
# The server's process as the host numbers it (for /proc and host cgroups).
host_pid_of_server() {
  local inner p
  inner=$(server_pid)
  for p in $(pgrep -x brisklet); do
    [ "$(readlink "/proc/$p/ns/pid")" == "$(readlink "/proc/$LEADER/ns/pid")" ] || continue
    if [ "$(awk '/^NSpid:/ {print $NF}' "/proc/$p/status")" == "$inner" ]; then echo "$p"; return 0; fi
  done
  return 1
}
# A cgroup v1 hierarchy of the host for CONTROLLER: its mount point.
host_v1_mount() { findmnt -n -t cgroup -o TARGET,OPTIONS | awk -v c="$1" '$2 ~ "(^|,)" c "(,|$)" {print $1; exit}'; }
# Puts the server (and so every tool process it starts from now on) into a
# fresh cgroup of the host's v1 CONTROLLER hierarchy and prints its path.
host_v1_cgroup_for_server() { # CONTROLLER
  local mnt own dir
  mnt=$(host_v1_mount "$1") || return 1
  [ -n "$mnt" ] || return 1
  own=$(awk -F: -v c="$1" '$2 ~ "(^|,)" c "(,|$)" {print $3; exit}' /proc/self/cgroup)
  dir=$mnt$own/tolvik-workloads-$$-$1
  mkdir -p "$dir" || return 1
  HOST_CGROUPS+=("$dir")
  echo "$dir"
}

# ---- Where this host lets the unit be bounded ---------------------------------------
# systemd's own limits (MemoryMax=, the tools' task ceiling) need the memory
# and pids controllers in the cgroup v2 tree. On a host whose controllers
# are bound to cgroup v1 (this one's containers), the container's systemd
# cannot use them; the host's v1 hierarchy then stands in for the unit's
# limit, around the server and everything it starts.
CG_MOUNT=$(in_ct findmnt -n -t cgroup2 -o TARGET | head -n1)
UNIT_CONTROLLERS=$(in_ct cat "$CG_MOUNT/system.slice/cgroup.subtree_control" 2>/dev/null || true)
echo "cgroup v2 at ${CG_MOUNT:-nowhere}; controllers for units: ${UNIT_CONTROLLERS:-none}"

in_ct mkdir -p /etc/systemd/system/tolvik.service.d
{
  echo '[Service]'
  # A small ceiling for the tools, so the fork bomb below meets it.
  echo 'Environment=MCP_TOOLS_TASKS_MAX=200'
  if [[ " $UNIT_CONTROLLERS " == *" memory "* ]]; then printf 'MemoryMax=256M\nMemorySwapMax=0\n'; fi
} | in_ct tee /etc/systemd/system/tolvik.service.d/workloads.conf >/dev/null
in_ct systemctl daemon-reload
in_ct systemctl start tolvik.service
wait_until 120 health || fail "the server answers /health"
UNIT_CG=$CG_MOUNT$(in_ct systemctl show -P ControlGroup tolvik.service)

section "the unit and the start-up line"
while IFS='=' read -r key want; do
  expect_eq "tolvik.service $key" "$want" "$(in_ct systemctl show -P "$key" tolvik.service)"
done <<'EOF'
OOMPolicy=continue
OOMScoreAdjust=-900
Delegate=yes
EOF
startup_line() { in_ct journalctl -u tolvik.service -b --no-pager -o cat | grep '^Tool processes:' | tail -n1; }
await 30 "the start-up line in the journal" journal_has tolvik.service 'Tool processes:' || true
STARTUP=$(startup_line)
echo "$STARTUP"
DELEGATED=false
[[ $STARTUP == *"a cgroup for each call under $UNIT_CG/tools"* ]] && DELEGATED=true
expect_match "one start-up line says how tools are contained" '^Tool processes: (a cgroup for each call under |no cgroup of their own \()' "$STARTUP"
# systemd inside a container may not lower a score (no CAP_SYS_RESOURCE
# there), so the server keeps 0 in this suite and -900 on a real distro.
SERVER_SCORE=$(in_ct cat "/proc/$(server_pid)/oom_score_adj")
expect_match "the server's own oom_score_adj (-900, or 0 in a container)" '^(-900|0)$' "$SERVER_SCORE"
expect_eq "a tool process's oom_score_adj" $'1000\n\n[exit code: 0]' "$(tool_bash 'cat /proc/self/oom_score_adj')"
expect_eq "the server's score is back where it was after the spawn" "$SERVER_SCORE" \
  "$(in_ct cat "/proc/$(server_pid)/oom_score_adj")"

section "a client signed in before"
CB=http%3A%2F%2F127.0.0.1%3A9%2Fcb
oauth_access_token() {
  local client verifier challenge location code
  client=$(in_ct curl -sS -H 'Content-Type: application/json' \
    --data '{"redirect_uris":["http://127.0.0.1:9/cb"],"client_name":"workloads","token_endpoint_auth_method":"none"}' \
    http://127.0.0.1:8787/oauth/register | in_ct jq -r .client_id)
  verifier=$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n')
  challenge=$(printf '%s' "$verifier" | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '=\n')
  # The passphrase travels on standard input, never on a command line.
  location=$(printf 'passphrase=%s&client_id=%s&redirect_uri=%s&response_type=code&code_challenge=%s&code_challenge_method=S256&state=w' \
    "$PASSPHRASE" "$client" "$CB" "$challenge" |
    in_ct curl -sS -o /dev/null -w '%{redirect_url}' --data-binary @- http://127.0.0.1:8787/oauth/authorize)
  code=${location#*code=}
  code=${code%%&*}
  in_ct curl -sS --data "grant_type=authorization_code&code=$code&redirect_uri=$CB&client_id=$client&code_verifier=$verifier" \
    http://127.0.0.1:8787/oauth/token | in_ct jq -r .access_token
}
ACCESS=$(oauth_access_token)
expect_match "an access token was issued" '^[A-Za-z0-9_.-]{20,}$' "$ACCESS"
expect_eq "the token runs a command" $'signed in\n\n[exit code: 0]' "$(tool_bash 'echo signed in' '' "$ACCESS")"
PID_BEFORE=$(server_pid)
HOST_PID=$(host_pid_of_server)

# After each workload: the same server process, never restarted, still
# answering, and the client still signed in.
check_survived() { # STEP
  expect_eq "$1: the unit is active" active "$(in_ct systemctl is-active tolvik.service)"
  expect_eq "$1: the same main process" "$PID_BEFORE" "$(server_pid)"
  expect_eq "$1: never restarted" 0 "$(in_ct systemctl show -P NRestarts tolvik.service)"
  expect_eq "$1: the token from before is accepted" $'still here\n\n[exit code: 0]' \
    "$(tool_bash 'echo still here' '' "$ACCESS")"
}

section "a tool process killed for memory"
MEMORY_BOUND=
if [[ " $UNIT_CONTROLLERS " == *" memory "* ]]; then
  MEMORY_BOUND="MemoryMax=256M on the unit"
elif dir=$(host_v1_cgroup_for_server memory); then
  echo $((256 << 20)) >"$dir/memory.limit_in_bytes"
  echo 0 >"$dir/memory.swappiness" 2>/dev/null || true
  echo "$HOST_PID" >"$dir/cgroup.procs"
  MEMORY_BOUND="256 MiB in the host's v1 memory cgroup $dir"
fi
if [ -z "$MEMORY_BOUND" ]; then
  echo "SKIP memory: no memory controller for the unit and no v1 memory hierarchy on the host"
else
  echo "bound: $MEMORY_BOUND"
  # tail keeps the one endless line whole until the kernel kills it.
  out=$(tool_bash 'tail -n 1 < <(head -c 4000M /dev/zero) >/dev/null; echo "tail ended with $?"' 120000)
  expect_match "the memory hog was killed, the call answered" $'^tail ended with 137\n.*\[exit code: 0\]$' "$out"
  check_survived "after the OOM kill"
fi

section "a fork bomb"
TASKS_BOUND=
if [[ $STARTUP == *"tasks "* ]]; then
  TASKS_BOUND="the tools' ceiling (MCP_TOOLS_TASKS_MAX=200)"
elif dir=$(host_v1_cgroup_for_server pids); then
  echo 300 >"$dir/pids.max"
  echo "$HOST_PID" >"$dir/cgroup.procs"
  TASKS_BOUND="300 tasks in the host's v1 pids cgroup $dir"
fi
if [ -z "$TASKS_BOUND" ]; then
  echo "SKIP fork bomb: nothing here would bound it"
else
  echo "bound: $TASKS_BOUND"
  # The classic bomb, started in the background of the call so that /health
  # can be asked while it runs; the call's time-out ends it.
  tool_bash 'b() { b | b & }; b; sleep 30' 8000 >"$TEST_WORK/bomb.txt" &
  bomb=$!
  sleep 3
  answered=0
  for i in 1 2 3 4 5; do health && answered=$((answered + 1)); sleep 0.5; done
  expect_eq "/health answers while the bomb runs" 5 "$answered"
  wait "$bomb" || true
  expect_true "the bomb's call timed out" grep -q '^\[timed out after 8000ms' "$TEST_WORK/bomb.txt"
  if $DELEGATED; then
    expect_eq "no process of the bomb is left" "" "$(sandbox_shells)"
  else
    echo "SKIP no bomb process left: no cgroup of the call's own here ($STARTUP)"
  fi
  check_survived "after the fork bomb"
fi

section "a time-out ends what left the process group"
if $DELEGATED; then
  out=$(tool_bash "setsid sleep 3601; echo unreachable" 2000)
  expect_match "the call timed out" '\[timed out after 2000ms' "$out"
  expect_eq "the setsid sleep is gone" "" "$(procs_matching 'sleep 3601')"
  out=$(tool_bash "trap '' TERM; setsid sh -c \"trap '' TERM; sleep 3602\"; echo unreachable" 2000)
  expect_eq "a detached child that ignores SIGTERM is gone too" "" "$(procs_matching 'sleep 3602')"
  # A call that ends normally keeps its background jobs, as a dev server needs.
  out=$(tool_bash "setsid sleep 3603 >/dev/null 2>&1 & echo started" 10000)
  expect_eq "a call that ended normally" $'started\n\n[exit code: 0]' "$out"
  job=$(procs_matching 'sleep 3603')
  expect_match "its background job runs on" '^[0-9]+$' "$job"
  [ -z "$job" ] || in_ct sh -c 'kill "$1"' sh "$job"
  tool_bash 'true' >/dev/null
  expect_eq "the empty call cgroups are swept" "" "$(in_ct sh -c "ls -d '$UNIT_CG'/tools/call-* 2>/dev/null" || true)"
else
  echo "SKIP setsid escape: no cgroup of the call's own here ($STARTUP)"
fi

section "an output flood"
out=$(tool_bash "head -c 200000000 /dev/zero | tr '\\0' y; echo done >&2" 120000)
expect_match "the flood's answer keeps the error output and the exit code" $'\\[stderr\\]\ndone\n\n\\[exit code: 0\\]$' "$out"
peak_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$HOST_PID/status")
echo "server peak RSS after 200 MB of output: ${peak_kb} kB"
expect_true "the server's memory stayed bounded (peak ${peak_kb} kB, at most 40 MB)" test "$peak_kb" -le 40960
check_survived "after the flood"

finish
