#!/usr/bin/env bash
set -euo pipefail
exec /opt/sandbox/tunnel/cloudflared tunnel --no-autoupdate run --token-file /opt/sandbox/secrets/system/cloudflared.token
