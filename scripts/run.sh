#!/usr/bin/env bash
# Runs the service on an embedded default set-up: installs the dependencies, builds the release
# preset, and, unless REDIS_HOST names a Redis to use, starts a local redis-server; starts a
# supervisord of the service's own; keeps every file under var/; then runs the service on
# 127.0.0.1:8000 (or where --bind says). Everything it started stops when it stops.
#   scripts/run.sh [--bind HOST:PORT] [--log-level LEVEL] [--threads N]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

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
trap cleanup EXIT INT TERM

if [ -z "${REDIS_HOST:-}" ]; then
  redis-server --port 6379 --bind 127.0.0.1 --dir "$var/redis" --daemonize no >"$var/log/redis.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do redis-cli -h 127.0.0.1 ping >/dev/null 2>&1 && break; sleep 0.1; done
  echo "redis-server started on 127.0.0.1:6379 (files in var/redis)"
fi

. "$root/scripts/supervisor_lib.sh"
start_supervisord "$var/supervisor"  # its config is $SUPERVISORCTL_CONFIG
pids+=("$supervisord_pid")
echo "supervisord started (config $SUPERVISORCTL_CONFIG)"

bind="127.0.0.1:8000"
forward=()
while [ $# -gt 0 ]; do
  case "$1" in
    --bind) bind="$2"; shift 2 ;;
    --bind=*) bind="${1#--bind=}"; shift ;;
    *) forward+=("$1"); shift ;;
  esac
done
echo "the service listens on http://$bind (API page: http://$bind/api)"
"$bin/trel-backend" --bind "$bind" "${forward[@]}" &
pids+=($!)
wait "${pids[-1]}"
