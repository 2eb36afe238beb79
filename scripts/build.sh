#!/usr/bin/env bash
# Configures and builds one of the test suite's builds in build/KIND:
#   release  release build with warnings as errors, tests and benchmarks;
#   asan     ASan+UBSan build of everything with its tests;
#   tsan     TSan build of the tests (only those labelled "concurrency" are defined);
#   fuzz     clang 16 libFuzzer build of the fuzz targets and of every library (the build in
#            which clang checks the lock annotations).
#
#   scripts/build.sh KIND
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: scripts/build.sh release|asan|tsan|fuzz}
jobs=$(nproc)

configure() {
  cmake -S . -B "build/$kind" -G Ninja -DQZ_WERROR=ON "$@" >/dev/null
}
# The sanitizer and fuzz builds keep line tables only (-g1: enough for symbolized stack
# traces) and optimise at -O1, which halves their compile time against -O2 -g.
checked=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
         "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DQZ_BENCHMARKS=OFF)
# GCC 12 at -O1 with a sanitizer takes members of std::optional for uninitialized where they are
# not; the release build keeps that warning (and every other) as an error.
sanitized=("${checked[@]}" "-DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized" -DQZ_TESTS=ON)

case $kind in
  release)
    configure -DCMAKE_BUILD_TYPE=Release -DQZ_TESTS=ON -DQZ_BENCHMARKS=ON
    cmake --build build/release -j "$jobs"
    ;;
  asan)
    configure "${sanitized[@]}" -DQZ_SANITIZE=address
    cmake --build build/asan -j "$jobs"
    ;;
  tsan)
    configure "${sanitized[@]}" -DQZ_SANITIZE=thread
    cmake --build build/tsan -j "$jobs" --target qz_tests
    ;;
  fuzz)
    configure "${checked[@]}" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
      -DQZ_FUZZ=ON -DQZ_WERROR=OFF
    cmake --build build/fuzz -j "$jobs" --target qz_fuzzers
    ;;
  *)
    echo "unknown build: $kind (release, asan, tsan or fuzz)" >&2
    exit 2
    ;;
esac
