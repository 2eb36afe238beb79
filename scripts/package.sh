#!/usr/bin/env bash
# Builds the Debian package qz-redis-metrics_VERSION_ARCH.deb into build/package/: sets up,
# builds the packaged programs, their manual pages and the package's documents in the release
# build, and runs cpack on it.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
echo "package: configuring the release build in build/release"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
echo "package: building the programs and their manual pages"
cmake --build build/release --target qz_package_files
echo "package: cpack"
cpack --config build/release/CPackConfig.cmake -B build/package
ls -1 build/package/*.deb
