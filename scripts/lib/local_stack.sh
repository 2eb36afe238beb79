# Shared by the scripts that run the agent against a stack on this machine (run.sh, soak.sh):
# the build of the two programs, free ports, redis-server and the agent's flags. Sourced from
# the project's top directory.

# qz_configure_run_build, then qz_build_run_programs [TARGET...]: the release build in
# build/run, and qz-redis-metrics, qz-sink and the other targets named built there (the
# build's output on standard output).
qz_configure_run_build() {
  cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_TESTS=OFF \
    -DQZ_BENCHMARKS=OFF >/dev/null
}
qz_build_run_programs() {
  cmake --build build/run --target qz-redis-metrics qz-sink "$@"
}

# qz_free_port: prints a TCP port of the loopback that is free at this moment.
qz_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# qz_redis_args PORT DIR: sets the array redis_args to a redis-server on 127.0.0.1:PORT that
# keeps nothing on disk and logs to DIR/redis.log.
qz_redis_args() {
  redis_args=(redis-server --port "$1" --bind 127.0.0.1 --save "" --appendonly no --dir "$2"
              --logfile "$2/redis.log")
}

# qz_await_redis PORT: waits up to 10 s for the server on PORT to answer.
qz_await_redis() {
  for _ in $(seq 100); do
    redis-cli -p "$1" ping >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# qz_agent_args BIN API_PORT AGGR_PORT DIR: sets the array agent_args to the agent in BIN as
# host 1, sending to the sink's service API and UDP aggregator on the loopback, with its log,
# lock and run files in DIR and no configuration file. The caller adds its own token.
qz_agent_args() {
  agent_args=("$1/qz-redis-metrics" --host-id=1 --api-uri="http://127.0.0.1:$2/api"
              --aggr-uri="127.0.0.1:$3" --log-type=file --log-dir="$4" --lock-dir="$4"
              --run-dir="$4" --config-file=)
}

# qz_sink_credentials REDIS_PORT: the stored credentials the sink hands out for the server.
qz_sink_credentials() {
  echo "{\"host\":\"127.0.0.1\",\"port\":\"$1\"}"
}
