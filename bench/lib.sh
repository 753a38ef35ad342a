# shellcheck shell=bash
# Shared by bench/files and bench/search (sourced, not run): server start and
# stop, loopback ports, MCP calls with curl, medians. Loopback only.
# The caller sets HERE, REPO and TMP (a private scratch folder) first.

die() { printf 'bench: %s\n' "$*" >&2; exit 1; }
note() { printf 'bench: %s\n' "$*" >&2; }

PIDS=()
cleanup() {
  local pid i
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for (( i = 0; i < 30; i++ )); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [[ -n ${TMP:-} ]] && rm -rf "$TMP"
}

port_open() { { : <>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null; }

# Random port below the kernel's ephemeral range, so curl's own outgoing
# sockets cannot be sitting on it.
TAKEN_PORTS=" "
free_port() {
  local i p
  for (( i = 0; i < 200; i++ )); do
    p=$(( 20000 + RANDOM % 12000 ))
    [[ $TAKEN_PORTS == *" $p "* ]] && continue
    if ! port_open "$p"; then
      TAKEN_PORTS+="$p "
      echo "$p"
      return 0
    fi
  done
  die "no free port found"
}

# start_server NAME PORT CMD... : launches CMD (which must exec the server)
# and waits until the port accepts connections; sets PID.
start_server() {
  local name=$1 port=$2; shift 2
  local log=$TMP/$name.log i deadline
  "$@" >"$log" 2>&1 &
  PID=$!
  PIDS+=("$PID")
  deadline=$(( ${EPOCHREALTIME/./} + ${BENCH_START_TIMEOUT:-20} * 1000000 ))
  for (( i = 0; i < 100000; i++ )); do
    port_open "$port" && return 0
    if ! kill -0 "$PID" 2>/dev/null; then
      cat "$log" >&2
      die "$name exited before listening"
    fi
    (( ${EPOCHREALTIME/./} > deadline )) && { cat "$log" >&2; die "$name not listening on 127.0.0.1:$port"; }
    sleep 0.02
  done
  die "$name not listening on 127.0.0.1:$port"
}

# call PORT BODY_FILE OUT : one MCP request; prints curl's time_total in
# seconds (connect to last byte, excluding curl's own start-up). The answer
# goes to OUT.
call() {
  curl -sS --max-time "${BENCH_TIMEOUT:-120}" -o "$3" -w '%{http_code} %{time_total}\n' \
    -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' \
    -H "Authorization: Bearer $MCP_TOKEN" \
    -H 'MCP-Protocol-Version: 2025-11-25' \
    --data-binary "@$2" "http://127.0.0.1:$1/mcp" >"$TMP/curl.out" || { cat "$TMP/curl.out" >&2; die "curl failed on port $1"; }
  local code secs
  read -r code secs <"$TMP/curl.out"
  [[ $code == 200 ]] || { head -c 2000 "$3" >&2; die "HTTP $code from port $1"; }
  echo "$secs"
}

# tool_body NAME ARGS_JSON : a JSON-RPC tools/call request.
tool_body() {
  printf '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"%s","arguments":%s}}' "$1" "$2"
}

# The text of a tools/call answer, decoded from JSON (node is there anyway).
result_text() {
  "$NODE" -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    if (!r.result) { console.error(JSON.stringify(r.error ?? r)); process.exit(3); }
    process.stdout.write((r.result.isError ? "ERROR " : "") + r.result.content.map((c) => c.text).join(""));
  ' "$1"
}

# Median of the numbers on stdin (one a line).
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ratio SLOW FAST : how many times FAST is quicker.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0 || a == "n/a" || b == "n/a") print "n/a"; else printf "%.2fx", a / b }'; }
ms() { awk -v s="$1" 'BEGIN { if (s == "n/a") print s; else printf "%.1f", s * 1000 }'; }

load_line() { echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg), $(uname -sr)"; }

warn_if_busy() {
  local l1
  read -r l1 _ </proc/loadavg
  if awk -v l="$l1" -v n="$(nproc)" 'BEGIN { exit !(l > n / 2) }'; then
    note "warning: load average $l1 on $(nproc) CPUs: the machine is busy, figures will be noisy"
  fi
}

# CPU time is far less sensitive to other jobs than wall time on a busy
# machine, so the benchmarks report both.
CLK_TCK=$(getconf CLK_TCK)
# proc_cpu PID : user+system seconds used so far by all threads of PID.
proc_cpu() { awk -v t="$CLK_TCK" '{ sub(/^.*\) /, ""); printf "%.3f\n", ($12 + $13) / t }' "/proc/$1/stat"; }
# children_cpu BEFORE AFTER : user+system seconds of this shell's children
# that finished between two `times >FILE` snapshots (`times` must run in this
# shell, not a subshell, and parsing waits until after the second snapshot
# so that awk's own time is not counted).
children_cpu() {
  awk 'FNR == 2 { s = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); s += p[1] * 60 + p[2] }
                  v[++n] = s }
       END { printf "%.6f\n", v[2] - v[1] }' "$1" "$2"
}
