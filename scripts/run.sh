#!/usr/bin/env bash
# The agent's main job on this machine, end to end: sets up, builds, starts a local
# redis-server on a free loopback port, the qz-sink tool standing in for the aggregator and the
# service API, and the agent pointed at both; shows the metrics arriving every second until
# Ctrl-C, then stops everything cleanly. It also builds qz-status and says how to ask the
# running agent with it. The agent's token goes through its environment (QZ_API_TOKEN), never
# its command line, which every user of the machine can read.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/local_stack.sh

say() { echo "run: $*"; }

# progress LOG: keeps the build's output in LOG and shows ninja's "[n/N]" count instead: on
# one line that it rewrites on a terminal, otherwise a line for every twentieth of the way.
# While no step finishes (a cold compile can take a minute), it says so every 15 seconds.
progress() {
  local log=$1 line n=0 total=0 pct=0 shown=-1 drawn=0 last_total=0 start=$SECONDS rc
  : >"$log"
  while :; do
    if IFS= read -r -t 15 line; then
      printf '%s\n' "$line" >>"$log"
      [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
      n=${BASH_REMATCH[1]}
      total=${BASH_REMATCH[2]}
      pct=$((n * 100 / total))
      # CMake's own check before the build counts separately from the build.
      if [ "$total" -ne "$last_total" ]; then
        last_total=$total
        shown=-1
      fi
      if [ -t 1 ]; then
        printf '\r\033[K     [%d/%d] %d%%, %ds' "$n" "$total" "$pct" $((SECONDS - start))
        drawn=1
      elif [ $((pct / 5)) -gt "$shown" ]; then
        shown=$((pct / 5))
        echo "     [$n/$total] $pct%"
      fi
    else
      rc=$?
      # Above 128: the wait ran out, the build goes on; otherwise the output has ended.
      [ "$rc" -gt 128 ] || break
      if [ -t 1 ]; then
        printf '\r\033[K     [%d/%d] %d%%, %ds' "$n" "$total" "$pct" $((SECONDS - start))
        drawn=1
      else
        echo "     [$n/$total] $pct%, still compiling after $((SECONDS - start))s"
      fi
    fi
  done
  if [ "$drawn" -eq 1 ]; then
    printf '\n'
  fi
}

# QZ_RUN_BIN names a directory holding qz-redis-metrics, qz-sink and qz-status already built
# (the test of this script passes its own); without it the script sets up and builds them in
# build/run.
bin=${QZ_RUN_BIN:-}
if [ -z "$bin" ]; then
  say "checking the Debian packages the build and the run need (scripts/setup.sh)"
  ./scripts/setup.sh
  say "configuring the release build in build/run"
  qz_configure_run_build
  say "building qz-redis-metrics, qz-sink and qz-status (a first build takes several minutes)"
  if ! qz_build_run_programs qz-status 2>&1 | progress build/run/build.log
  then
    say "the build failed; its last lines (all of them are in build/run/build.log):"
    tail -n 40 build/run/build.log
    exit 1
  fi
  bin=build/run/bin
fi
work=$(mktemp -d /tmp/qz-run.XXXXXX)
redis_port=$(qz_free_port)
aggr_port=$(qz_free_port)
api_port=$(qz_free_port)

# Every process the script starts runs in a session of its own (setsid), so that Ctrl-C reaches
# only the script (and whatever its output is piped to): the clean-up then stops the agent
# first, so that it can hand its last samples and its shutdown event to the sink, and the rest
# after it. SIGPIPE is ignored by the script and the processes it starts, so that a pipe to
# tee that Ctrl-C ended makes their writes fail instead of ending them before the clean-up.
pids=()
cleanup() {
  trap - INT TERM EXIT
  set +e
  echo 2>/dev/null
  echo "stopping..." 2>/dev/null
  if [ -n "${agent_pid:-}" ]; then
    kill -TERM "$agent_pid" 2>/dev/null
    wait "$agent_pid" 2>/dev/null
    echo "agent: $(grep 'exiting on' "$work"/qz-redis-metrics_1.log | tail -n 1)" 2>/dev/null
  fi
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup INT TERM EXIT
trap '' PIPE

say "starting redis-server on 127.0.0.1:$redis_port"
qz_redis_args "$redis_port" "$work"
setsid "${redis_args[@]}" --loglevel warning &
pids+=($!)
qz_await_redis "$redis_port" || say "redis-server does not answer yet; the agent will retry"

say "starting qz-sink (aggregator on udp 127.0.0.1:$aggr_port, API on http://127.0.0.1:$api_port)"
setsid "$bin/qz-sink" --udp "127.0.0.1:$aggr_port" --http "127.0.0.1:$api_port" --live \
  --credentials "$(qz_sink_credentials "$redis_port")" &
pids+=($!)

# A little traffic so that the figures move.
setsid bash -c "while redis-cli -p $redis_port incr demo >/dev/null 2>&1; do sleep 0.02; done" &
pids+=($!)

echo "redis-server on 127.0.0.1:$redis_port, sink on udp 127.0.0.1:$aggr_port and http 127.0.0.1:$api_port"
echo "agent log: $work/qz-redis-metrics_1.log   (Ctrl-C stops everything)"
echo "ask the agent, from another terminal: $(realpath "$bin")/qz-status --host-id 1 --run-dir $work"
echo "each line below is one second's sample as it reached the aggregator:"
echo "  the time, the agent's host ID, the points in the sample, the commands per second the"
echo "  server ran (ops/s), its used memory and connected clients, and the ticks the agent's"
echo "  tasks have missed (dropped ticks; 0 when it keeps up)"
say "starting qz-redis-metrics; its first sample arrives within a few seconds"
qz_agent_args "$bin" "$api_port" "$aggr_port" "$work"
QZ_API_TOKEN=local-run setsid "${agent_args[@]}" &
agent_pid=$!
wait "$agent_pid"
