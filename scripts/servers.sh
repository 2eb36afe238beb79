#!/usr/bin/env bash
# Installs the extra servers that the server-facing tests also run against, and writes
# build/servers/list: one line per extra server, "NAME COMMAND...", where COMMAND starts that
# server with the arguments a redis-server takes (the tests put it in QZ_TEST_REDIS_SERVER):
#   valkey-8.0  valkey-server from bookworm-backports (its service neither enabled nor started);
#   redis-8.0   redis-server from trixie, in a minimal root made once with debootstrap under
#               build/servers/trixie, run by that root's own dynamic loader with the root's
#               libraries, so that every path it sees is the host's.
# Debian 12's own redis-server 7.0 (scripts/setup.sh) is left as it is.
# Idempotent: with everything present it needs no network. Prints how long each step took.
# Exits non-zero when a server cannot be had; scripts/test.sh decides what that means.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/servers
root=$out/trixie
mkdir -p "$out"
rm -f "$out/list"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

# The mirror the machine's apt sources already name for Debian itself (not its security suite).
mirror() {
  local m=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    m=$(awk '/^URIs:/ {for (i = 2; i <= NF; i++) if ($i !~ /security/) {print $i; exit}}' \
      /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$m" ] && [ -f /etc/apt/sources.list ]; then
    m=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) {print $i; exit}}' \
      /etc/apt/sources.list)
  fi
  echo "${m:-http://deb.debian.org/debian}"
}
mirror=$(mirror)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

started=$SECONDS
if ! installed valkey-server || ! installed debootstrap; then
  list=/etc/apt/sources.list.d/qz-bookworm-backports.sources
  if ! grep -rqs bookworm-backports /etc/apt/sources.list /etc/apt/sources.list.d/; then
    printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$mirror" | "${sudo_cmd[@]}" tee "$list" >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -q >/dev/null
  # No service of the package may start: policy-rc.d forbids it while the package installs,
  # and the unit is disabled afterwards (systemctl disable works without a running systemd).
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    own_policy=1
  fi
  rc=0
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends debootstrap >/dev/null || rc=$?
  if [ $rc -eq 0 ]; then
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends -t bookworm-backports \
      valkey-server >/dev/null || rc=$?
  fi
  if [ -n "$own_policy" ]; then
    "${sudo_cmd[@]}" rm -f "$policy"
  fi
  [ $rc -eq 0 ] || { echo "servers: apt-get install failed"; exit 1; }
  if [ -d /run/systemd/system ]; then
    "${sudo_cmd[@]}" systemctl disable --now valkey-server.service >/dev/null 2>&1 || true
  else
    "${sudo_cmd[@]}" systemctl disable valkey-server.service >/dev/null 2>&1 || true
  fi
  echo "servers: valkey-server and debootstrap installed in $((SECONDS - started)) s"
fi

started=$SECONDS
if [ ! -f "$root/.complete" ]; then
  "${sudo_cmd[@]}" rm -rf "$root"
  if ! "${sudo_cmd[@]}" debootstrap --variant=minbase --include=redis-server trixie "$root" \
    "$mirror" >"$out/debootstrap.log" 2>&1; then
    echo "servers: debootstrap of trixie failed; the end of $out/debootstrap.log:"
    tail -n 20 "$out/debootstrap.log"
    exit 1
  fi
  touch "$root/.complete"
  echo "servers: trixie root with redis-server made in $((SECONDS - started)) s"
fi

# The root's loader itself, not /lib64/ld-linux-x86-64.so.2, which links to an absolute path
# and so to the host's loader.
root_abs=$(cd "$root" && pwd)
loader=$root_abs/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2
libs=$root_abs/lib/x86_64-linux-gnu:$root_abs/usr/lib/x86_64-linux-gnu
redis8="$loader --library-path $libs $root_abs/usr/bin/redis-server"

check() {
  local name=$1
  shift
  local version
  if ! version=$("$@" --version 2>&1); then
    echo "servers: $name does not start: $version"
    exit 1
  fi
  echo "servers: $name: $version"
}
check valkey-8.0 valkey-server
# shellcheck disable=SC2086
check redis-8.0 $redis8

{
  echo "valkey-8.0 $(command -v valkey-server)"
  echo "redis-8.0 $redis8"
} >"$out/list"
