#!/usr/bin/env bash
# Runs the service on an embedded default set-up: installs the dependencies, builds what the run
# needs of the release preset (the service and the lumend stand-in), and, unless REDIS_HOST names a
# Redis to use, starts a local redis-server; starts a supervisord of the service's own; keeps every
# file under var/; then runs the service on 127.0.0.1:8000 (or where --bind says). Each server is
# reported as started only once it answers (redis PING, supervisorctl, the service's first reply),
# every wait on one is bounded, and a server that does not start ends the run with its last log
# lines and a non-zero status. Everything it started stops when it stops. --help lists the flags.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

usage() {
  cat <<'USAGE'
usage: scripts/run.sh [--netns] [SERVICE FLAGS...]
       scripts/run.sh -h | --help

Installs the dependencies, builds the service and the lumend stand-in (release preset), starts a
redis-server (unless REDIS_HOST names one) and a supervisord of its own, and runs the service with
every file under var/. Ctrl-C stops all of it.

Flags of this script:
  --netns           install and build first, then run the servers and the service in a network
                    namespace of their own (the service joins multicast groups on every interface;
                    a namespace keeps it off the machine's networks). Needs root, or unprivileged
                    user namespaces.
  -h, --help        this text, at once (nothing is installed, built or started).

Flags passed to the service (trel-backend):
  --bind HOST:PORT  listen address (default 127.0.0.1:8000): a host name, an IPv4 address or an
                    [IPv6 address], and a port (0: any free one)
  --log-level LEVEL trace, debug, info, warning, error, critical or off (default info)
  --threads N       worker threads running the request handlers that may block
  --loops N         event loops sharing the connections' I/O
  build/release/bin/trel-backend --help lists them with their defaults once built.

Settings: environment variables, each listed with its value in force, its default and whether the
environment set it by `build/release/bin/trel-backend --settings` (their one list is
src/platform/configs_list.h). This script points the paths at var/; a setting in its environment is passed on.
USAGE
}

netns=0
bind="127.0.0.1:8000"
forward=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --netns) netns=1; shift ;;
    --bind)
      [ $# -ge 2 ] || { echo "run.sh: --bind needs HOST:PORT" >&2; exit 2; }
      bind="$2"; shift 2 ;;
    --bind=*) bind="${1#--bind=}"; shift ;;
    *) forward+=("$1"); shift ;;
  esac
done

# The installation and the build need the machine's network (packages, the Swagger UI files), so
# they run before a namespace is entered; inside it (_TREL_RUN_IN_NETNS, set below) they are done.
if [ -z "${_TREL_RUN_IN_NETNS:-}" ]; then
  echo "installing the dependencies (scripts/install-deps.sh)"
  bash scripts/install-deps.sh
  echo "building trel-backend and lumend (release preset)"
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target trel-backend lumend
  if [ "$netns" = 1 ]; then
    unshare_flags=(-n)
    [ "$(id -u)" -eq 0 ] || unshare_flags=(-r -n)
    echo "entering a network namespace of its own"
    export _TREL_RUN_IN_NETNS=1
    exec unshare "${unshare_flags[@]}" -- bash -c 'ip link set lo up && exec bash "$0" "$@"' \
      "$root/scripts/run.sh" --bind "$bind" "${forward[@]}"
  fi
fi

bin="$root/build/release/bin"
var="$root/var"
mkdir -p "$var"/{bin,networks,base,log,cache,redis,supervisor/conf.d,supervisor/logs}

export TREL_NETWORK_DIR="$var/networks"
export BASE_NETWORK_DIR="$var/base"
export SUPERVISOR_PREFIX="$var/supervisor/conf.d/lumend-"
export BASE_SUPERVISOR_CONF_PATH="$var/lumend.conf.template"
export TREL_LOG_PATH="$var/log/lumend-"
export SUPERVISORCTL_CONFIG="$var/supervisor/supervisord.conf"
export CACHED_DEVICE_DATA_DIR="$var/cache"
export TREL_CMD="$bin/lumend"
export LUMEND_MANAGER_SCRIPT="$root/tools/bin/lumend-manager"
export FRONT_END_PATH="${FRONT_END_PATH:-$root/web}"
export SWAGGER_PATH="${SWAGGER_PATH:-$root/build/vendor/swagger-ui}"
# On hosts whose kernel is not an Ubuntu one the service reaches the supervisor through
# "sudo $LUMEND_MANAGER_SCRIPT". The demo's supervisord belongs to the invoking user, so no other
# rights are needed: var/bin holds a pass-through sudo for the service alone.
printf '#!/bin/sh\nexec "$@"\n' > "$var/bin/sudo"
chmod +x "$var/bin/sudo"
export PATH="$var/bin:$bin:$root/tools/bin:$PATH"

# The template network database and the supervisor program template.
ext="${TREL_NETWORK_EXT:-.trel}"
base_file="${BASE_NETWORK_FILE:-base_network}"
if [ -f sql/network_schema.sql ] && [ ! -f "$BASE_NETWORK_DIR/$base_file$ext" ]; then
  sqlite3 "$BASE_NETWORK_DIR/$base_file$ext" < sql/network_schema.sql
fi
if [ -f config/lumend.conf.template ]; then
  sed "s|@LUMEND@|$bin/lumend|g; s|@NETWORK_DIR@|$TREL_NETWORK_DIR|g; s|@LOG_PATH@|$TREL_LOG_PATH|g" \
    config/lumend.conf.template > "$BASE_SUPERVISOR_CONF_PATH"
fi

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# fail WHAT LOG: says that WHAT did not start, shows the last lines of LOG and ends the run (the
# EXIT trap stops what was started).
fail() {
  echo "$1 did not start; the last lines of ${2#"$root"/}:" >&2
  tail -n 20 "$2" 2>/dev/null | sed 's/^/  /' >&2 || true
  exit 1
}
alive() { kill -0 "$1" 2>/dev/null; }

if [ -z "${REDIS_HOST:-}" ]; then
  redis_log="$var/log/redis.log"
  redis-server --port 6379 --bind 127.0.0.1 --dir "$var/redis" --daemonize no >"$redis_log" 2>&1 &
  redis_pid=$!
  pids+=("$redis_pid")
  # Ready once our redis-server answers (a PING, then its own process id): a peer that holds the
  # port and never answers is cut by the timeout, and another Redis on the port is not taken for it.
  redis_ready=0
  for _ in $(seq 50); do
    alive "$redis_pid" || break
    if [ "$(timeout 2 redis-cli -h 127.0.0.1 -p 6379 ping 2>/dev/null)" = PONG ] &&
       timeout 2 redis-cli -h 127.0.0.1 -p 6379 info server 2>/dev/null | tr -d '\r' |
         grep -qx "process_id:$redis_pid"; then
      redis_ready=1
      break
    fi
    sleep 0.2
  done
  [ "$redis_ready" = 1 ] || fail "redis-server (127.0.0.1:6379)" "$redis_log"
  echo "redis-server started on 127.0.0.1:6379 (files in var/redis)"
fi

. "$root/scripts/supervisor_lib.sh"
start_supervisord "$var/supervisor"  # its config is $SUPERVISORCTL_CONFIG
pids+=("$supervisord_pid")
supervisor_ready=0
for _ in $(seq 50); do
  alive "$supervisord_pid" || break
  # Ours answers with its own process id (not a supervisord of an earlier run on the same socket).
  if [ "$(timeout 5 supervisorctl -c "$SUPERVISORCTL_CONFIG" pid 2>/dev/null)" = "$supervisord_pid" ]; then
    supervisor_ready=1
    break
  fi
  sleep 0.2
done
[ "$supervisor_ready" = 1 ] || fail "supervisord" "$var/supervisor/supervisord.log"
echo "supervisord started (config ${SUPERVISORCTL_CONFIG#"$root"/})"

service_log="$var/log/service.log"
: > "$service_log"
"$bin/trel-backend" --bind "$bind" "${forward[@]}" >>"$service_log" 2>&1 &
service_pid=$!
pids+=("$service_pid")
# The service logs where it listens once it has loaded (the port it got, for port 0); it has
# started once that address answers a request. Two minutes at most for the start-up.
address=""
for _ in $(seq 600); do
  alive "$service_pid" || break
  if [ -z "$address" ]; then
    address="$(sed -n 's/.*listening on \([^ ]*\).*/\1/p' "$service_log" | head -n 1)"
  fi
  if [ -n "$address" ] &&
     [ "$(curl -g -s -o /dev/null -m 5 -w '%{http_code}' "http://$address/run_modes" 2>/dev/null)" != 000 ]; then
    echo "the service answers on http://$address (API page: http://$address/api; log: var/log/service.log)"
    # The service's log on the terminal from here on, until it ends.
    tail -n +1 -f --pid="$service_pid" "$service_log" &
    pids+=($!)
    status=0
    wait "$service_pid" || status=$?
    exit "$status"
  fi
  sleep 0.2
done
fail "the service (trel-backend --bind $bind)" "$service_log"
