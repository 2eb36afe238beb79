#!/usr/bin/env bash
# Measures what watching one Redis server costs: runs the agent for two minutes (default 120 s,
# or the first argument in seconds) against a local redis-server at its default cadence, next
# to collectd's redis plugin (Interval 1, sending its values over UDP like the agent) and the
# Prometheus redis exporter scraped once a second, all against the same server at the same
# time, and reports for each its CPU time (user + system), its peak resident memory and its
# anonymous resident memory at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}

./scripts/setup.sh
need=()
for p in collectd-core prometheus-redis-exporter curl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_TESTS=OFF -DQZ_BENCHMARKS=OFF >/dev/null
cmake --build build/run --target qz-redis-metrics qz-sink >/dev/null

work=$(mktemp -d /tmp/qz-footprint.XXXXXX)
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
redis_port=$(free_port)
aggr_port=$(free_port)
api_port=$(free_port)
exporter_port=$(free_port)
collectd_port=$(free_port)  # collectd sends its values here, as the agent sends to the sink
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --dir "$work" --logfile "$work/redis.log" &
pids+=($!)
for _ in $(seq 100); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.1; done

build/run/bin/qz-sink --udp "127.0.0.1:$aggr_port" --http "127.0.0.1:$api_port" \
  --credentials "{\"host\":\"127.0.0.1\",\"port\":\"$redis_port\"}" >/dev/null &
pids+=($!)

build/run/bin/qz-redis-metrics --api-token=footprint --host-id=1 \
  --api-uri="http://127.0.0.1:$api_port/api" --aggr-uri="127.0.0.1:$aggr_port" \
  --log-type=file --log-dir="$work" --lock-dir="$work" --config-file= &
agent=$!
pids+=($agent)

cat >"$work/collectd.conf" <<CONF
Interval 1
BaseDir "$work"
PIDFile "$work/collectd.pid"
LoadPlugin network
<Plugin network>
  Server "127.0.0.1" "$collectd_port"
</Plugin>
LoadPlugin redis
<Plugin redis>
  <Node "local">
    Host "127.0.0.1"
    Port "$redis_port"
  </Node>
</Plugin>
CONF
collectd -f -C "$work/collectd.conf" >/dev/null 2>&1 &
collectd=$!
pids+=($collectd)

prometheus-redis-exporter --redis.addr="redis://127.0.0.1:$redis_port" \
  --web.listen-address="127.0.0.1:$exporter_port" >/dev/null 2>&1 &
exporter=$!
pids+=($exporter)
(while :; do curl -s "http://127.0.0.1:$exporter_port/metrics" >/dev/null || true; sleep 1; done) &
pids+=($!)

echo "measuring for $seconds s ..."
sleep "$seconds"

ticks=$(getconf CLK_TCK)
report() {
  local name=$1 pid=$2
  read -r -a stat <"/proc/$pid/stat"
  local cpu_ticks=$((stat[13] + stat[14]))
  local hwm anon
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
  anon=$(awk '/^RssAnon/ {print $2}' "/proc/$pid/status")
  printf '%-28s cpu %7.2f s   peak rss %7d kB   anon rss %7d kB\n' "$name" \
    "$(awk -v t="$cpu_ticks" -v hz="$ticks" 'BEGIN {printf "%.2f", t / hz}')" "$hwm" "$anon"
}
report "qz-redis-metrics" "$agent"
report "collectd (redis plugin)" "$collectd"
report "prometheus-redis-exporter" "$exporter"
