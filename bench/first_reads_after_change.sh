#!/usr/bin/env bash
# Memory that concurrent first readers of a large reply take right after its file changed: one
# network with a role list of about MEGABYTES MB (roles with long names), read once so that the
# reply is kept; then, ROUNDS times, a role renamed through the service and READERS clients asking
# for the list at once. Reports the service's resident memory before, its peak during the rounds
# (sampled every 20 ms), the growth over the list's size, and the machine's load. Runs inside a
# network namespace of its own, with a redis-server of the namespace.
#
#   bench/first_reads_after_change.sh [--bin DIR] [--readers N] [--rounds N] [--megabytes N]
#
# --bin names the folder of an already built trel-backend (default build/release/bin); nothing is
# built or written into the checkout.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/bench_lib.sh"

bin="$root/build/release/bin"
readers=32
rounds=5
megabytes=20
args=("$@")
bench_options "[--bin DIR] [--readers N] [--rounds N] [--megabytes N]" bin readers rounds megabytes -- "$@"
bench_service_folder "$bin"
bench_enter_netns "sqlite3 redis-server curl" "${args[@]}" --bin "$bin"

bench_setup
cd "$tmp"
mkdir -p "$tmp/networks" "$tmp/base" "$tmp/redis"
sqlite3 "$tmp/base/base_network.trel" < "$root/sql/network_schema.sql"
cp "$tmp/base/base_network.trel" "$tmp/networks/big.trel"
python3 - "$tmp/networks/big.trel" "$megabytes" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO settings (setting_class, setting_id, key, value) VALUES ('system', 0, 'run_mode', 'mt')")
count = int(sys.argv[2]) * 100  # roles of about 10 kB each
db.executemany("INSERT INTO roles (name, network_period, led_brightness) VALUES (?, 1, ?)",
               [("ROLE%d-" % i + "n" * 5000, "b" * 5000) for i in range(4, count + 4)])
db.commit()
PY

bench_start_redis

port=18080
env TREL_NETWORK_DIR="$tmp/networks" BASE_NETWORK_DIR="$tmp/base" REDIS_HOST=127.0.0.1 FRONT_END_PATH="$root/web" \
  "$bin/trel-backend" --bind "127.0.0.1:$port" --log-level warning >"$tmp/service.log" 2>&1 &
service=$!
pids+=("$service")
wait_port "$port" /run_modes
rss() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$service/status"; }

url="http://127.0.0.1:$port/trelnets/big/roles"
size="$(curl -s -o /dev/null -w '%{size_download}' "$url")"
curl -s -o /dev/null "$url"
sleep 2
before="$(rss)"
peak="$before"
for ((r = 1; r <= rounds; r++)); do
  curl -s -o /dev/null -X PATCH -H 'Content-Type: application/json' -d "{\"name\": \"SEEDER$r\"}" \
    "http://127.0.0.1:$port/trelnets/big/roles/2"
  clients=()
  for ((c = 0; c < readers; c++)); do
    curl -s -o /dev/null "$url" &
    clients+=($!)
  done
  alive() { for pid in "${clients[@]}"; do kill -0 "$pid" 2>/dev/null && return 0; done; return 1; }
  while alive; do
    peak="$(awk -v a="$peak" -v b="$(rss)" 'BEGIN { print (b > a ? b : a) }')"
    sleep 0.02
  done
  wait "${clients[@]}" || true
done
after="$(rss)"
awk -v s="$size" -v b="$before" -v p="$peak" -v a="$after" -v n="$readers" -v l="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  mb = s / 1048576
  printf "list %.1f MB, %d readers: RSS before %.1f MB, peak %.1f MB (+%.1f MB, %.1fx the list), after %.1f MB; load %s\n",
         mb, n, b, p, p - b, (p - b) / mb, a, l
}'
