#!/usr/bin/env bash
# Sets up the machine, builds the agent and shows what it is.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_TESTS=OFF -DQZ_BENCHMARKS=OFF >/dev/null
cmake --build build/release --target qz-redis-metrics
exec build/release/bin/qz-redis-metrics --version
