# shellcheck shell=bash
# Sourced by the container harness and the wsl.exe stand-in.

# The container's init among the children of nspawn (PID): the one in a PID
# namespace of its own. nspawn's short-lived helper child shares ours.
container_leader() { # PID
  local child ns own
  own=$(readlink /proc/self/ns/pid)
  for child in $(pgrep -P "$1"); do
    ns=$(readlink "/proc/$child/ns/pid" 2>/dev/null) || continue
    [ "$ns" = "$own" ] || { echo "$child"; return 0; }
  done
  return 1
}

# Waits up to a minute for that init (nspawn prepares the root before it
# starts it) and prints it; gives up early when nspawn has ended.
await_container_leader() { # PID
  local i
  for ((i = 0; i < 600; i++)); do
    container_leader "$1" && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
