#!/usr/bin/env bash
# Sets up the machine, builds the project four ways and runs the whole test suite:
#   release build with warnings as errors: every test;
#   ASan+UBSan build: every test;
#   TSan build of the tests labelled "concurrency": those tests;
#   clang 16 libFuzzer build of every library: the fuzz targets, each for a bounded time.
# Each phase prints how long it took, and the last line sums them up.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

timings=""
current=""
phase_started=$SECONDS
end_phase() {
  if [ -n "$current" ]; then
    timings+="${timings:+, }$current $((SECONDS - phase_started)) s"
  fi
}
phase() {
  end_phase
  current=$1
  phase_started=$SECONDS
  echo "== $1"
}

configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DQZ_WERROR=ON "$@" >/dev/null
}
# The sanitizer and fuzz builds keep line tables only (-g1: enough for symbolized stack
# traces) and optimise at -O1, which halves their compile time against -O2 -g.
checked=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
         "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DQZ_BENCHMARKS=OFF)

phase setup
./scripts/setup.sh

phase "release build"
configure build/release -DCMAKE_BUILD_TYPE=Release -DQZ_TESTS=ON -DQZ_BENCHMARKS=ON
cmake --build build/release -j "$jobs"
phase "release tests"
ctest --test-dir build/release -j "$jobs" --output-on-failure -LE slow
# The fault-injection rows mostly wait for a fault to pass: they run six at a time.
ctest --test-dir build/release -j 6 --output-on-failure -L slow

phase "asan+ubsan build"
configure build/asan "${checked[@]}" -DQZ_SANITIZE=address -DQZ_TESTS=ON
cmake --build build/asan -j "$jobs"
phase "asan+ubsan tests"
ctest --test-dir build/asan -j "$jobs" --output-on-failure -LE 'no-sanitizer|slow'
ctest --test-dir build/asan -j 6 --output-on-failure -L slow

phase "tsan build"
configure build/tsan "${checked[@]}" -DQZ_SANITIZE=thread -DQZ_TESTS=ON
cmake --build build/tsan -j "$jobs" --target qz_tests
phase "tsan tests"
ctest --test-dir build/tsan -j "$jobs" --output-on-failure -L concurrency

phase "fuzz build"
configure build/fuzz "${checked[@]}" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DQZ_FUZZ=ON -DQZ_WERROR=OFF
cmake --build build/fuzz -j "$jobs" --target qz_fuzzers
phase "fuzz runs"
ctest --test-dir build/fuzz -j "$jobs" --output-on-failure -L fuzz
end_phase
echo "== times: $timings; in all $SECONDS s"
