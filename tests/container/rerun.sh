#!/usr/bin/env bash
# Provisioning over an earlier installation: what a re-run keeps, what it
# rebuilds, and how a bad endpoint file or an emptied server environment
# file is handled.
. "$(dirname "$0")/lib.sh"

install_first rerun https://tolvik-first.example.test/mcp
PASSWD_BEFORE=$(in_ct getent passwd sandbox)
for name in tolvik-status tolvik-passphrase tolvik-open-chatgpt tolvik-activity tolvik-manage; do
  in_ct cat "/opt/sandbox/bin/$name" >"$TEST_WORK/$name.first"
done

section "what a user and an admin leave between runs"
in_ct sh -e <<'EOF'
echo stray > /opt/sandbox/tolvik/stray.txt
echo notes > /srv/sandbox/home/notes.txt
mkdir /srv/sandbox/jobs/j1 && echo log > /srv/sandbox/jobs/j1/out.log
echo mine > /srv/sandbox/keep.txt
chown -R sandbox:sandbox /srv/sandbox/home/notes.txt /srv/sandbox/jobs/j1 /srv/sandbox/keep.txt
for f in /etc/systemd/system/tolvik.socket /etc/systemd/system/tolvik.service /etc/systemd/system/tolvik-tunnel.service \
         /opt/sandbox/bin/tolvik-status /opt/sandbox/bin/tolvik-passphrase /opt/sandbox/bin/tolvik-open-chatgpt /etc/motd; do
  echo "# edited by hand" >> "$f"
done
printf '\n[network]\nhostname=elsewhere\n' >> /etc/wsl.conf
chmod 0777 /srv/sandbox/jobs
chown root:root /srv/sandbox/logs
chmod 0700 /opt/sandbox/bin
chown sandbox /opt/sandbox/secrets/system/tolvik.env /var/lib/tolvik/public-mcp-url.txt
chmod 0644 /opt/sandbox/secrets/system/tolvik.env
# A kept file keeps even values that differ from the ones provisioning writes.
sed -i 's/^MCP_PORT=8787$/MCP_PORT=9911/' /opt/sandbox/secrets/system/tolvik.env
EOF
ENV_BEFORE=$(in_ct cat /opt/sandbox/secrets/system/tolvik.env)
expect_match "edited tolvik.env" 'MCP_PORT=9911' "$ENV_BEFORE"

section "second run, from the staging folder with relative paths"
# The connector package now fails its configuration once: dpkg -i fails
# and the package manager's repair has to finish the job.
serve_connector_package fails-once
TOKEN2=$(new_token)
URL2=https://tolvik-second.example.test/mcp
printf '%s\n' "$TOKEN2" >>"$SECRETS"
stage_install_files "$(endpoint_json "$TOKEN2" "$URL2")"
downloads_before=$(release_requests)
PROVISION_CWD=$STAGING provision payload.tar.gz endpoint.json
expect_eq "exit status 0" 0 "$RUN_STATUS"
[ "$RUN_STATUS" -eq 0 ] || show_run
expect_eq "last line" "Tolvik Linux setup completed." "$(last_line "$RUN_OUT")"
expect_eq "connector downloaded again" $((downloads_before + 1)) "$(release_requests)"
expect_true "dpkg -i failed (postinst ran and failed)" in_ct test -e /var/lib/tolvik-test-postinst-failed
expect_eq "the repair configured the connector" "ii " "$(in_ct dpkg-query -W -f '${db:Status-Abbrev}' cloudflared)"
expect_eq "account unchanged" "$PASSWD_BEFORE" "$(in_ct getent passwd sandbox)"
expect_eq "tolvik.env: every line kept, the public host now the new endpoint's" \
  "$(printf '%s\n' "$ENV_BEFORE" | grep -v '^MCP_ALLOWED_HOSTS=')"$'\n'"MCP_ALLOWED_HOSTS=tolvik-second.example.test" \
  "$(in_ct cat /opt/sandbox/secrets/system/tolvik.env)"
expect_eq "tolvik.env owner and mode applied again" "root:root 600" "$(meta /opt/sandbox/secrets/system/tolvik.env)"
expect_eq "URL file owner applied again" "root:sandbox 640" "$(meta /var/lib/tolvik/public-mcp-url.txt)"
expect_false "stray file in APP_DIR gone" in_ct test -e /opt/sandbox/tolvik/stray.txt
expect_true "APP_DIR rebuilt" in_ct test -x /opt/sandbox/tolvik/brisklet
for kept in /srv/sandbox/home/notes.txt /srv/sandbox/jobs/j1/out.log /srv/sandbox/keep.txt; do
  expect_true "kept: $kept" in_ct test -s "$kept"
done
while read -r path want <&3; do
  expect_eq "applied again: $path" "$want" "$(meta "$path")"
done 3<<'EOF'
/srv/sandbox/jobs sandbox:sandbox 750
/srv/sandbox/logs sandbox:sandbox 750
/opt/sandbox/bin root:root 755
EOF
for name in tolvik.socket tolvik.service tolvik-tunnel.service wsl.conf motd; do
  case $name in *.service | *.socket) path=/etc/systemd/system/$name ;; *) path=/etc/$name ;; esac
  expect_true "rewritten whole: $path" cmp -s "$HERE/expected/$name" <(in_ct cat "$path")
done
for name in tolvik-status tolvik-passphrase tolvik-open-chatgpt tolvik-activity tolvik-manage; do
  expect_true "rewritten whole: /opt/sandbox/bin/$name" cmp -s "$TEST_WORK/$name.first" <(in_ct cat "/opt/sandbox/bin/$name")
done
expect_true "token file overwritten" \
  cmp -s <(in_ct cat /opt/sandbox/secrets/system/cloudflared.token) <(printf '%s\n' "$TOKEN2")
expect_true "URL file overwritten" \
  cmp -s <(in_ct cat /var/lib/tolvik/public-mcp-url.txt) <(printf '%s\n' "$URL2")
expect_no_secret_in "no secret in the output" "$SECRETS" "$RUN_OUT" "$RUN_ERR"

section "a bad endpoint file stops the run after the connector step"
serve_connector_package
token_state() { in_ct stat -c '%i %Y %s' /opt/sandbox/secrets/system/cloudflared.token /var/lib/tolvik/public-mcp-url.txt; }
while IFS='|' read -r case json <&3; do
  TOKEN3=$(new_token)
  printf '%s\n' "$TOKEN3" >>"$SECRETS"
  json=${json//TOKEN/$TOKEN3}
  printf '%s' "$json" | copy_in - "$STAGING/endpoint.json"
  before=$(token_state)
  downloads_before=$(release_requests)
  provision
  expect_eq "$case: exit status 1" 1 "$RUN_STATUS"
  expect_eq "$case: connector step done" $((downloads_before + 1)) "$(release_requests)"
  expect_false "$case: stopped before the launcher" in_ct test -e /opt/sandbox/tolvik/cloudflare-named-tunnel.sh
  expect_eq "$case: token and URL files untouched" "$before" "$(token_state)"
  expect_true "$case: token file still the old token" \
    cmp -s <(in_ct cat /opt/sandbox/secrets/system/cloudflared.token) <(printf '%s\n' "$TOKEN2")
  expect_eq "$case: no temporary file left" "" \
    "$(in_ct find /opt/sandbox/secrets/system /var/lib/tolvik -name '.*'; in_ct find /tmp -maxdepth 1 -name 'tolvik-connector.*')"
  expect_no_secret_in "$case: no secret in the output" "$SECRETS" "$RUN_OUT" "$RUN_ERR"
done 3<<'EOF'
no tunnel_token|{"endpoint":"https://tolvik-third.example.test/mcp"}
null tunnel_token|{"endpoint":"https://tolvik-third.example.test/mcp","tunnel_token":null}
no endpoint|{"tunnel_token":"TOKEN"}
EOF

section "an empty tolvik.env is replaced; empty endpoint strings pass"
stage_install_files '{"endpoint":"","tunnel_token":""}'
in_ct sh -c ': > /opt/sandbox/secrets/system/tolvik.env'
provision
expect_eq "exit status 0" 0 "$RUN_STATUS"
expect_true "token file: one empty line" cmp -s <(in_ct cat /opt/sandbox/secrets/system/cloudflared.token) <(printf '\n')
expect_true "URL file: one empty line" cmp -s <(in_ct cat /var/lib/tolvik/public-mcp-url.txt) <(printf '\n')
new_passphrase=$(passphrase_of_container)
expect_match "a new 48-hex passphrase" '^[0-9a-f]{48}$' "$new_passphrase"
expect_false "not the old passphrase" grep -qxF "$new_passphrase" "$SECRETS"
new_key=$(in_ct sed -n 's/^MCP_AUDIT_KEY=//p' /opt/sandbox/secrets/system/tolvik.env)
expect_true "the six lines" cmp -s <(in_ct cat /opt/sandbox/secrets/system/tolvik.env) \
  <(printf '%s\n' "MCP_TOKEN=$new_passphrase" "MCP_AUDIT_KEY=$new_key" MCP_ROOT=/srv/sandbox MCP_PORT=8787 \
    MCP_ALLOW_OUTSIDE_ROOT=0 MCP_SHELL=bash)
expect_eq "owner and mode" "root:root 600" "$(meta /opt/sandbox/secrets/system/tolvik.env)"
printf '%s\n' "$new_passphrase" "$new_key" >>"$SECRETS"
expect_no_secret_in "no secret in the output" "$SECRETS" "$RUN_OUT" "$RUN_ERR"

section "a tolvik.env from before the audit key gets one, and keeps the rest"
in_ct sed -i '/^MCP_AUDIT_KEY=/d' /opt/sandbox/secrets/system/tolvik.env
ENV_BEFORE=$(in_ct cat /opt/sandbox/secrets/system/tolvik.env)
stage_install_files "$(endpoint_json "$TOKEN2" "$URL2")"
provision
expect_eq "exit status 0" 0 "$RUN_STATUS"
added_key=$(in_ct sed -n 's/^MCP_AUDIT_KEY=//p' /opt/sandbox/secrets/system/tolvik.env)
expect_match "an audit key was added" '^[0-9a-f]{64}$' "$added_key"
expect_eq "the rest unchanged, the key and the public host last" \
  "$ENV_BEFORE"$'\n'"MCP_AUDIT_KEY=$added_key"$'\n'"MCP_ALLOWED_HOSTS=tolvik-second.example.test" \
  "$(in_ct cat /opt/sandbox/secrets/system/tolvik.env)"
expect_eq "owner and mode" "root:root 600" "$(meta /opt/sandbox/secrets/system/tolvik.env)"
printf '%s\n' "$added_key" >>"$SECRETS"
expect_no_secret_in "no secret in the output" "$SECRETS" "$RUN_OUT" "$RUN_ERR"

finish
