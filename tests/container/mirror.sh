# shellcheck shell=bash
# The Debian mirror this machine's apt uses (sourced, not run).
host_mirror() {
  local uri=
  if [ -r /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\// && $i !~ /security/) { print $i; exit } }' \
      /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk '$1 == "URIs:" && $2 !~ /security/ { print $2; exit }')
  fi
  printf '%s\n' "${uri:-http://deb.debian.org/debian}"
}
