#!/usr/bin/env bash
# Sets up the machine, builds the project four ways (scripts/build.sh) and runs the whole test
# suite:
#   release build with warnings as errors: every test, against Debian 12's redis-server 7.0;
#     then the tests labelled "server" once more against each extra server of the matrix
#     (scripts/servers.sh: Valkey 8.0 and redis-server 8.0), the servers side by side;
#   ASan+UBSan build: every test;
#   TSan build of the tests labelled "concurrency": those tests;
#   clang 16 libFuzzer build of every library: the fuzz targets, each for a bounded time.
# The release build comes first, on every core. The other three are then built one after the
# other in the background at the lowest priority (their output in build/logs/), while the
# tests of the builds already made run in the foreground: those tests mostly wait for servers
# and timers, and the compiler takes the CPU they leave. Each phase of the foreground prints
# how long it took, and the last line sums them up.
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
    timings+="${timings:+; }$current: $((SECONDS - phase_started)) s"
  fi
}
phase() {
  end_phase
  current=$1
  phase_started=$SECONDS
  echo "== $1"
}

# Each background build leaves build/logs/KIND.log and then build/logs/KIND.status with its
# exit status; await_build waits for the status and shows the log's end when the build failed.
logs=build/logs
builder=""
await_build() {
  local kind=$1
  while [ ! -f "$logs/$kind.status" ]; do
    if ! kill -0 "$builder" 2>/dev/null && [ ! -f "$logs/$kind.status" ]; then
      echo "the background builds ended before the $kind build"
      exit 1
    fi
    sleep 2
  done
  if [ "$(cat "$logs/$kind.status")" != 0 ]; then
    echo "the $kind build failed; the end of $logs/$kind.log:"
    tail -n 60 "$logs/$kind.log"
    exit 1
  fi
}
# The builds run in a process group of their own, so that a failing suite stops the compilers.
stop_builder() {
  if [ -n "$builder" ]; then
    kill -TERM -- -"$builder" 2>/dev/null || true
  fi
}
trap stop_builder EXIT

phase setup
./scripts/setup.sh
# The extra servers of the matrix install beside the release build (mostly downloads and
# unpacking); their tests run after the release tests.
mkdir -p build
./scripts/servers.sh >build/servers.log 2>&1 &
servers_pid=$!

phase "release build"
./scripts/build.sh release

rm -rf "$logs"
mkdir -p "$logs"
set -m
nice -n 19 bash -c "for kind in asan tsan fuzz; do
    rc=0
    ./scripts/build.sh \$kind >$logs/\$kind.log 2>&1 || rc=\$?
    echo \$rc >$logs/\$kind.status
    [ \$rc -eq 0 ] || exit 1
  done" &
builder=$!
set +m

phase "release tests (asan+ubsan build beside them)"
ctest --test-dir build/release -j "$jobs" --output-on-failure -LE slow
# The fault-injection rows mostly wait for a fault to pass: they run six at a time.
ctest --test-dir build/release -j 6 --output-on-failure -L slow

# A machine that cannot have the extra servers skips the matrix, saying so; in CI (CI=true)
# that fails the run. The matrix runs while the ASan+UBSan build goes on in the background.
matrix=1
if ! wait "$servers_pid"; then
  matrix=""
  if [ "${CI:-}" = true ]; then
    tail -n 20 build/servers.log
    echo "the server matrix cannot run: scripts/servers.sh failed (build/servers.log); in CI it must"
    exit 1
  fi
  echo "server matrix skipped: scripts/servers.sh could not install the extra servers (build/servers.log)"
fi
if [ -n "$matrix" ]; then
  phase "server matrix"
  grep '^servers:' build/servers.log
  # One ctest run per server, all at once; each prints its result, a failed one its failures.
  names=()
  matrix_pids=()
  while read -r name command; do
    QZ_TEST_REDIS_SERVER=$command ctest --test-dir build/release -j "$jobs" --output-on-failure \
      -L server >"$logs/matrix-$name.log" 2>&1 &
    names+=("$name")
    matrix_pids+=($!)
  done <build/servers/list
  matrix_failed=""
  for i in "${!names[@]}"; do
    rc=0
    wait "${matrix_pids[$i]}" || rc=$?
    echo "${names[$i]}: $(grep -E 'tests passed|No tests were found' "$logs/matrix-${names[$i]}.log")"
    if [ $rc -ne 0 ]; then
      grep -vE '^ *Start |Passed +[0-9.]+ sec$' "$logs/matrix-${names[$i]}.log"
      matrix_failed+=" ${names[$i]}"
    fi
  done
  if [ -n "$matrix_failed" ]; then
    echo "the server tests failed against:$matrix_failed (logs: $logs/matrix-NAME.log)"
    exit 1
  fi
fi

phase "rest of the asan+ubsan build"
await_build asan
phase "asan+ubsan tests (tsan and fuzz builds beside them)"
ctest --test-dir build/asan -j "$jobs" --output-on-failure -LE 'no-sanitizer|slow'
ctest --test-dir build/asan -j 6 --output-on-failure -L slow

phase "rest of the tsan build"
await_build tsan
phase "tsan tests"
ctest --test-dir build/tsan -j "$jobs" --output-on-failure -L concurrency

phase "rest of the fuzz build"
await_build fuzz
phase "fuzz runs"
ctest --test-dir build/fuzz -j "$jobs" --output-on-failure -L fuzz
end_phase
builder=""
echo "== times: $timings; in all: $SECONDS s"
