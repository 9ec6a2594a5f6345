#!/usr/bin/env bash
# Throughput and latency of GET /trelnets/<name>/notifications holding 1000 notifications against
# nginx serving a file with exactly the same bytes, both measured with wrk over loopback at 1, 32
# and 256 connections, inside a network namespace of their own. Prints requests per second, p50
# and p99 of each run.
#
#   bench/notifications_vs_nginx.sh [--bin DIR] [--duration SECONDS] [--wrk-threads N]
#
# --bin names the folder of an already built trel-backend (default: build/release/bin of this
# checkout); nothing is built here and nothing is written into the checkout.
# The notifications are recorded the way the service records them: 1000 path changes of the
# network's fleet image, each an INFORMATION notification. wrk and nginx come from the Debian
# packages wrk and nginx-light, installed when missing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/bench_lib.sh"

duration=10
wrk_threads=4
bin="$root/build/release/bin"
bench_options "[--bin DIR] [--duration SECONDS] [--wrk-threads N]" bin duration wrk-threads -- "$@"
bench_service_folder "$bin"

bench_enter_netns "wrk nginx-light sqlite3 curl" --bin "$bin" --duration "$duration" --wrk-threads "$wrk_threads"

bench_setup
cd "$tmp"

# The template and one network made from the project's schema.
mkdir -p "$tmp/networks" "$tmp/base" "$tmp/www" "$tmp/nginx"
sqlite3 "$tmp/base/base_network.trel" < "$root/sql/network_schema.sql"
cp "$tmp/base/base_network.trel" "$tmp/networks/bench.trel"

service_port=18090
TREL_NETWORK_DIR="$tmp/networks" BASE_NETWORK_DIR="$tmp/base" TESTING=1 \
  "$bin/trel-backend" --bind "127.0.0.1:$service_port" --log-level warning &
pids+=($!)
wait_port "$service_port"

url="http://127.0.0.1:$service_port/trelnets/bench/notifications"
for i in $(seq 1000); do
  curl -s -o /dev/null -X PATCH -H 'Content-Type: application/json' \
    -d "{\"path\": \"/usr/lib/device-images/$i/\"}" "http://127.0.0.1:$service_port/trelnets/bench/fleet_image"
done
curl -s -o "$tmp/www/notifications.json" "$url"
size="$(stat -c %s "$tmp/www/notifications.json")"
held="$(grep -o '"identifier"' "$tmp/www/notifications.json" | wc -l)"
chmod 644 "$tmp/www/notifications.json"

nginx_port=18091
bench_start_nginx "$nginx_port"

# One wrk run: "requests/s p50 p99".
run() {
  local threads="$wrk_threads"
  [ "$2" -lt "$threads" ] && threads="$2"
  wrk -t"$threads" -c"$2" -d"${duration}s" --latency "$1" > "$tmp/wrk.out"
  cat "$tmp/wrk.out" >&2
  awk '/^Requests\/sec:/ { r = $2 } $1 == "50%" { p50 = $2 } $1 == "99%" { p99 = $2 }
       END { print r, p50, p99 }' "$tmp/wrk.out"
}

results=()
for c in 1 32 256; do
  echo "== service, $c connections" >&2
  results+=("service $c $(run "$url" "$c")")
  echo "== nginx, $c connections" >&2
  results+=("nginx $c $(run "http://127.0.0.1:$nginx_port/notifications.json" "$c")")
done

printf '\nbody %s bytes (%s notifications), %ss a run, up to %s wrk threads, %s CPUs\n' \
  "$size" "$held" "$duration" "$wrk_threads" "$(nproc)"
printf '%-8s %12s %14s %10s %10s\n' server connections requests/s p50 p99
for line in "${results[@]}"; do
  # shellcheck disable=SC2086
  printf '%-8s %12s %14s %10s %10s\n' $line
done
