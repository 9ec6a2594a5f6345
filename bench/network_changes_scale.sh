#!/usr/bin/env bash
# What one create, copy, rename and delete of a network costs at several counts of stored networks
# (default 10 and 9000), inside a network namespace of its own: ROUNDS rounds of the four, one
# after another on one network each (create "made<i>", copy n1 to "copy<i>", rename "copy<i>" to
# "moved<i>", delete "moved<i>"), timed by curl (its transfer time: no spawn counted), reported as
# median and mean in ms per operation. The networks are made fast, as in trelnets_scale.sh: the
# template copied and each copy given its instance id and run mode by one sqlite3 process.
#
#   bench/network_changes_scale.sh [--counts "10 9000"] [--rounds N] [--bin DIR] [--folder DIR]
#
# --bin names the folder of an already built trel-backend (default: build/release/bin of this
# checkout); nothing is built here and nothing is written into the checkout. --folder is where
# the scratch folder is made (default: /dev/shm, so that 9000 copies of the template need no disk).
# A redis-server of the namespace serves the service; sqlite3, curl and redis-server are installed
# when missing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/bench_lib.sh"

counts="10 9000"
rounds=20
bin="$root/build/release/bin"
folder=/dev/shm
args=("$@")
bench_options "[--counts \"10 9000\"] [--rounds N] [--bin DIR] [--folder DIR]" counts rounds bin folder -- "$@"
bench_service_folder "$bin"

bench_enter_netns "sqlite3 redis-server curl" "${args[@]}" --bin "$bin"

export TMPDIR="$folder"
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

bench_start_redis

service_port=18080
start_service() {
  TREL_NETWORK_DIR="$tmp/networks" BASE_NETWORK_DIR="$tmp/base" REDIS_HOST=127.0.0.1 FRONT_END_PATH="$root/web" \
    "$bin/trel-backend" --bind "127.0.0.1:$service_port" --log-level warning >"$tmp/service.log" 2>&1 &
  service_pid=$!
  wait_port "$service_port" /trelnets 60000 0.002
}
stop_service() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
}

# call METHOD PATH [BODY]: the request's time in ms; a reply other than 200 ends the script.
call() {
  local out status t
  out="$(curl -s -o "$tmp/reply" -w '%{http_code} %{time_total}' -X "$1" -H 'Content-Type: application/json' \
           ${3:+--data "$3"} "http://127.0.0.1:$service_port$2")"
  read -r status t <<< "$out"
  if [ "$status" != 200 ]; then
    echo "$1 $2: status $status: $(cat "$tmp/reply")" >&2
    exit 1
  fi
  awk -v t="$t" 'BEGIN { printf "%.3f\n", t * 1000 }'
}

# "median mean" of the numbers on standard input.
summary() { sort -n | awk '{ v[NR] = $1; s += $1 } END { printf "%.2f %.2f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), s / NR }'; }

rows=()
for count in $counts; do
  bench_make_networks "$count"
  start_service
  : > "$tmp/create"; : > "$tmp/copy"; : > "$tmp/rename"; : > "$tmp/delete"
  for ((i = 1; i <= rounds; i++)); do
    call POST /trelnets "{\"name\": \"made$i\"}" >> "$tmp/create"
    call POST /trelnets/n1 "{\"action\": \"copy\", \"name\": \"copy$i\"}" >> "$tmp/copy"
    call PATCH "/trelnets/copy$i" "{\"name\": \"moved$i\"}" >> "$tmp/rename"
    call DELETE "/trelnets/moved$i" >> "$tmp/delete"
  done
  stop_service
  rows+=("$(printf '| %5s | %13s | %13s | %13s | %13s | %s |' "$count" "$(summary < "$tmp/create")" \
    "$(summary < "$tmp/copy")" "$(summary < "$tmp/rename")" "$(summary < "$tmp/delete")" "$(cut -d' ' -f1-3 /proc/loadavg)")")
  echo "${rows[-1]}" >&2
done

printf '\n%s CPUs, %s rounds a count, folder on %s; median and mean in ms\n' "$(nproc)" "$rounds" \
  "$(stat -f -c %T "$tmp")"
echo '| nets  | create p50 mean | copy p50 mean | rename p50 mean | delete p50 mean | load at end |'
echo '|-------|---------------|---------------|---------------|---------------|-------------|'
printf '%s\n' "${rows[@]}"
