#!/usr/bin/env bash
# Makes the Debian trixie root that the container tests boot, unless it is
# already there. The root is read-only for the tests (each boot gets a
# throw-away overlay), so one copy serves every run until it is deleted.
#
# Usage: make-root.sh ROOT
set -euo pipefail
root=${1:?root folder is required}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=mirror.sh
. "$here/mirror.sh"

# Bump when the recipe below changes, so cached roots are made again.
recipe="trixie minbase systemd dbus ca-certificates, provisioning packages and a C compiler fetched, no translations (4)"
[ "$(cat "$root/.tolvik-root-complete" 2>/dev/null)" != "$recipe" ] || exit 0

mirror=$(host_mirror)
building=$root.building
rm -rf "$building"
mkdir -p "$(dirname "$root")"
echo "make-root: debootstrap trixie from $mirror into $root"
# Closer to the Ubuntu image than bare minbase: dbus (without it systemctl
# answers only root) and ca-certificates (whose certificate rebuild would
# otherwise take most of every first run) come with that image too.
debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,ca-certificates trixie "$building" "$mirror"
# Fetch, but do not install, the packages provisioning installs (and the C
# compiler that a suite installs to build code through the shell tool): each
# test run then needs only the package index from the mirror.
chroot "$building" apt-get install -y --download-only --no-install-recommends \
  ca-certificates curl git jq lsof openssl gcc libc6-dev
rm -rf "${building:?}"/var/lib/apt/lists/*
# Test runs need no package descriptions: a smaller index on every update.
echo 'Acquire::Languages "none";' >"$building/etc/apt/apt.conf.d/99tolvik-tests"
printf '%s\n' "$recipe" >"$building/.tolvik-root-complete"
rm -rf "$root"
mv "$building" "$root"
