#!/usr/bin/env bash
# Soak run: the agent at --info-freq=1 --vars-freq=1 against a local redis-server under steady
# load from redis-benchmark, with qz-sink standing in for the aggregator (UDP) and the service
# API, for MINUTES minutes (default 30). Every 10 s it samples the agent's anonymous memory
# (RssAnon: heap, stacks and other pages only this process owns), its threads and its open
# descriptors, and prints one line with its whole resident size beside them. It fails when the
# agent dies, when nothing reached the sink within 10 s, or when after the first minute
# anonymous memory, threads or descriptors grow beyond a small bound over their level at the
# end of that minute. The resident size is shown, never judged: it counts the pages of the
# executable and its libraries, which other processes mapping the same files make come and go.
#
#   scripts/soak.sh [MINUTES]
#
# QZ_SOAK_BIN names a directory holding qz-redis-metrics and qz-sink already built (the test
# suite passes its own); without it the script sets up and builds them in build/run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/local_stack.sh
minutes=${1:-30}

# Bounds over the level after the first minute.
max_anon_growth_kb=${QZ_SOAK_MAX_ANON_GROWTH_KB:-2048}
max_thread_growth=2
max_fd_growth=4

bin=${QZ_SOAK_BIN:-}
if [ -z "$bin" ]; then
  ./scripts/setup.sh
  qz_configure_run_build
  qz_build_run_programs >/dev/null
  bin=build/run/bin
fi

work=$(mktemp -d /tmp/qz-soak.XXXXXX)
redis_port=$(qz_free_port)
aggr_port=$(qz_free_port)
api_port=$(qz_free_port)
pids=()
agent=""
cleanup() {
  if [ -n "$agent" ]; then kill -TERM "$agent" 2>/dev/null || true; wait "$agent" 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

qz_redis_args "$redis_port" "$work"
"${redis_args[@]}" &
pids+=($!)
qz_await_redis "$redis_port" || { echo "soak: FAIL: redis-server does not answer"; exit 1; }

"$bin/qz-sink" --udp "127.0.0.1:$aggr_port" --http "127.0.0.1:$api_port" --record "$work/sink.jsonl" \
  --credentials "$(qz_sink_credentials "$redis_port")" >/dev/null &
pids+=($!)

# Steady load: a short burst of SET/GET/INCR every second, so that the figures the agent reads
# change on every tick without taking a core away from the rest of the machine.
(while :; do
  redis-benchmark -p "$redis_port" -q -c 2 -n 2000 -t set,get,incr >/dev/null 2>&1 || exit 0
  sleep 1
done) &
pids+=($!)

qz_agent_args "$bin" "$api_port" "$aggr_port" "$work"
"${agent_args[@]}" --api-token=soak --info-freq=1 --vars-freq=1 &
agent=$!

# Prints "anon rss threads" in kB and count from /proc/PID/status, then the descriptors.
sample() {
  local pid=$1
  local fds
  fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  echo "$(awk '/^RssAnon:/ {a = $2} /^VmRSS:/ {r = $2} /^Threads:/ {t = $2}
               END {print a, r, t}' "/proc/$pid/status") $fds"
}

echo "soak: $minutes min, agent pid $agent, redis 127.0.0.1:$redis_port"
printf '%6s %10s %10s %8s %5s\n' "s" "anon kB" "rss kB" "threads" "fds"
samples=$((minutes * 6))
base=""
failed=0
received=0
for i in $(seq 1 "$samples"); do
  sleep 10
  if ! kill -0 "$agent" 2>/dev/null; then
    echo "soak: FAIL: the agent exited"
    exit 1
  fi
  # Whatever else happens, samples must keep reaching the aggregator.
  now_received=$(wc -l <"$work/sink.jsonl" 2>/dev/null || echo 0)
  if [ "$now_received" -le "$received" ]; then
    echo "soak: FAIL: nothing reached the sink in the last 10 s"
    failed=1
  fi
  received=$now_received
  read -r anon rss threads fds < <(sample "$agent")
  printf '%6d %10d %10d %8d %5d\n' $((i * 10)) "$anon" "$rss" "$threads" "$fds"
  if [ "$i" -eq 6 ]; then
    base="$anon $threads $fds"
    continue
  fi
  if [ -n "$base" ]; then
    read -r banon bthreads bfds <<<"$base"
    if [ $((anon - banon)) -gt "$max_anon_growth_kb" ] ||
      [ $((threads - bthreads)) -gt "$max_thread_growth" ] ||
      [ $((fds - bfds)) -gt "$max_fd_growth" ]; then
      echo "soak: FAIL: growth over the level after one minute ($base)"
      failed=1
    fi
  fi
done
if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "soak: ok (after one minute: anon kB/threads/fds $base)"
