#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the agent need.
# Idempotent: when everything is present it does nothing and needs no network.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-16 libclang-rt-16-dev clang-format
  libhiredis-dev libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev libre2-dev
  libfmt-dev libgoogle-perftools-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  redis-server microsocks tinyproxy ca-certificates procps python3
  # The Debian package and its test: packaging tools, man pages, the unit's checks, the user.
  dpkg-dev fakeroot lintian help2man man-db gzip binutils systemd adduser util-linux
  init-system-helpers
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "setup: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
