#!/usr/bin/env bash
# The Debian package as an operator meets it: builds it with cpack from the release build,
# checks it with lintian, installs it on this machine, checks what it put where, verifies and
# scores the systemd unit, renders every manual page, runs the installed agent the way the
# unit does (as its user, with its arguments) against a real redis-server and the installed
# qz-sink, stops it with SIGTERM, runs two instances of the template unit side by side against
# two redis-servers, and purges the package again.
#
#   package_test.sh BUILD_DIR SOURCE_DIR PACKAGE_VERSION
#
# It needs root (dpkg); without root it exits 77, which ctest reports as skipped. It is the
# only test that touches dpkg. It refuses to run where the package is installed already, so
# that it never purges an operator's agent.
set -uo pipefail

build=$1
source=$2
version=$3

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
if dpkg-query -W -f='${Status}' qz-redis-metrics 2>/dev/null | grep -q installed; then
  skip "qz-redis-metrics is installed on this machine; the test would purge it"
fi
for f in "${instance_files[@]}"; do
  [ ! -e "$f" ] || skip "$f exists; the test would remove it"
done

user=orvasta
unit=/lib/systemd/system/qz-redis-metrics.service
template=/lib/systemd/system/qz-redis-metrics@.service
# The instances of the template unit the test runs, and the files an operator writes for them.
instances=(qzpkgtest1 qzpkgtest2)
instance_files=()
for i in "${instances[@]}"; do
  instance_files+=("/etc/orvasta/qz-redis-metrics@$i.conf" "/etc/orvasta/qz-redis-metrics@$i.credentials")
done
conf=/etc/orvasta/qz-redis-metrics.conf
# The programs the package must hold; every program it holds gets the same checks.
required_programs=(qz-redis-metrics qz-status qz-sink qz-digest)

work=$(mktemp -d /tmp/qz-package-test.XXXXXX)
# The agent's user must reach its throwaway configuration.
chmod 0711 "$work"
failures=0
passes=0
installed=0
user_existed=0
getent passwd "$user" >/dev/null && user_existed=1
group_existed=0
getent group "$user" >/dev/null && group_existed=1
created_dirs=()
dirs=()
pids=()

pass() {
  passes=$((passes + 1))
  echo "ok: $*"
}
fail() {
  failures=$((failures + 1))
  echo "FAILED: $*"
}
# check DESCRIPTION COMMAND...: runs COMMAND and counts its outcome.
check() {
  local what=$1
  shift
  if "$@"; then
    pass "$what"
  else
    fail "$what"
  fi
}

cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -f "${instance_files[@]}"
  if [ "$installed" -eq 1 ]; then
    dpkg --purge qz-redis-metrics >"$work/purge-on-exit.log" 2>&1 || cat "$work/purge-on-exit.log"
  fi
  # The directories systemd would have made, deepest first, if the purge left them.
  for ((i = ${#created_dirs[@]} - 1; i >= 0; i--)); do
    rm -rf "${created_dirs[$i]}"
  done
  # The user stays on purge by design; the test leaves the machine as it found it.
  if [ "$user_existed" -eq 0 ] && getent passwd "$user" >/dev/null; then
    deluser --quiet --system "$user" >/dev/null 2>&1 || true
  fi
  if [ "$group_existed" -eq 0 ] && getent group "$user" >/dev/null; then
    delgroup --quiet --system "$user" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds or SECONDS pass.
wait_for() {
  local tries=$(($1 * 10))
  shift
  for ((i = 0; i < tries; i++)); do
    if "$@"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# --- Building and checking the package ------------------------------------------------------
echo "[${SECONDS}s] building the package"

if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack builds the package"
  exit 1
fi
deb="$work/out/qz-redis-metrics_${version}_$(dpkg --print-architecture).deb"
check "the package is named after the project's version" test -f "$deb"
[ -f "$deb" ] || exit 1
check "the package's version field" test "$(dpkg-deb -f "$deb" Version)" = "$version"
programs=()
while read -r p; do
  programs+=("$p")
done < <(dpkg-deb -c "$deb" | sed -n 's|.* \./usr/bin/\([^/][^/]*\)$|\1|p')
for p in "${required_programs[@]}"; do
  check "the package holds /usr/bin/$p" grep -qx "$p" < <(printf '%s\n' "${programs[@]}")
done
check "the package depends on adduser" grep -qw adduser <<<"$(dpkg-deb -f "$deb" Depends)"

echo "[${SECONDS}s] lintian, beside the installation"
# Errors and warnings fail; every accepted warning is overridden, with its reason, in the
# overrides file the package ships. Informational tags are shown.
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1 &
lintian_pid=$!
pids+=("$lintian_pid")

echo "[${SECONDS}s] installing"
installed=1
if ! dpkg -i "$deb" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  fail "dpkg installs the package"
  exit 1
fi
pass "dpkg installs the package"

# mode owner group of a path
mode_of() { stat -c '%a %U %G' "$1"; }

for p in "${programs[@]}"; do
  check "/usr/bin/$p is root's and executable" test "$(mode_of "/usr/bin/$p")" = "755 root root"
  check "/usr/bin/$p is stripped" bash -c "! readelf -S '/usr/bin/$p' | grep -q '\\.symtab'"
  check "man page of $p" test -f "/usr/share/man/man1/$p.1.gz"
done
for f in copyright changelog.Debian.gz README.Debian examples/qz-redis-metrics.conf; do
  check "/usr/share/doc/qz-redis-metrics/$f" test -f "/usr/share/doc/qz-redis-metrics/$f"
done
check "the copyright file carries the terms and the linked libraries' licences" \
  bash -c "grep -q 'terms of service' /usr/share/doc/qz-redis-metrics/copyright &&
           grep -q 'libcurl4' /usr/share/doc/qz-redis-metrics/copyright"
check "the lintian overrides" test -f /usr/share/lintian/overrides/qz-redis-metrics
check "the unit" test -f "$unit"
check "the template unit" test -f "$template"

# The user and the configuration file that holds the token.
passwd_line=$(getent passwd "$user")
check "the system user exists" test -n "$passwd_line"
IFS=: read -r _ _ uid _ _ home shell <<<"$passwd_line"
check "the user is a system user" test "${uid:-1000}" -lt 1000
check "the user cannot log in" test "$shell" = /usr/sbin/nologin
check "the user has no home" test "$home" = /nonexistent
check "the configuration file is root's, readable by the group only" \
  test "$(mode_of "$conf")" = "640 root $user"
check "the configuration file is a conffile" \
  grep -q "$conf" <<<"$(dpkg-query -W -f='${Conffiles}' qz-redis-metrics)"
check "the shipped configuration holds no token" grep -q '"api-token": ""' "$conf"
check "the shipped configuration turns the extended metrics on" \
  grep -q '"extended-metrics": true' "$conf"
check "a user outside the group cannot read the configuration" \
  bash -c "! setpriv --reuid=nobody --regid=nogroup --clear-groups cat '$conf' >/dev/null 2>&1"
# --help reads the configuration files like a start does, and fails on one it cannot parse.
check "the agent's user reads and parses the shipped configuration" \
  bash -c "setpriv --reuid=$user --regid=$user --init-groups /usr/bin/qz-redis-metrics --help \
             >/dev/null 2>'$work/help.err' && ! grep -q . '$work/help.err'"

# --- The unit -------------------------------------------------------------------------------
echo "[${SECONDS}s] the unit"

systemd-analyze verify "$unit" >"$work/verify.log" 2>&1
verify_rc=$?
cat "$work/verify.log"
check "systemd-analyze verify accepts the unit" test "$verify_rc" -eq 0 -a ! -s "$work/verify.log"
exposure=$(systemd-analyze security --offline=true "$unit" 2>/dev/null |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "exposure of the unit: ${exposure:-unknown}"
check "the unit's exposure is below 3.0" awk -v e="${exposure:-99}" 'BEGIN { exit !(e < 3.0) }'
unit_value() { sed -n "s/^$1=//p" "$unit"; }
check "the unit runs the agent as its user" test "$(unit_value User)" = "$user"
check "the unit stops the agent with SIGTERM" test "$(unit_value KillSignal)" = SIGTERM
check "the unit waits longer than the agent's 5.5 s shutdown" \
  test "$(unit_value TimeoutStopSec | tr -d s)" -gt 6

# The template, as the instance qz-redis-metrics@6380 (a link named after it: systemd reads an
# instance from its template).
mkdir "$work/units"
ln -s "$template" "$work/units/qz-redis-metrics@6380.service"
systemd-analyze verify "$work/units/qz-redis-metrics@6380.service" >"$work/verify-t.log" 2>&1
verify_rc=$?
cat "$work/verify-t.log"
check "systemd-analyze verify accepts an instance of the template" \
  test "$verify_rc" -eq 0 -a ! -s "$work/verify-t.log"
t_exposure=$(systemd-analyze security --offline=true "$work/units/qz-redis-metrics@6380.service" \
  2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "exposure of the template: ${t_exposure:-unknown}"
check "the template's exposure is below 3.0" awk -v e="${t_exposure:-99}" 'BEGIN { exit !(e < 3.0) }'
template_value() { sed -n "s/^$1=//p" "$template"; }
check "an instance reads its own configuration file alone" \
  grep -qF -- "--config-file=/etc/orvasta/qz-redis-metrics@%i.conf" <<<"$(template_value ExecStart)"
check "an instance loads its own credentials under the name the agent reads" \
  test "$(template_value LoadCredential)" = "qz-redis-metrics:/etc/orvasta/qz-redis-metrics@%i.credentials"
# Description, After, ExecStart and LoadCredential: the rest is the plain unit's.
check "the template differs from the unit only where an instance needs it" \
  test "$(diff <(grep -v '^#' "$unit") <(grep -v '^#' "$template") | grep -c '^>')" -eq 4

wait "$lintian_pid"
lintian_rc=$?
echo "[${SECONDS}s] lintian's findings:"
grep -v 'running with root privileges' "$work/lintian.log"
check "lintian finds no error and no warning" test "$lintian_rc" -eq 0

# --- Manual pages ---------------------------------------------------------------------------

for p in "${programs[@]}"; do
  page=/usr/share/man/man1/$p.1.gz
  MANWIDTH=100 man --warnings -l "$page" >"$work/$p.man" 2>"$work/$p.man.err"
  cat "$work/$p.man.err"
  check "man renders $p without warnings" test ! -s "$work/$p.man.err"
  check "the page of $p names it" grep -q "^NAME" "$work/$p.man"
done
# The agent's page lists every option of the README's table (both come from the registry).
missing=""
while read -r option; do
  # A tag paragraph: the option at the start of a line, its text beside it or on the next.
  grep -qE "^ +$option( |\$)" "$work/qz-redis-metrics.man" || missing+=" $option"
done < <(sed -n '/<!-- options:begin -->/,/<!-- options:end -->/s/^| `\(-[a-z-]*\)`.*/\1/p' \
  "$source/README.md")
check "the agent's page lists every option of the README${missing:+ (missing:$missing)}" \
  test -z "$missing"

# --- The installed agent, run as the unit runs it -------------------------------------------
echo "[${SECONDS}s] running the agent"

# What an agent run by hand as root with the default run directory leaves, after an earlier
# start of the unit had made /run/orvasta: socket directories that are root's.
if [ ! -e /run/orvasta ]; then
  created_dirs+=(/run/orvasta)
  install -d -o "$user" -g "$user" -m 0755 /run/orvasta
fi
for d in /run/orvasta/ipc /run/orvasta/status; do
  if [ ! -e "$d" ]; then
    created_dirs+=("$d")
    install -d -o root -g root -m 0755 "$d"
  fi
done

# The directories systemd sets up for the unit at every start, kept between starts
# (RuntimeDirectoryPreserve=yes): each missing one is made, each one gets the mode (0755 unless
# the unit says otherwise) and, when it is owned by another user or group, it and everything
# in it are handed to the unit's user.
for d in $(unit_value RuntimeDirectory); do
  dirs+=("/run/$d")
done
for d in $(unit_value LogsDirectory); do
  dirs+=("/var/log/$d")
done
setup_unit_dirs() {
  local d
  for d in "${dirs[@]}"; do
    if [ ! -e "$d" ]; then
      created_dirs+=("$d")
      install -d -m 0755 "$d"
    fi
    chmod 0755 "$d"
    if [ "$(stat -c %U:%G "$d")" != "$user:$user" ]; then
      chown -R "$user:$user" "$d"
    fi
  done
}
setup_unit_dirs
check "the unit hands the root-owned socket directories to its user" \
  test "$(stat -c %U /run/orvasta/ipc)$(stat -c %U /run/orvasta/status)" = "$user$user"

redis_port=$(free_port)
aggr_port=$(free_port)
api_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
  --loglevel warning --logfile "$work/redis.log" &
pids+=($!)
check "redis-server answers" wait_for 10 redis-cli -p "$redis_port" ping
# The installed qz-sink stands in for the aggregator and the service API, and hands out the
# server's address as the host's credentials.
/usr/bin/qz-sink --udp "127.0.0.1:$aggr_port" --http "127.0.0.1:$api_port" \
  --record "$work/sink.jsonl" \
  --credentials "{\"host\":\"127.0.0.1\",\"port\":\"$redis_port\"}" >/dev/null 2>&1 &
pids+=($!)
check "qz-sink listens" wait_for 10 bash -c "echo >/dev/tcp/127.0.0.1/$api_port" 2>/dev/null

token="package-test-token-$RANDOM$RANDOM"
mkdir -m 0755 "$work/agent"
cat >"$work/agent/agent.conf" <<EOF
{
  "api-token": "$token",
  "host-id": 4242,
  "api-uri": "http://127.0.0.1:$api_port/api",
  "aggr-uri": "127.0.0.1:$aggr_port"
}
EOF
chmod 0644 "$work/agent/agent.conf"

read -r -a exec_start <<<"$(unit_value ExecStart)"
umask_value=$(unit_value UMask)
# start_agent OUT ERR [ARGUMENT...]: starts the agent as the unit does, in the background.
start_agent() {
  local out=$1 err=$2
  shift 2
  (
    umask "${umask_value:-0022}"
    exec setpriv --reuid="$user" --regid="$user" --init-groups --inh-caps=-all \
      "${exec_start[@]}" --config-file="$work/agent/agent.conf" "$@"
  ) >"$out" 2>"$err" &
  agent_pid=$!
  pids+=("$agent_pid")
}

# Outside the unit nobody repairs a root-owned socket directory: the agent's fatal error says
# which directory, whose it is, and what hands it over.
install -d -m 0755 "$work/hand/run/ipc" "$work/hand/lock" "$work/hand/log"
chown "$user:$user" "$work/hand/lock" "$work/hand/log"
hand_start=()
for a in "${exec_start[@]}"; do
  case $a in
    --run-dir=* | --lock-dir=* | --log-dir=*) ;;
    *) hand_start+=("$a") ;;
  esac
done
(
  umask "${umask_value:-0022}"
  exec timeout 20 setpriv --reuid="$user" --regid="$user" --init-groups --inh-caps=-all \
    "${hand_start[@]}" --config-file="$work/agent/agent.conf" --run-dir="$work/hand/run" \
    --lock-dir="$work/hand/lock" --log-dir="$work/hand/log/"
) >"$work/hand.out" 2>"$work/hand.err"
hand_rc=$?
grep FATAL "$work/hand.err"
check "a root-owned socket directory outside the unit stops the agent" \
  test "$hand_rc" -ne 0 -a "$hand_rc" -ne 124
check "the fatal error names the directory, its owner and the fix" \
  grep -qF "$work/hand/run/ipc is owned by root:root with mode 0755, and user $user may not write to it; as root, run: chown -R $user:$user $work/hand/run/ipc" \
  "$work/hand.err"

start_agent "$work/agent.out" "$work/agent.err"

check "the agent sends redis.status metrics to the aggregator" \
  wait_for 30 grep -q '"redis.status.' "$work/sink.jsonl"
check "the agent holds its lock file as its user" \
  wait_for 5 test "$(stat -c %U /run/lock/orvasta/qz-redis-metrics_4242 2>/dev/null)" = "$user"
check "the installed qz-status reads the running agent" \
  bash -c "/usr/bin/qz-status --host-id 4242 --run-dir /run/orvasta --json >'$work/status.json'"
check "qz-status shows the agent's host ID" grep -q '"host_id": *4242' "$work/status.json"
check "qz-status shows no token" bash -c "! grep -q '$token' '$work/status.json'"
kill -TERM "$agent_pid"
wait "$agent_pid"
agent_rc=$?
cat "$work/agent.err"
check "the agent exits with status 0 on SIGTERM" test "$agent_rc" -eq 0
check "the agent logs to standard error for the journal" grep -q 'starting' "$work/agent.err"
check "the agent logs its ending" grep -q 'exiting on terminated' "$work/agent.err"
check "the token reaches neither the log nor standard output" \
  bash -c "! grep -q '$token' '$work/agent.err' '$work/agent.out'"

# A restart: systemd kept the directories and sets them up again; the agent binds anew.
check "the unit's directories are kept across a stop" \
  test -d /run/orvasta/ipc -a -d /run/orvasta/status -a -d /run/lock/orvasta
setup_unit_dirs
start_agent "$work/agent2.out" "$work/agent2.err"
check "the restarted agent answers qz-status" wait_for 15 bash -c \
  "/usr/bin/qz-status --host-id 4242 --run-dir /run/orvasta --timeout 1 --json >/dev/null 2>&1"
kill -TERM "$agent_pid"
agent_rc=0
wait "$agent_pid" || agent_rc=$?
check "the restarted agent exits with status 0 on SIGTERM" test "$agent_rc" -eq 0

# --- Two instances of the template unit side by side ----------------------------------------
echo "[${SECONDS}s] two instances"

setup_unit_dirs
host_ids=(4243 4244)
instance_pids=()
cred=$(template_value LoadCredential)
read -r -a template_start <<<"$(template_value ExecStart)"
install -d -m 0711 "$work/credentials"
for n in 0 1; do
  name=${instances[$n]}
  port=$(free_port)
  redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
    --loglevel warning --logfile "$work/redis-$name.log" &
  pids+=($!)
  check "redis-server of $name answers" wait_for 10 redis-cli -p "$port" ping
  # What the operator writes: the instance's configuration, readable by the agents' group, and
  # its credentials, root's alone.
  conf_n=/etc/orvasta/qz-redis-metrics@$name.conf
  printf '{\n  "api-token": "%s",\n  "host-id": %s,\n  "api-uri": "%s",\n  "aggr-uri": "%s"\n}\n' \
    "$token" "${host_ids[$n]}" "http://127.0.0.1:$api_port/api" "127.0.0.1:$aggr_port" >"$conf_n"
  chown "root:$user" "$conf_n"
  chmod 0640 "$conf_n"
  src=${cred#*:}
  src=${src//%i/$name}
  printf '{"host":"127.0.0.1","port":"%s"}\n' "$port" >"$src"
  chmod 0600 "$src"
  # What systemd does with LoadCredential=: a copy under the credential's name, in a directory
  # of the unit's user alone, named in CREDENTIALS_DIRECTORY.
  creds_dir="$work/credentials/$name"
  install -d -o "$user" -g "$user" -m 0500 "$creds_dir"
  install -o "$user" -g "$user" -m 0400 "$src" "$creds_dir/${cred%%:*}"
  instance_start=("${template_start[@]//%i/$name}")
  (
    umask "${umask_value:-0022}"
    export CREDENTIALS_DIRECTORY="$creds_dir"
    exec setpriv --reuid="$user" --regid="$user" --init-groups --inh-caps=-all \
      "${instance_start[@]}"
  ) >"$work/$name.out" 2>"$work/$name.err" &
  instance_pids+=($!)
  pids+=($!)
done
for n in 0 1; do
  check "instance ${instances[$n]} sends its server's metrics under its host ID" wait_for 30 \
    grep -qE "\"host\": ?${host_ids[$n]},.*\"redis\\.status\\." "$work/sink.jsonl"
  check "instance ${instances[$n]} holds its own lock" \
    test "$(stat -c %U "/run/lock/orvasta/qz-redis-metrics_${host_ids[$n]}" 2>/dev/null)" = "$user"
done
/usr/bin/qz-status --all --run-dir /run/orvasta >"$work/status-all.txt" 2>"$work/status-all.err"
all_rc=$?
cat "$work/status-all.txt" "$work/status-all.err"
check "qz-status --all answers" test "$all_rc" -eq 0
check "qz-status --all lists both instances" \
  bash -c "grep -q 'host ${host_ids[0]})' '$work/status-all.txt' &&
           grep -q 'host ${host_ids[1]})' '$work/status-all.txt'"
check "qz-status --host-id picks one instance" bash -c \
  "/usr/bin/qz-status --host-id ${host_ids[1]} --run-dir /run/orvasta | grep -q 'host ${host_ids[1]})'"
for n in 0 1; do
  kill -TERM "${instance_pids[$n]}"
  rc=0
  wait "${instance_pids[$n]}" || rc=$?
  check "instance ${instances[$n]} exits with status 0 on SIGTERM" test "$rc" -eq 0
  check "instance ${instances[$n]} shows the token nowhere" \
    bash -c "! grep -q '$token' '$work/${instances[$n]}.err' '$work/${instances[$n]}.out'"
done
rm -f "${instance_files[@]}"

# --- Purging -----------------------------------------------------------------------------
echo "[${SECONDS}s] purging"

if dpkg --purge qz-redis-metrics >"$work/purge.log" 2>&1; then
  installed=0
  pass "dpkg purges the package"
else
  cat "$work/purge.log"
  fail "dpkg purges the package"
fi
for p in "${programs[@]}"; do
  check "/usr/bin/$p is gone" test ! -e "/usr/bin/$p"
done
check "the configuration is gone" test ! -e "$conf"
check "the agent's lock file is gone" test ! -e /run/lock/orvasta/qz-redis-metrics_4242
check "the agent's socket is gone" test ! -e /run/orvasta/ipc/qz-redis-metrics_4242
check "the agent's status socket and its directory are gone" test ! -e /run/orvasta/status

echo "[${SECONDS}s] done"
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
