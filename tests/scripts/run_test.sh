#!/usr/bin/env bash
# The run command stopped as Ctrl-C stops it while its output goes through tee: SIGINT reaches
# the script and tee together, so every later write of the script meets a closed pipe. The
# clean-up must still stop every process it started and remove its work directory.
#
# While it runs, the agent's token is on no command line, the command it prints to ask the
# agent gets an answer, and the legend of the live line comes once.
#
#   run_test.sh SOURCE_DIR BIN_DIR     (BIN_DIR holds qz-redis-metrics, qz-sink and qz-status)
set -euo pipefail
src=$1
bin=$2

dir=$(mktemp -d /tmp/qz-run-test.XXXXXX)
trap 'rm -rf "$dir"' EXIT

# A process group of its own, as a terminal gives the pipeline, with SIGINT and SIGPIPE at
# their defaults as in a terminal (a background command of a script starts with SIGINT ignored).
QZ_RUN_BIN=$bin env --default-signal=INT,PIPE setsid bash -c "exec \"$src/scripts/run.sh\" | tee \"$dir/out\" >/dev/null" \
  </dev/null 2>"$dir/err" &
group=$!

work=""
for _ in $(seq 300); do
  work=$(sed -n 's|^agent log: \(/tmp/qz-run\.[A-Za-z0-9]*\)/.*|\1|p' "$dir/out" 2>/dev/null || true)
  if [ -n "$work" ] && [ -f "$work/qz-redis-metrics_1.log" ] &&
    grep -q 'authenticated with creds' "$work/qz-redis-metrics_1.log"; then
    break
  fi
  sleep 0.1
done
if [ -z "$work" ]; then
  echo "run_test: FAIL: the run command never said where its agent logs"
  cat "$dir/out" "$dir/err"
  kill -KILL -- -"$group" 2>/dev/null || true
  exit 1
fi

failed=0
# The token goes to the agent through its environment: no command line shows it.
if pgrep -af -- 'local-run' >"$dir/token" 2>/dev/null; then
  echo "run_test: FAIL: the agent's token is on a command line:"
  cat "$dir/token"
  failed=1
fi
# The command it prints asks the running agent, and the live line's legend comes once.
ask=$(sed -n 's|^ask the agent, from another terminal: ||p' "$dir/out")
if [ -z "$ask" ]; then
  echo "run_test: FAIL: the run command did not say how to ask the agent"
  failed=1
elif ! $ask >"$dir/status" 2>&1 || ! grep -q 'qz-redis-metrics' "$dir/status"; then
  echo "run_test: FAIL: \"$ask\" did not get the agent's answer:"
  cat "$dir/status"
  failed=1
fi
legend=$(grep -c "^each line below is one second's sample" "$dir/out" || true)
if [ "$legend" -ne 1 ]; then
  echo "run_test: FAIL: the live line's legend came $legend times"
  failed=1
fi

kill -INT -- -"$group"
for _ in $(seq 300); do
  kill -0 "$group" 2>/dev/null || break
  sleep 0.1
done

if kill -0 "$group" 2>/dev/null; then
  echo "run_test: FAIL: the run command did not end within 30 s"
  failed=1
fi
if [ -e "$work" ]; then
  echo "run_test: FAIL: the work directory $work is still there"
  failed=1
fi
# Every process of the run names its work directory or one of its ports on its command line.
read -r redis_port aggr_port < <(sed -n \
  's|^redis-server on 127.0.0.1:\([0-9]*\), sink on udp 127.0.0.1:\([0-9]*\) .*|\1 \2|p' "$dir/out")
if [ -z "${redis_port:-}" ] || [ -z "${aggr_port:-}" ]; then
  echo "run_test: FAIL: the run command did not name its ports"
  cat "$dir/out"
  exit 1
fi
pattern="$work|127\\.0\\.0\\.1:$aggr_port|-p $redis_port|--port $redis_port"
left=$(pgrep -af -- "$pattern" || true)
if [ -n "$left" ]; then
  echo "run_test: FAIL: processes of the run are left:"
  echo "$left"
  pkill -KILL -f -- "$pattern" || true
  failed=1
fi
if [ "$failed" -ne 0 ]; then
  cat "$dir/err"
  exit 1
fi
echo "run_test: ok"
