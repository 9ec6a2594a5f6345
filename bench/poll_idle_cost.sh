#!/usr/bin/env bash
# What the service costs a host while one client polls the network list every few seconds, against
# no client at all: the service's CPU time (user and system, from /proc) over each phase, as a
# share of one core, beside the polls' latency (bin/poll_client: median, 90th percentile, mean in
# microseconds) and the host's process count, inside a network namespace of its own. The process
# table is read as in production (TESTING unset), so its readings are what the phases tell apart.
#
#   bench/poll_idle_cost.sh [--seconds S] [--spacing-ms MS] [--networks N] [--bin DIR]
#
# --bin names the folder of an already built trel-backend and poll_client (default:
# build/release/bin of this checkout); nothing is built here and nothing is written into the
# checkout. A redis-server of the namespace serves the service.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/bench_lib.sh"

seconds=60
spacing_ms=4000
networks=10
bin="$root/build/release/bin"
args=("$@")
bench_options "[--seconds S] [--spacing-ms MS] [--networks N] [--bin DIR]" seconds spacing-ms networks bin -- "$@"
bench_service_folder "$bin"
[ -x "$bin/poll_client" ] || { echo "no poll_client in $bin: build it first (cmake --build --preset release --target poll_client)" >&2; exit 2; }

bench_enter_netns "sqlite3 redis-server curl" "${args[@]}" --bin "$bin"

bench_setup
cd "$tmp"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; fi
  bench_cleanup
}
trap cleanup EXIT INT TERM

mkdir -p "$tmp/networks" "$tmp/base" "$tmp/redis"
sqlite3 "$tmp/base/base_network.trel" < "$root/sql/network_schema.sql"
for ((i = 1; i <= networks; i++)); do cp "$tmp/base/base_network.trel" "$tmp/networks/n$i.trel"; done

bench_start_redis

port=18080
TREL_NETWORK_DIR="$tmp/networks" BASE_NETWORK_DIR="$tmp/base" REDIS_HOST=127.0.0.1 FRONT_END_PATH="$root/web" \
  "$bin/trel-backend" --bind "127.0.0.1:$port" --log-level warning >"$tmp/service.log" 2>&1 &
service_pid=$!
wait_port "$port" /trelnets 20000 0.002

# The service's CPU time so far, in clock ticks (user + system, of all its threads).
ticks() { awk '{ print $14 + $15 }' "/proc/$service_pid/stat"; }
# share START END: the ticks between as a percentage of one core over `seconds`.
share() { awk -v a="$1" -v b="$2" -v s="$seconds" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (b - a) * 100 / (hz * s) }'; }

sleep 8  # past the keep-fresh time of the start-up's own list reads
before="$(ticks)"
sleep "$seconds"
idle="$(share "$before" "$(ticks)")"
idle_load="$(cut -d' ' -f1-3 /proc/loadavg)"

before="$(ticks)"
read -r n p50 p90 mean _ _ <<< "$("$bin/poll_client" "$port" /trelnets --spacing-ms "$spacing_ms" --seconds "$seconds" --warmup 0)"
polled="$(share "$before" "$(ticks)")"
polled_load="$(cut -d' ' -f1-3 /proc/loadavg)"

printf '\n%s CPUs, %s host processes, %s networks, %s s a phase, one client polling /trelnets every %s ms\n' \
  "$(nproc)" "$(ls -d /proc/[0-9]* | wc -l)" "$networks" "$seconds" "$spacing_ms"
echo '| phase   | CPU % of a core | polls | p50 us | p90 us | mean us | load              |'
echo '|---------|-----------------|-------|--------|--------|---------|-------------------|'
printf '| idle    | %15s | %5s | %6s | %6s | %7s | %s |\n' "$idle" - - - - "$idle_load"
printf '| polled  | %15s | %5s | %6s | %6s | %7s | %s |\n' "$polled" "$n" "$p50" "$p90" "$mean" "$polled_load"
