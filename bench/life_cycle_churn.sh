#!/usr/bin/env bash
# The network life cycle under a long mixed load: many clients create, start, stop, rename and
# delete networks of a pool and read the list and the descriptions, for minutes; then every network
# is stopped and, once nothing runs, deleted. The service's threads, its store connections (CLIENT
# LIST of the redis-server, whose only client it is), the pattern subscriptions and its resident
# memory are shown fresh, after one warm-up cycle, at the end with nothing running and after the
# deletes, with the replies counted by request and status (a 5xx or a failed start is a fault).
# Runs inside a network namespace of its own, with a redis-server and a supervisord of the
# namespace running the lumend stand-in.
#
#   bench/life_cycle_churn.sh [--bin DIR] [--seconds S] [--clients N] [--networks N] [--idle S]
#
# --bin names the folder of an already built trel-backend and lumend (default build/release/bin);
# nothing is built or written into the checkout.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/bench_lib.sh"

bin="$root/build/release/bin"
seconds=600
clients=16
networks=24
idle=10
args=("$@")
bench_options "[--bin DIR] [--seconds S] [--clients N] [--networks N] [--idle S]" bin seconds clients networks idle \
  -- "$@"
bench_service_folder "$bin"
[ -x "$bin/lumend" ] || { echo "no lumend in $bin: build it first" >&2; exit 2; }
bench_enter_netns "sqlite3 redis-server supervisor curl" "${args[@]}" --bin "$bin"

bench_setup
cd "$tmp"
mkdir -p networks base redis cache log fakebin
sqlite3 base/base_network.trel < "$root/sql/network_schema.sql"
sed "s|@LUMEND@|$bin/lumend|g; s|@NETWORK_DIR@|$tmp/networks|g; s|@LOG_PATH@|$tmp/log/lumend-|g" \
  "$root/config/lumend.conf.template" > lumend.conf.template
# pimd is not enabled here; the supervisor is driven through supervisorctl.
printf '#!/bin/sh\nexit 3\n' > fakebin/systemctl
chmod +x fakebin/systemctl
echo "#1 SMP Ubuntu" > kernel_version

bench_start_redis

. "$root/scripts/supervisor_lib.sh"
start_supervisord "$tmp/supervisor"
pids+=("$supervisord_pid")

port=18090
env PATH="$tmp/fakebin:$PATH" TREL_NETWORK_DIR="$tmp/networks" BASE_NETWORK_DIR="$tmp/base" REDIS_HOST=127.0.0.1 \
  SUPERVISOR_PREFIX="$tmp/supervisor/conf.d/lumend-" BASE_SUPERVISOR_CONF_PATH="$tmp/lumend.conf.template" \
  TREL_LOG_PATH="$tmp/log/lumend-" SUPERVISORCTL_CONFIG="$tmp/supervisor/supervisord.conf" \
  CACHED_DEVICE_DATA_DIR="$tmp/cache" KERNEL_VERSION_PATH="$tmp/kernel_version" FRONT_END_PATH="$root/web" \
  "$bin/trel-backend" --bind "127.0.0.1:$port" --log-level warning >"$tmp/service.log" 2>&1 &
service=$!
pids+=("$service")
wait_port "$port" /run_modes

# The network names hold this script's pid: the running test looks at every process of the host.
token="$$"
threads() { find "/proc/$service/task" -mindepth 1 -maxdepth 1 | wc -l; }
store_clients() { echo $(($(redis-cli -h 127.0.0.1 CLIENT LIST | wc -l) - 1)); }
rss() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$service/status"; }
rows=()
measure() { rows+=("$(printf '| %-34s | %7s | %17s | %21s | %6s |' "$1" "$(threads)" "$(store_clients)" \
  "$(redis-cli -h 127.0.0.1 PUBSUB NUMPAT)" "$(rss)")"); }

sleep "$idle"
measure "fresh"
python3 "$root/bench/life_cycle_client.py" warm-up "$port" "$token" 1
sleep "$idle"
measure "after one cycle (before the load)"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$root/bench/life_cycle_client.py" load "$port" "$token" "$networks" "$clients" "$seconds" > load.out
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$root/bench/life_cycle_client.py" stop-all "$port" "$token" "$networks" > stop.out
stored="$(curl -s "http://127.0.0.1:$port/trelnets" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["trelnets"]))')"
sleep "$idle"
measure "end, nothing running, $stored stored"
python3 "$root/bench/life_cycle_client.py" delete-all "$port" "$token" "$networks"
sleep "$idle"
measure "after deleting them"

printf '\n%s clients on %s networks for %s s; load %s before, %s after the load\n' "$clients" "$networks" \
  "$seconds" "$load_before" "$load_after"
cat load.out stop.out
echo
echo '| when                               | threads | store connections | pattern subscriptions | RSS MB |'
echo '|------------------------------------|---------|-------------------|-----------------------|--------|'
printf '%s\n' "${rows[@]}"
