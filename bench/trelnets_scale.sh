#!/usr/bin/env bash
# Cost of the network list, one description, a create and the start-up of the service at 0, 10,
# 100 and 1000 stored networks, beside nginx serving the very bytes of the list, all in one run,
# inside a network namespace of its own. The networks are made fast: the template database is
# copied and each copy gets its instance id and run mode written directly (one sqlite3 process for
# all of them), not through the service's create.
#
#   bench/trelnets_scale.sh [--duration SECONDS] [--creates N] [--counts "0 10 100 1000"]
#                           [--bin DIR]
#
# The networks are made 4 s before the service starts (files as old as a few seconds at least,
# as stored networks in use are). --bin names the folder of an already built trel-backend
# (default: build/release/bin of this checkout); nothing is built here and nothing is written
# into the checkout. The service runs with the running test on (TESTING unset),
# so each description reads the host's process table as in production; a redis-server of the
# namespace serves it. wrk and nginx are installed here (Debian packages) when missing, with
# service start-up denied and no network, so the package's own nginx never starts.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/bench_lib.sh"

duration=3
creates=10
counts="0 10 100 1000"
bin="$root/build/release/bin"
args=("$@")
bench_options "[--duration SECONDS] [--creates N] [--counts \"0 10 100 1000\"] [--bin DIR]" duration creates counts bin -- "$@"
bench_service_folder "$bin"

bench_enter_netns "wrk nginx-light sqlite3 redis-server" "${args[@]}" --bin "$bin"

bench_setup
cd "$tmp"
service_pid=""
# The service of the count being measured is stopped too.
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; fi
  bench_cleanup
}
trap cleanup EXIT INT TERM

now_ms() { date +%s%3N; }

mkdir -p "$tmp/networks" "$tmp/base" "$tmp/www" "$tmp/nginx" "$tmp/redis"
sqlite3 "$tmp/base/base_network.trel" < "$root/sql/network_schema.sql"

bench_start_redis

nginx_port=18081
bench_start_nginx "$nginx_port"

service_port=18080
start_service() {
  TREL_NETWORK_DIR="$tmp/networks" BASE_NETWORK_DIR="$tmp/base" REDIS_HOST=127.0.0.1 FRONT_END_PATH="$root/web" \
    "$bin/trel-backend" --bind "127.0.0.1:$service_port" --log-level warning >"$tmp/service.log" 2>&1 &
  service_pid=$!
  wait_port "$service_port" /trelnets 20000 0.002
}
stop_service() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
}

# "<requests/s> <mean latency ms>" of wrk on one URL. When not one request ended within the
# duration, one request timed alone stands for it, its rate marked with "*".
wrk_rate() {
  local connections="$1" url="$2" threads=$(( $1 < 4 ? $1 : 4 )) result t
  wrk -t"$threads" -c"$connections" -d"${duration}s" --timeout 60s --latency "$url" > "$tmp/wrk.out" 2>&1 || true
  result="$(awk '/requests in/ { done = $1 }
       /^Requests\/sec:/ { rate = $2 }
       /^    Latency/ { v = $2; if (v ~ /us$/) ms = v / 1000; else if (v ~ /ms$/) ms = v + 0; else if (v ~ /s$/) ms = v * 1000; }
       END { if (done + 0 == 0) print "none"; else printf "%s %.2f\n", rate, ms }' "$tmp/wrk.out")"
  if [ "$result" = none ]; then
    t="$(curl -s -o /dev/null -m 120 -w '%{time_total}' "$url")"
    result="$(awk -v t="$t" 'BEGIN { printf "%.2f* %.2f\n", 1 / t, t * 1000 }')"
  fi
  echo "$result"
}

# Mean time of `creates` creates, one after another, in ms (curl's own transfer time, no spawn).
create_ms() {
  local total=0 i t
  for ((i = 1; i <= creates; i++)); do
    t="$(curl -s -o /dev/null -w '%{time_total}' -X POST -H 'Content-Type: application/json' \
          --data "{\"name\": \"made$i\"}" "http://127.0.0.1:$service_port/trelnets")"
    total="$(awk -v a="$total" -v b="$t" 'BEGIN { print a + b }')"
  done
  awk -v t="$total" -v n="$creates" 'BEGIN { printf "%.1f", t * 1000 / n }'
}

rows=()
for count in $counts; do
  bench_make_networks "$count"
  # Stored networks in use are old files; the settings cache validates a file changed within the
  # last seconds by its header as well, which the first seconds after making them would measure.
  sleep 4
  started_at="$(now_ms)"
  start_service
  startup_ms=$(( $(now_ms) - started_at ))
  curl -s -o "$tmp/www/trelnets.json" "http://127.0.0.1:$service_port/trelnets"
  chmod 644 "$tmp/www/trelnets.json"
  size="$(stat -c %s "$tmp/www/trelnets.json")"
  read -r list1 list1_ms < <(wrk_rate 1 "http://127.0.0.1:$service_port/trelnets")
  read -r list32 list32_ms < <(wrk_rate 32 "http://127.0.0.1:$service_port/trelnets")
  read -r nginx1 _ < <(wrk_rate 1 "http://127.0.0.1:$nginx_port/trelnets.json")
  read -r nginx32 _ < <(wrk_rate 32 "http://127.0.0.1:$nginx_port/trelnets.json")
  describe_ms="-"
  if [ "$count" -gt 0 ]; then read -r _ describe_ms < <(wrk_rate 1 "http://127.0.0.1:$service_port/trelnets/n1"); fi
  made_ms="$(create_ms)"
  stop_service
  ratio="$(awk -v s="${list32%\*}" -v n="$nginx32" 'BEGIN { printf "%.4f", (n > 0 ? s / n : 0) }')"
  rows+=("$(printf '| %5s | %7s | %10s | %9.2f | %10s | %9.2f | %10s | %10s | %9s | %8s | %8s | %8s |' \
    "$count" "$size" "$list1" "$list1_ms" "$list32" "$list32_ms" "$nginx1" "$nginx32" "$ratio" \
    "$describe_ms" "$made_ms" "$startup_ms")")
  echo "${rows[-1]}" >&2
done

printf '\n%s CPUs, %s host processes, wrk %ss a cell, %s creates a count; rates in requests/s, times in ms\n' \
  "$(nproc)" "$(ls -d /proc/[0-9]* | wc -l)" "$duration" "$creates"
echo '| nets  | bytes   | list c1 /s | list c1 ms | list c32/s | c32 ms    | nginx c1/s | nginx c32/s | c32 ratio | describe | create   | start-up |'
echo '|-------|---------|------------|-----------|------------|-----------|------------|------------|-----------|----------|----------|----------|'
printf '%s\n' "${rows[@]}"
