#!/usr/bin/env bash
# A fresh distro that already has an account named sandbox (user id 3000):
# argument errors and a run without root change nothing; a payload that
# fails its checks, or a connector that cannot be fetched or installed,
# stops the run at that step; a sound run keeps the existing account.
. "$(dirname "$0")/lib.sh"

boot_container fresh
serve_connector_package
in_ct groupadd -g 3000 sandbox
in_ct useradd -u 3000 -g 3000 -M -d /home/sandbox -s /bin/sh sandbox
PASSWD_BEFORE=$(in_ct getent passwd sandbox)
TOKEN=$(new_token)
URL=https://tolvik-fresh.example.test/mcp
stage_install_files "$(endpoint_json "$TOKEN" "$URL")"
SECRETS=$TEST_WORK/secrets
(umask 077 && printf '%s\n' "$TOKEN" >"$SECRETS")

# Everything provisioning could touch, with owners, modes, sizes and times;
# prints the listing's file, so a difference can be shown.
fingerprint() {
  local listing
  listing=$(mktemp "$TEST_WORK/fingerprint.XXXXXX")
  in_ct sh -c 'find /etc /opt /srv /var/lib/apt /var/lib/dpkg /usr/bin /tmp -xdev \
    -printf "%p %u %g %m %s %T@\n" 2>/dev/null | LC_ALL=C sort' >"$listing"
  printf '%s\n' "$listing"
}
expect_unchanged() { # NAME LISTING_BEFORE
  local after
  after=$(fingerprint)
  if cmp -s "$2" "$after"; then pass "$1"; else fail "$1" "$(diff "$2" "$after" | head -n 8 | tr '\n' ' ')"; fi
}

section "argument errors"
P=$STAGING/payload.tar.gz E=$STAGING/endpoint.json
payload_message='^/tmp/tolvik-installer/setup-tolvik\.sh: line [0-9]+: 1: payload path is required$'
endpoint_message='^/tmp/tolvik-installer/setup-tolvik\.sh: line [0-9]+: 2: endpoint file path is required$'
check_argument_error() { # NAME MESSAGE ARGS...
  local name=$1 message=$2 before
  shift 2
  before=$(fingerprint)
  run_setup "$@"
  expect_eq "$name: exit status 1" 1 "$RUN_STATUS"
  expect_match "$name: message" "$message" "$(cat "$RUN_ERR")"
  expect_eq "$name: nothing on stdout" "" "$(cat "$RUN_OUT")"
  expect_unchanged "$name: nothing changed" "$before"
}
check_argument_error "no arguments" "$payload_message"
check_argument_error "empty payload path" "$payload_message" "" "$E"
check_argument_error "one argument" "$endpoint_message" "$P"
check_argument_error "empty endpoint path" "$endpoint_message" "$P" ""

section "a run without root"
in_ct chmod -R go+rX "$STAGING"
before=$(fingerprint)
PROVISION_AS=nobody provision
expect_eq "stops with apt's status" 100 "$RUN_STATUS"
expect_match "at the first package step" '^E: .*Permission denied' "$(cat "$RUN_ERR")"
expect_unchanged "nothing changed" "$before"
in_ct chmod -R go-rwx "$STAGING"

section "a payload that fails its checks stops the run before the connector"
# Stand-in programs, each packed into a copy of the payload with a
# manifest that matches it.
CC=${CC:-cc}
programs=$TEST_WORK/programs
mkdir -p "$programs"
printf 'int main(void) { return 3; }\n' >"$programs/selfcheck-fails.c"
printf '#include <unistd.h>\nint main(void) { return geteuid() == 0 ? 4 : 0; }\n' >"$programs/refuses-root.c"
printf 'int tolvik_probe(void) { return 0; }\n' >"$programs/probe.c"
printf 'int tolvik_probe(void);\nint main(void) { return tolvik_probe(); }\n' >"$programs/needs-library.c"
"$CC" -o "$programs/selfcheck-fails" "$programs/selfcheck-fails.c"
"$CC" -o "$programs/refuses-root" "$programs/refuses-root.c"
"$CC" -shared -fPIC -o "$programs/libtolvikprobe.so" "$programs/probe.c"
"$CC" -o "$programs/needs-library" "$programs/needs-library.c" -L"$programs" -ltolvikprobe

payload_variant() { # NAME → path of the variant archive
  local name=$1 dir=$TEST_WORK/variant-$1 resum=yes
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -xzf "$PAYLOAD" -C "$dir"
  case $name in
    tampered) echo "changed after packing" >>"$dir/README.md"; resum=no ;;
    unlisted) echo "not in the manifest" >"$dir/extra.txt"; resum=no ;;
    *) install -m 0755 "$programs/$name" "$dir/brisklet" ;;
  esac
  if [ $resum == yes ]; then
    (cd "$dir" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
  fi
  tar -C "$dir" --sort=name --owner=sandbox:2000 --group=sandbox:2000 -czf "$TEST_WORK/payload-$name.tar.gz" .
  printf '%s\n' "$TEST_WORK/payload-$name.tar.gz"
}
while IFS='|' read -r name status text <&3; do
  copy_in "$(payload_variant "$name")" "$STAGING/payload.tar.gz"
  downloads_before=$(release_requests)
  provision
  expect_eq "$name: exit status $status" "$status" "$RUN_STATUS"
  [ -z "$text" ] || expect_true "$name: reports '$text'" grep -qF -- "$text" "$RUN_OUT" "$RUN_ERR"
  expect_eq "$name: no connector download" "$downloads_before" "$(release_requests)"
  expect_false "$name: no token file" in_ct test -e /opt/sandbox/secrets/system/cloudflared.token
done 3<<'EOF'
tampered|1|README.md: FAILED
unlisted|1|> extra.txt
needs-library|1|libtolvikprobe.so => not found
selfcheck-fails|3|
EOF

section "a sound run keeps the existing account"
# This program fails when run as root: the run passes only if the
# self-check runs as sandbox.
copy_in "$(payload_variant refuses-root)" "$STAGING/payload.tar.gz"
provision
expect_eq "exit status 0 (self-check ran as sandbox)" 0 "$RUN_STATUS"
[ "$RUN_STATUS" -eq 0 ] || show_run
expect_eq "account unchanged" "$PASSWD_BEFORE" "$(in_ct getent passwd sandbox)"
tunnel_gid=$(in_ct id -g tolvik-tunnel)
while read -r path want <&3; do
  want=${want//TUNNEL/$tunnel_gid}
  expect_eq "owned by the existing account: $path" "$want" "$(in_ct stat -c '%u:%g %a' "$path" 2>&1)"
done 3<<'EOF'
/srv/sandbox 3000:3000 750
/srv/sandbox/home 3000:3000 750
/var/lib/tolvik/public-mcp-url.txt 0:3000 640
/opt/sandbox/secrets/system 0:TUNNEL 750
/opt/sandbox/secrets/system/cloudflared.token 0:TUNNEL 640
/opt/sandbox/secrets/system/tolvik.env 0:0 600
/opt/sandbox/tolvik 0:0 755
EOF
expect_no_secret_in "no secret in the output" "$SECRETS" "$TEST_WORK"/run*.out "$TEST_WORK"/run*.err

section "a connector that cannot be fetched or installed stops the run"
token_state() { in_ct stat -c '%i %Y %s' /opt/sandbox/secrets/system/cloudflared.token; }
before=$(token_state)
release_mode gone
provision
expect_eq "download refused (404): curl's status" 22 "$RUN_STATUS"
expect_eq "download refused: nothing saved" "" "$(in_ct find /tmp -maxdepth 1 -name 'tolvik-connector.*')"
expect_eq "download refused: token file untouched" "$before" "$(token_state)"
release_mode ok
serve_connector_package fails-always
provision
expect_eq "failed install and failed repair: apt's status" 100 "$RUN_STATUS"
expect_match "the repair was tried" 'postinst: failing' "$(cat "$RUN_ERR")"
expect_eq "failed install: token file untouched" "$before" "$(token_state)"

finish
