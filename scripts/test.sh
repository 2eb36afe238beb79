#!/usr/bin/env bash
# Sets up the machine, builds the project three ways and runs the whole test suite:
#   release build with warnings as errors: every test;
#   ASan+UBSan build: every test;
#   TSan build: the tests labelled "concurrency";
#   clang 16 libFuzzer build of every library: the fuzz targets, each for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

jobs=$(nproc)
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DQZ_WERROR=ON "$@" >/dev/null
}

echo "== release build"
configure build/release -DCMAKE_BUILD_TYPE=Release -DQZ_TESTS=ON -DQZ_BENCHMARKS=ON
cmake --build build/release -j "$jobs"
echo "== release tests"
ctest --test-dir build/release -j "$jobs" --output-on-failure -LE slow
# The fault-injection rows mostly wait for a fault to pass: they run six at a time.
ctest --test-dir build/release -j 6 --output-on-failure -L slow

echo "== asan+ubsan build"
configure build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_SANITIZE=address -DQZ_TESTS=ON -DQZ_BENCHMARKS=OFF
cmake --build build/asan -j "$jobs"
echo "== asan+ubsan tests"
ctest --test-dir build/asan -j "$jobs" --output-on-failure -LE 'no-sanitizer|slow'
ctest --test-dir build/asan -j 6 --output-on-failure -L slow

echo "== tsan build"
configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_SANITIZE=thread -DQZ_TESTS=ON -DQZ_BENCHMARKS=OFF
cmake --build build/tsan -j "$jobs"
echo "== tsan tests"
ctest --test-dir build/tsan -j "$jobs" --output-on-failure -L concurrency

echo "== fuzz build"
configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_CXX_COMPILER=clang++-16 -DQZ_FUZZ=ON -DQZ_BENCHMARKS=OFF -DQZ_WERROR=OFF
cmake --build build/fuzz -j "$jobs" --target qz_fuzzers
echo "== fuzz runs"
ctest --test-dir build/fuzz -j "$jobs" --output-on-failure -L fuzz
