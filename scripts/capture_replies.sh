#!/usr/bin/env bash
# Captures real replies of every server of the test matrix as fixtures for the parser tests:
# for each server (Debian 12's redis-server 7.0 and those scripts/servers.sh installs) it starts
# a throwaway instance on a free loopback port, runs a few commands so that the statistics are
# not empty, and writes under tests/qz_redis_metrics/testdata/servers/NAME/:
#   version.txt            the server's --version line
#   info.txt               the reply to INFO default commandstats, as sent (CRLF line ends)
#   latency_histogram.txt  LATENCY HISTOGRAM as redis-cli prints it (where the server has it)
#   cluster_info.txt       CLUSTER INFO of a second, cluster-enabled instance
#   info_cluster.txt       INFO default commandstats of that instance
#
#   scripts/capture_replies.sh
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/servers.sh >/dev/null
out=tests/qz_redis_metrics/testdata/servers
work=$(mktemp -d /tmp/qz-capture.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start NAME DIR PORT COMMAND... ARGS: starts the server and waits until it answers.
start() {
  local dir=$1 port=$2
  shift 2
  mkdir -p "$dir"
  "$@" --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$dir" \
    --daemonize no --loglevel warning --logfile "$dir/server.log" &
  pids+=($!)
  for _ in $(seq 100); do
    if redis-cli -p "$port" ping >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  echo "capture: $* does not answer on port $port"
  exit 1
}

# capture NAME COMMAND...
capture() {
  local name=$1
  shift
  local dest=$out/$name port cport
  mkdir -p "$dest"
  "$@" --version >"$dest/version.txt"
  port=$(free_port)
  start "$work/$name" "$port" "$@"
  local cli=(redis-cli -p "$port")
  for i in $(seq 20); do
    "${cli[@]}" set "key:$i" "value-$i" >/dev/null
    "${cli[@]}" get "key:$i" >/dev/null
  done
  "${cli[@]}" lpush list a b c >/dev/null
  "${cli[@]}" lrange list 0 -1 >/dev/null
  "${cli[@]}" client list >/dev/null
  "${cli[@]}" config get maxmemory >/dev/null
  # The bulk reply as the server sent it: redis-cli prints a bulk string without a line end of
  # its own when its output is not a terminal.
  "${cli[@]}" info default commandstats >"$dest/info.txt"
  if "${cli[@]}" latency histogram set get >"$work/histogram" 2>&1 &&
    ! grep -q '^ERR' "$work/histogram"; then
    cp "$work/histogram" "$dest/latency_histogram.txt"
  else
    rm -f "$dest/latency_histogram.txt"
  fi
  cport=$(free_port)
  # The bus port by default is the port plus 10000, past 65535 for most free ports.
  start "$work/$name-cluster" "$cport" "$@" --cluster-enabled yes --cluster-port "$(free_port)" \
    --cluster-config-file "$work/$name-cluster/nodes.conf"
  redis-cli -p "$cport" cluster info >"$dest/cluster_info.txt"
  redis-cli -p "$cport" info default commandstats >"$dest/info_cluster.txt"
  echo "capture: $name: $(head -c 60 "$dest/version.txt")"
}

capture redis-7.0 redis-server
while read -r name command; do
  # shellcheck disable=SC2086
  capture "$name" $command
done <build/servers/list
