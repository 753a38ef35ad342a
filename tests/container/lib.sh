# shellcheck shell=bash
# Shared harness of the container tests (sourced by each suite).
#
# A suite boots the cached Debian root with systemd-nspawn as a throw-away
# container (--volatile=overlay: the root itself is never changed), without a
# network of its own: netns_services.py listens on the container's loopback
# for the Debian mirror (a plain TCP relay) and the connector's release host.
# Provisioning runs inside through nsenter, as the wizard runs it through
# wsl.exe: as root, from the staging folder /tmp/tolvik-installer.
#
# Environment: CONTAINER_ROOT, PAYLOAD, TEST_WORK (a scratch folder).
set -euo pipefail
umask 022
# A harness step that fails ends the suite; say where.
trap 'echo "suite stopped: line $LINENO: $BASH_COMMAND" >&2' ERR

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SETUP_SCRIPT=$(cd "$HERE/../../provisioning" && pwd)/setup-tolvik.sh
# shellcheck source=mirror.sh
. "$HERE/mirror.sh"
# shellcheck source=leader.sh
. "$HERE/leader.sh"

: "${CONTAINER_ROOT:?CONTAINER_ROOT is required}"
: "${PAYLOAD:?PAYLOAD is required}"
: "${TEST_WORK:?TEST_WORK is required}"
[ -f "$CONTAINER_ROOT/.tolvik-root-complete" ] || { echo "no container root at $CONTAINER_ROOT (make-root.sh makes it)" >&2; exit 1; }
[ -f "$PAYLOAD" ] || { echo "no payload at $PAYLOAD (build the payload target)" >&2; exit 1; }
# The suite's own scratch folder, fresh for every run.
rm -rf "$TEST_WORK"
mkdir -p "$TEST_WORK"

RELEASE_PORT=8080
RELEASE_HOST=http://127.0.0.1:$RELEASE_PORT
CHAT_PAGE=https://chat.example.test/plugins
STAGING=/tmp/tolvik-installer
CONTAINER_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

NSPAWN_PID=
LEADER=
SERVICES_PID=
MACHINE=

# ---- Results ----------------------------------------------------------------------
PASSED=0
FAILED=0
pass() { PASSED=$((PASSED + 1)); printf 'ok   %s\n' "$1"; }
fail() {
  FAILED=$((FAILED + 1))
  printf 'FAIL %s\n' "$1"
  [ $# -lt 2 ] || printf '     %s\n' "${@:2}"
  # What the container looked like then, so that a failure on a machine
  # nobody can log in to is understood from the log alone.
  seen
}
# The server's and the connector's units and the last journal lines of the
# server unit, indented under a failure; nothing before a container is up.
seen() {
  [ -n "$LEADER" ] && kill -0 "$LEADER" 2>/dev/null || return 0
  local unit
  for unit in tolvik.socket tolvik.service tolvik-tunnel.service; do
    printf '     %s: %s\n' "$unit" \
      "$(in_ct systemctl show -P ActiveState,SubState,Result,NRestarts,MainPID "$unit" 2>/dev/null | tr '\n' ' ')"
  done
  echo "     last lines of the server's journal:"
  in_ct journalctl -u tolvik.service -n 15 --no-pager -o short-monotonic 2>/dev/null | sed 's/^/       /' || true
}
expect_eq() { # NAME EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then pass "$1"; else fail "$1" "expected: $(printf %q "$2")" "actual:   $(printf %q "$3")"; fi
}
expect_match() { # NAME ERE ACTUAL
  if [[ $3 =~ $2 ]]; then pass "$1"; else fail "$1" "expected to match: $2" "actual: $(printf %q "$3")"; fi
}
expect_true() { # NAME COMMAND...
  local name=$1; shift
  if "$@"; then pass "$name"; else fail "$name" "command failed: $*"; fi
}
# Waits until COMMAND succeeds, at most SECONDS; on the deadline it says what
# it waited for. Machines under load take their time: nothing that ends up so
# is checked only once.
await() { # SECONDS WHAT COMMAND...
  local limit=$1 deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    if ((SECONDS >= deadline)); then
      printf '     waited %s s in vain for: %s\n' "$limit" "$what" >&2
      return 1
    fi
    sleep 0.2
  done
}
# A check that passes once COMMAND succeeds within SECONDS.
expect_eventually() { # NAME SECONDS COMMAND...
  local name=$1 seconds=$2
  shift 2
  if await "$seconds" "$name" "$@"; then pass "$name"; else fail "$name" "not so within $seconds s: $*"; fi
}
# Whether the journal of UNIT (this boot) holds a line with TEXT, after
# asking journald to write what it has received.
journal_has() { # UNIT TEXT
  in_ct journalctl --sync 2>/dev/null || true
  in_ct journalctl -u "$1" -b --no-pager -q -o cat | grep -qF -- "$2"
}
# Whether the journal of UNIT holds a line that is exactly TEXT.
journal_has_line() { # UNIT TEXT
  in_ct journalctl --sync 2>/dev/null || true
  in_ct journalctl -u "$1" -b --no-pager -q -o cat | grep -qxF -- "$2"
}
expect_false() { # NAME COMMAND...
  local name=$1; shift
  if "$@"; then fail "$name" "command succeeded: $*"; else pass "$name"; fi
}
section() { printf '== %s (%ss)\n' "$1" "$SECONDS"; }
finish() {
  echo "$PASSED passed, $FAILED failed"
  [ "$FAILED" -eq 0 ]
}

# ---- The container ------------------------------------------------------------------
# Runs a command inside the container as root, with a clean environment like
# the one wsl.exe -u root gives. Standard input passes through.
in_ct() {
  nsenter -t "$LEADER" -a env -i PATH="$CONTAINER_PATH" HOME=/root LANG=C.UTF-8 "$@"
}
# Same, as another user of the container.
as_user() {
  local user=$1; shift
  in_ct runuser -u "$user" -- "$@"
}

boot_container() {
  MACHINE=tolvik-$1-$$
  local release=$TEST_WORK/release mirror mirror_host mirror_port
  mkdir -p "$release/downloads"
  : >"$release/requests.log"
  echo ok >"$release/mode"
  # In a cgroup of its own (see own-cgroup: containers booted side by side
  # must not share one). --pdeathsig: should the suite itself be killed (a
  # ctest time-out), the container is halted rather than left running.
  "$HERE/own-cgroup" "$MACHINE" setpriv --pdeathsig TERM \
    systemd-nspawn -q -b -D "$CONTAINER_ROOT" -M "$MACHINE" --register=no --keep-unit \
    --console=pipe --private-network --volatile=overlay </dev/null >"$TEST_WORK/console.log" 2>&1 &
  NSPAWN_PID=$!
  trap stop_container EXIT
  local i state= err=$TEST_WORK/systemctl.err
  LEADER=$(await_container_leader "$NSPAWN_PID") || { cat "$TEST_WORK/console.log"; echo "container did not start" >&2; return 1; }
  # Up to four minutes: a boot takes seconds alone, but much longer while the
  # other suites (Wine and its Windows Forms runs, say) load both cores.
  for ((i = 0; i < 480; i++)); do
    state=$(in_ct systemctl is-system-running 2>"$err") || true
    case $state in running | degraded) break ;; esac
    kill -0 "$LEADER" 2>/dev/null || break
    sleep 0.5
  done
  case $state in
    running | degraded) ;;
    *)
      tail -n 40 "$TEST_WORK/console.log" >&2
      tail -n 5 "$err" >&2
      kill -0 "$LEADER" 2>/dev/null || echo "the container's init (pid $LEADER) has ended" >&2
      echo "container did not finish booting: ${state:-no answer from systemctl}" >&2
      return 1
      ;;
  esac

  # The mirror's name resolves to the container's loopback, where the relay
  # listens; apt's requests keep their Host header.
  mirror=$(host_mirror)
  mirror_host=${mirror#*://}
  mirror_host=${mirror_host%%/*}
  mirror_port=80
  [[ $mirror == https://* ]] && mirror_port=443
  if [[ $mirror_host == *:* ]]; then mirror_port=${mirror_host##*:}; mirror_host=${mirror_host%:*}; fi
  printf '127.0.0.1 localhost %s\n' "$mirror_host" | in_ct tee /etc/hosts >/dev/null
  rm -f "$TEST_WORK/services.ready"
  setpriv --pdeathsig TERM python3 "$HERE/netns_services.py" --netns "/proc/$LEADER/ns/net" \
    --relay "$mirror_port:$mirror_host:$mirror_port" \
    --release-port "$RELEASE_PORT" --release-dir "$release" \
    --ready-file "$TEST_WORK/services.ready" >"$TEST_WORK/services.log" 2>&1 &
  SERVICES_PID=$!
  for ((i = 0; i < 100; i++)); do
    [ -f "$TEST_WORK/services.ready" ] && break
    kill -0 "$SERVICES_PID" 2>/dev/null || break
    sleep 0.1
  done
  [ -f "$TEST_WORK/services.ready" ] || { cat "$TEST_WORK/services.log" >&2; return 1; }
}

stop_container() {
  local i
  if [ -n "$SERVICES_PID" ]; then
    kill "$SERVICES_PID" 2>/dev/null || true
    wait "$SERVICES_PID" 2>/dev/null || true
    SERVICES_PID=
  fi
  if [ -n "$NSPAWN_PID" ]; then
    kill -TERM "$NSPAWN_PID" 2>/dev/null || true
    for ((i = 0; i < 300; i++)); do
      kill -0 "$NSPAWN_PID" 2>/dev/null || break
      sleep 0.1
    done
    # A second TERM makes nspawn end the container at once.
    kill -TERM "$NSPAWN_PID" 2>/dev/null || true
    wait "$NSPAWN_PID" 2>/dev/null || true
    NSPAWN_PID=
  fi
  if [ -n "$MACHINE" ]; then
    rm -rf "/run/systemd/nspawn/propagate/$MACHINE"
    "$HERE/own-cgroup" --remove "$MACHINE" || true
  fi
}

# ---- Fixtures -----------------------------------------------------------------------
# Builds the stand-in connector package and serves it at the release host.
serve_connector_package() { # [POSTINST]: see connector-package
  "$HERE/connector-package" "$TEST_WORK/release/downloads/cloudflared-linux-amd64.deb" "${1:-}"
}
release_mode() { echo "$1" >"$TEST_WORK/release/mode"; }
release_requests() { grep -c '/latest/download/' "$TEST_WORK/release/requests.log" || true; }

# A fresh tunnel token; the endpoint file as the wizard writes it: compact
# JSON, no line end.
new_token() { printf 'tok-%s' "$(head -c 24 /dev/urandom | base64 | tr -d '/+=')"; }
endpoint_json() { # TOKEN URL
  printf '{"endpoint":"%s","tunnel_token":"%s","hostname":"ignored.example.test"}' "$2" "$1"
}

# Copies a host file (or standard input for "-") into the container under
# umask 077, as the wizard's Copy-ToWsl does.
copy_in() { # SOURCE DEST
  if [ "$1" == - ]; then
    in_ct sh -c 'umask 077; mkdir -p "$(dirname "$1")"; cat >"$1"' sh "$2"
  else
    in_ct sh -c 'umask 077; mkdir -p "$(dirname "$1")"; cat >"$1"' sh "$2" <"$1"
  fi
}
stage_install_files() { # ENDPOINT_JSON [PAYLOAD]
  copy_in "$SETUP_SCRIPT" "$STAGING/setup-tolvik.sh"
  copy_in "${2:-$PAYLOAD}" "$STAGING/payload.tar.gz"
  printf '%s' "$1" | copy_in - "$STAGING/endpoint.json"
}

# Boots the container NAME and makes a first sound install with a fresh
# tunnel token and the endpoint URL; a failed run ends the suite. Sets TOKEN
# and SECRETS (a private file with the token, the passphrase and the audit key).
install_first() { # NAME URL
  boot_container "$1"
  serve_connector_package
  TOKEN=$(new_token)
  stage_install_files "$(endpoint_json "$TOKEN" "$2")"
  provision
  if [ "$RUN_STATUS" -ne 0 ]; then show_run; fail "first run"; finish; exit 1; fi
  SECRETS=$TEST_WORK/secrets
  (umask 077 && {
    printf '%s\n' "$TOKEN"
    passphrase_of_container
    in_ct sed -n 's/^MCP_AUDIT_KEY=//p' /opt/sandbox/secrets/system/tolvik.env
  } >"$SECRETS")
}

# Runs the staged script as root (or as PROVISION_AS) with exactly the given
# arguments; sets RUN_STATUS and RUN_OUT, RUN_ERR (file paths).
# PROVISION_CWD: the folder to start in; PROVISION_SHELL_FLAGS: e.g. -x.
RUN_COUNT=0
run_setup() {
  RUN_COUNT=$((RUN_COUNT + 1))
  RUN_OUT=$TEST_WORK/run$RUN_COUNT.out
  RUN_ERR=$TEST_WORK/run$RUN_COUNT.err
  RUN_STATUS=0
  in_ct env TOLVIK_CLOUDFLARED_RELEASE_HOST="$RELEASE_HOST" TOLVIK_CHATGPT_URL="$CHAT_PAGE" \
    sh -c 'cd "$1" && shift && exec "$@"' sh "${PROVISION_CWD:-/}" \
    ${PROVISION_AS:+runuser -u "$PROVISION_AS" --} \
    bash ${PROVISION_SHELL_FLAGS:-} "$STAGING/setup-tolvik.sh" "$@" \
    >"$RUN_OUT" 2>"$RUN_ERR" </dev/null || RUN_STATUS=$?
}
# The wizard's call: the staged payload and endpoint file (or the given ones).
provision() {
  if [ $# -gt 0 ]; then run_setup "$@"; else run_setup "$STAGING/payload.tar.gz" "$STAGING/endpoint.json"; fi
}
show_run() { echo "--- stdout (tail)"; tail -n 15 "$RUN_OUT"; echo "--- stderr (tail)"; tail -n 25 "$RUN_ERR"; }
last_line() { tail -n 1 "$1"; }

# Owner, group and mode of a path as the container names them.
meta() { in_ct stat -c '%U:%G %a' "$1" 2>&1; }
file_text() { in_ct cat "$1" 2>/dev/null | od -An -c | tr -s ' \n' ' '; }

passphrase_of_container() { in_ct sed -n 's/^MCP_TOKEN=//p' /opt/sandbox/secrets/system/tolvik.env; }

# Fails when any of the words in the file SECRETS occurs in the given files.
expect_no_secret_in() { # NAME SECRETS FILE...
  local name=$1 secrets=$2; shift 2
  if grep -F -q -f "$secrets" -- "$@"; then
    fail "$name" "a secret appears in: $(grep -F -l -f "$secrets" -- "$@" | tr '\n' ' ')"
  else
    pass "$name"
  fi
}

# Polls until COMMAND succeeds, at most TRIES times, 0.25 s apart.
wait_until() { # TRIES COMMAND...
  local tries=$1 i; shift
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    sleep 0.25
  done
  return 1
}

# POSTs one JSON-RPC request to the server inside the container and prints
# the body, then the HTTP status on a line of its own. The bearer value goes
# to curl on standard input, never on a command line.
mcp_post() { # BEARER BODY
  printf 'Authorization: Bearer %s\n' "$1" | in_ct curl -sS --max-time 60 -H @- \
    -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    --data-binary "$2" -w '\n%{http_code}\n' http://127.0.0.1:8787/mcp
}
# The text of a tool call's result, read with the container's jq (one of
# the packages provisioning installs).
tool_text() { # BEARER TOOL ARGUMENTS_JSON
  local body
  body=$(printf '{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"%s","arguments":%s}}' "$2" "$3")
  mcp_post "$1" "$body" | sed '$d' | in_ct jq -r '.result.content[0].text'
}

# ---- OAuth, as a client of the gate ------------------------------------------------
OAUTH_REDIRECT=http://127.0.0.1:9/callback
field() { python3 -c 'import json,sys; print(json.load(sys.stdin).get(sys.argv[1], ""))' "$1"; }
# POSTs to a gate route inside the container; the body goes on standard
# input, so no secret is on a command line. Prints the body, then the status.
gate_post() { # PATH CONTENT_TYPE BODY
  printf '%s' "$3" | in_ct curl -sS --max-time 20 -H "Content-Type: $2" --data-binary @- \
    -w '\n%{http_code}\n' "http://127.0.0.1:8787$1"
}
# Registers a client, approves it with the passphrase (PASSPHRASE) and
# redeems the code with PKCE; sets CLIENT, ACCESS and REFRESH.
oauth_sign_in() { # CLIENT_NAME
  local out verifier challenge location code
  out=$(gate_post /oauth/register application/json \
    "{\"client_name\":\"$1\",\"redirect_uris\":[\"$OAUTH_REDIRECT\"]}")
  CLIENT=$(sed '$d' <<<"$out" | field client_id)
  expect_match "$1: registered" '^[0-9a-f]{32}$' "$CLIENT"
  verifier=$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')
  challenge=$(printf '%s' "$verifier" | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '=')
  location=$(printf 'client_id=%s&redirect_uri=%s&response_type=code&code_challenge=%s&code_challenge_method=S256&state=s1&passphrase=%s' \
      "$CLIENT" "$(python3 -c 'import urllib.parse,sys; print(urllib.parse.quote(sys.argv[1], safe=""))' "$OAUTH_REDIRECT")" \
      "$challenge" "$PASSPHRASE" |
    in_ct curl -sS --max-time 20 -o /dev/null -w '%{redirect_url}' --data-binary @- \
      -H 'Content-Type: application/x-www-form-urlencoded' http://127.0.0.1:8787/oauth/authorize)
  code=$(sed -n 's/.*[?&]code=\([0-9a-f]*\).*/\1/p' <<<"$location")
  expect_match "$1: approved with the passphrase" '^[0-9a-f]{48}$' "$code"
  out=$(gate_post /oauth/token application/x-www-form-urlencoded \
    "grant_type=authorization_code&code=$code&client_id=$CLIENT&redirect_uri=$OAUTH_REDIRECT&code_verifier=$verifier")
  ACCESS=$(sed '$d' <<<"$out" | field access_token)
  REFRESH=$(sed '$d' <<<"$out" | field refresh_token)
}
