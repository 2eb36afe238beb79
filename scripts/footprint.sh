#!/usr/bin/env bash
# Measures what watching one Redis server costs, side by side with two well-known peers:
# the agent (default cadence), collectd's redis plugin (Interval 1, sending its values over UDP
# like the agent) and the Prometheus redis exporter scraped once a second; the agent once
# more against a server that speaks only TLS, to show what TLS adds; and the floor, qz-floor
# (tools/qz_floor: one connection, one INFO default commandstats a second, the reply read
# whole, nothing else), the least any watcher can spend. Each watches a redis-server of its
# own; a further server nobody watches is the baseline for what a server costs by itself.
#
#   scripts/footprint.sh [SECONDS]     (default 300: five minutes of measurement)
#   FOOTPRINT_AGENT_OPTIONS="--extended-metrics" scripts/footprint.sh   (options given to both agents)
#
# Reported, for each watcher:
#   - CPU in milliseconds per second, from the nanosecond run times of every thread
#     (/proc/PID/task/*/schedstat), over a window that starts 15 s after start-up;
#   - memory at the end: anonymous (RssAnon: heap and stacks, the watcher's own and the figure
#     compared), and beside it resident, proportional and private (Private_Clean +
#     Private_Dirty), which also count pages of the program's files and so move with whatever
#     else maps them;
#   - the CPU its redis-server spent over the same window, less the idle server's, the
#     commands per second the server served and the server's own time for them per second
#     (the usec totals of its INFO commandstats);
#   - its threads at the end, and its context switches per second over the window (voluntary
#     and not, of every thread);
#   - its system calls per second, counted with strace -c -f over a minute after the window
#     (strace slows what it counts: that is why it is apart), every watcher at once; the
#     agent's are traced call by call instead, so that the calls of a steady second (the
#     median second) are told apart from those of the seconds above it, which hold the
#     once-a-minute check-in and the settings read every vars-freq;
# and for the agent, the time from exec to the first sample at the aggregator and the CPU
# spent until then, and its busiest system calls. The last lines compare the figures with the
# agent's goals, and the last line gives the agent's ratios to the floor, to collectd and to
# the exporter.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
warmup=15

./scripts/setup.sh
need=()
for p in collectd-core prometheus-redis-exporter curl openssl strace; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_TESTS=OFF -DQZ_BENCHMARKS=OFF >/dev/null
cmake --build build/run --target qz-redis-metrics qz-sink qz-floor >/dev/null

work=$(mktemp -d /tmp/qz-footprint.XXXXXX)
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A CA and a server certificate for the TLS server, valid for two days.
tls_dir=$work/tls
mkdir -p "$tls_dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=qz-footprint-ca -keyout "$tls_dir/ca.key" -out "$tls_dir/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$tls_dir/server.key" -out "$tls_dir/server.csr" 2>/dev/null
openssl x509 -req -in "$tls_dir/server.csr" -CA "$tls_dir/ca.pem" -CAkey "$tls_dir/ca.key" \
  -CAcreateserial -days 2 -out "$tls_dir/server.pem" \
  -extfile <(printf 'subjectAltName=IP:127.0.0.1,DNS:localhost') 2>/dev/null
cli_tls=(--tls --cacert "$tls_dir/ca.pem")

# cli NAME ARGS...: redis-cli against the server NAME (over TLS for the server "tls").
cli() {
  local name=$1 port_var=port_$1
  shift
  if [ "$name" = tls ]; then
    redis-cli "${cli_tls[@]}" -p "${!port_var}" "$@"
  else
    redis-cli -p "${!port_var}" "$@"
  fi
}

# start_redis NAME: a server of its own on a free port (only a TLS port for the server "tls");
# sets port_NAME and pid_NAME.
start_redis() {
  local name=$1 port listen
  port=$(free_port)
  listen=(--port "$port")
  if [ "$name" = tls ]; then
    listen=(--port 0 --tls-port "$port" --tls-cert-file "$tls_dir/server.pem"
      --tls-key-file "$tls_dir/server.key" --tls-ca-cert-file "$tls_dir/ca.pem"
      --tls-auth-clients no)
  fi
  mkdir -p "$work/$name"
  redis-server "${listen[@]}" --bind 127.0.0.1 --save "" --appendonly no --dir "$work/$name" \
    --logfile "$work/$name/redis.log" &
  local pid=$!
  pids+=($pid)
  printf -v "port_$name" '%s' "$port"
  printf -v "pid_$name" '%s' "$pid"
  for _ in $(seq 100); do cli "$name" ping >/dev/null 2>&1 && break; sleep 0.1; done
}
for s in idle agent collectd exporter tls floor; do start_redis "$s"; done

aggr_port=$(free_port)
api_port=$(free_port)
exporter_port=$(free_port)
collectd_port=$(free_port)

build/run/bin/qz-sink --udp "127.0.0.1:$aggr_port" --http "127.0.0.1:$api_port" \
  --record "$work/sink.jsonl" \
  --credentials "{\"host\":\"127.0.0.1\",\"port\":\"$port_agent\"}" >/dev/null &
pids+=($!)

# The second agent, over TLS, has a sink of its own that hands out the TLS credentials.
tls_aggr_port=$(free_port)
tls_api_port=$(free_port)
mkdir -p "$work/agent_tls"
tls_creds=$(printf '{"host":"127.0.0.1","port":"%s","tls":"true","tls-ca-file":"%s"}' \
  "$port_tls" "$tls_dir/ca.pem")
build/run/bin/qz-sink --udp "127.0.0.1:$tls_aggr_port" --http "127.0.0.1:$tls_api_port" \
  --credentials "$tls_creds" >/dev/null &
pids+=($!)

# cpu_ns PID: nanoseconds on CPU of every live thread of the process.
cpu_ns() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'
}
# switches PID: context switches of every live thread of the process.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(non)?voluntary_ctxt_switches:/ {s += $2} END {printf "%d", s}'
}

start_ns=$(date +%s%N)
build/run/bin/qz-redis-metrics --api-token=footprint --host-id=1 \
  --api-uri="http://127.0.0.1:$api_port/api" --aggr-uri="127.0.0.1:$aggr_port" \
  --log-type=file --log-dir="$work" --lock-dir="$work" --run-dir="$work" --config-file= \
  ${FOOTPRINT_AGENT_OPTIONS:-} &
agent=$!
pids+=($agent)
build/run/bin/qz-redis-metrics --api-token=footprint --host-id=2 \
  --api-uri="http://127.0.0.1:$tls_api_port/api" --aggr-uri="127.0.0.1:$tls_aggr_port" \
  --log-type=file --log-dir="$work/agent_tls" --lock-dir="$work/agent_tls" \
  --run-dir="$work/agent_tls" --config-file= ${FOOTPRINT_AGENT_OPTIONS:-} &
agent_tls=$!
pids+=($agent_tls)
first_sample_ms=""
startup_cpu_ms=""
for _ in $(seq 1000); do
  if grep -q 'redis.status' "$work/sink.jsonl" 2>/dev/null; then
    first_sample_ms=$((($(date +%s%N) - start_ns) / 1000000))
    startup_cpu_ms=$(($(cpu_ns "$agent") / 1000000))
    break
  fi
  sleep 0.01
done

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
    Port "$port_collectd"
  </Node>
</Plugin>
CONF
collectd -f -C "$work/collectd.conf" >/dev/null 2>&1 &
collectd=$!
pids+=($collectd)

build/run/bin/qz-floor "$port_floor" &
floor=$!
pids+=($floor)

prometheus-redis-exporter --redis.addr="redis://127.0.0.1:$port_exporter" \
  --web.listen-address="127.0.0.1:$exporter_port" >/dev/null 2>&1 &
exporter=$!
pids+=($exporter)
(while :; do curl -s "http://127.0.0.1:$exporter_port/metrics" >/dev/null || true; sleep 1; done) &
pids+=($!)

# calls NAME: commands the server NAME has served so far (our own INFO calls included: two per
# window, which is noise at these rates).
calls() {
  cli "$1" info commandstats | tr -d '\r' |
    awk -F'[:=,]' '/^cmdstat_/ {s += $3} END {printf "%d", s}'
}
# usecs NAME: microseconds the server NAME has spent on commands so far.
usecs() {
  cli "$1" info commandstats | tr -d '\r' |
    awk -F'[:=,]' '/^cmdstat_/ {s += $5} END {printf "%d", s}'
}

sleep "$warmup"
declare -A cpu0 calls0
# watcher_pid W: the process of watcher W; server_of W: the server it watches.
watcher_pid() {
  case $1 in agent) echo "$agent" ;; agent_tls) echo "$agent_tls" ;;
    collectd) echo "$collectd" ;; exporter) echo "$exporter" ;; floor) echo "$floor" ;; esac
}
server_of() { if [ "$1" = agent_tls ]; then echo tls; else echo "$1"; fi; }
watchers=(floor agent collectd exporter agent_tls)
declare -A cs0
for w in "${watchers[@]}"; do
  cpu0[$w]=$(cpu_ns "$(watcher_pid "$w")")
  cs0[$w]=$(switches "$(watcher_pid "$w")")
done
declare -A usecs0
for s in idle agent collectd exporter tls floor; do
  pid_var=pid_$s
  cpu0[redis_$s]=$(cpu_ns "${!pid_var}")
  calls0[$s]=$(calls "$s")
  usecs0[$s]=$(usecs "$s")
done
echo "measuring for $seconds s ..."
sleep "$seconds"

declare -A cpu_ms_s redis_ms_s cmds_s anon_kb threads cs_s served_us_s
idle_ns=$(($(cpu_ns "$pid_idle") - cpu0[redis_idle]))
mem() {
  awk '/^RssAnon:/ {print $2}' "/proc/$1/status"
  awk '/^Rss:/ {r = $2} /^Pss:/ {p = $2} /^Private_(Clean|Dirty):/ {v += $2}
       END {printf "%d %d %d\n", r, p, v}' "/proc/$1/smaps_rollup"
}
printf '%-28s %10s %9s %9s %9s %11s %13s %9s %10s %8s %7s\n' "" "cpu ms/s" "anon kB" "rss kB" \
  "pss kB" "private kB" "redis ms/s" "cmds/s" "server us/s" "threads" "cs/s"
for w in "${watchers[@]}"; do
  case $w in agent) name="qz-redis-metrics" ;; agent_tls) name="qz-redis-metrics over TLS" ;;
    collectd) name="collectd (redis plugin)" ;; exporter) name="prometheus-redis-exporter" ;;
    floor) name="floor (qz-floor)" ;; esac
  p=$(watcher_pid "$w") s=$(server_of "$w")
  pid_var=pid_$s
  used=$(($(cpu_ns "$p") - cpu0[$w]))
  redis_used=$(($(cpu_ns "${!pid_var}") - cpu0[redis_$s] - idle_ns))
  served=$(($(calls "$s") - calls0[$s]))
  read -r anon rss pss private < <(mem "$p" | paste -sd ' ')
  cpu_ms_s[$w]=$(awk -v n="$used" -v s="$seconds" 'BEGIN {printf "%.3f", n / 1e6 / s}')
  redis_ms_s[$w]=$(awk -v n="$redis_used" -v s="$seconds" 'BEGIN {printf "%.3f", n / 1e6 / s}')
  cmds_s[$w]=$(awk -v n="$served" -v s="$seconds" 'BEGIN {printf "%.2f", n / s}')
  served_us_s[$w]=$(awk -v n="$(($(usecs "$s") - usecs0[$s]))" -v s="$seconds" \
    'BEGIN {printf "%.1f", n / s}')
  anon_kb[$w]=$anon
  threads[$w]=$(ls /proc/"$p"/task | wc -l)
  cs_s[$w]=$(awk -v n="$(($(switches "$p") - cs0[$w]))" -v s="$seconds" 'BEGIN {printf "%.2f", n / s}')
  printf '%-28s %10s %9d %9d %9d %11d %13s %9s %10s %8d %7s\n' "$name" "${cpu_ms_s[$w]}" \
    "$anon" "$rss" "$pss" "$private" "${redis_ms_s[$w]}" "${cmds_s[$w]}" "${served_us_s[$w]}" \
    "${threads[$w]}" "${cs_s[$w]}"
done
echo "idle redis-server: $(awk -v n="$idle_ns" -v s="$seconds" 'BEGIN {printf "%.3f", n / 1e6 / s}') ms/s"
echo "agent start-up: first sample at the aggregator after ${first_sample_ms:-?} ms," \
  "${startup_cpu_ms:-?} ms of CPU until then (goals: 500 ms, 50 ms)"
# System calls of every watcher, counted at once over a minute (whole minutes hold the agent's
# once-a-minute check-in; it is in the count).
strace_window=60
declare -A strace_out syscalls_s
agent_trace=$(mktemp)
for w in "${watchers[@]}"; do
  strace_out[$w]=$(mktemp)
  if [ "$w" = agent ]; then
    timeout -s INT "$strace_window" strace -f -tt -q -o "$agent_trace" -p "$agent" >/dev/null 2>&1 &
    continue
  fi
  timeout -s INT "$strace_window" strace -f -c -q -o "${strace_out[$w]}" -p "$(watcher_pid "$w")" \
    >/dev/null 2>&1 &
done
wait_strace=$(($(date +%s) + strace_window + 5))
while [ "$(date +%s)" -lt "$wait_strace" ] && pgrep -x strace >/dev/null; do sleep 1; done
# The agent's trace: one line a call ("PID HH:MM:SS.micros name(...)"), in the order of time; a
# call that another thread's line interrupted resumes on a line of its own ("<... name
# resumed>"), not counted. The calls of each whole second (the first and the last, cut by the
# window, left out), then those of the median second and those of the seconds above it, above
# the median.
calls_at='$2 ~ /^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\./ && $3 !~ /^(<\.\.\.|\+\+\+|---)/'
per_second=$(awk "$calls_at {print substr(\$2, 1, 8)}" "$agent_trace" | uniq -c |
  awk '{print $1}' | sed '1d;$d' | sort -n)
steady_s=$(awk '{a[NR] = $1} END {print NR ? a[int((NR + 1) / 2)] : 0}' <<<"$per_second")
extra=$(awk -v m="$steady_s" '$1 > m {s += $1 - m} END {print s + 0}' <<<"$per_second")
# The busiest calls, in the form of strace -c's table.
awk "$calls_at"' {
       name = $3; sub(/\(.*/, "", name); c[name]++; total++
     }
     END {
       print "% time seconds usecs/call calls errors syscall"
       print "------"
       for (name in c) printf "0 0 0 %d 0 %s\n", c[name], name
       printf "100 0 0 %d 0 total\n", total
     }' "$agent_trace" >"${strace_out[agent]}"
rm -f "$agent_trace"
printf '%-28s %12s\n' "" "syscalls/s"
for w in "${watchers[@]}"; do
  n=$(awk '$NF == "total" {print $4}' "${strace_out[$w]}")
  syscalls_s[$w]=$(awk -v n="${n:-0}" -v s="$strace_window" 'BEGIN {printf "%.1f", n / s}')
  printf '%-28s %12s\n' "$w" "${syscalls_s[$w]}"
done
echo "agent's busiest system calls over the minute (calls, name):"
awk 'NR > 2 && $NF != "total" && $1 !~ /^-/ {print "  " $4, $NF}' "${strace_out[agent]}" |
  sort -rn | head -8
for w in "${watchers[@]}"; do rm -f "${strace_out[$w]}"; done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }
echo "agent cpu / collectd cpu:           $(ratio "${cpu_ms_s[agent]}" "${cpu_ms_s[collectd]}") (goal <= 0.33)"
echo "agent threads, context switches/s:  ${threads[agent]}, ${cs_s[agent]} (goals <= 3, <= 2)"
echo "agent system calls/s:               ${syscalls_s[agent]} over the minute; ${steady_s:-?} in a" \
  "steady second, and ${extra:-?} more in the minute's other seconds (the check-in, the settings" \
  "reads) (goal <= 6 a steady second)"
echo "agent anon kB:                      ${anon_kb[agent]} (goal <= 1536)"
echo "agent anon / exporter anon:         $(ratio "${anon_kb[agent]}" "${anon_kb[exporter]}") (goal <= 0.50)"
echo "redis cpu for agent / for collectd: $(ratio "${redis_ms_s[agent]}" "${redis_ms_s[collectd]}") (goal <= 1.50)"
echo "agent cpu over TLS / over TCP:      $(ratio "${cpu_ms_s[agent_tls]}" "${cpu_ms_s[agent]}") (goal <= 1.20)"
echo "agent cpu / floor, / collectd, / exporter: $(ratio "${cpu_ms_s[agent]}" "${cpu_ms_s[floor]}")," \
  "$(ratio "${cpu_ms_s[agent]}" "${cpu_ms_s[collectd]}"), $(ratio "${cpu_ms_s[agent]}" "${cpu_ms_s[exporter]}")" \
  "(goals <= 1.5, <= 0.33)"
