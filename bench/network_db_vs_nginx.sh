#!/usr/bin/env bash
# Throughput of the resources that read a network's database (its roles, BXP streams and zone
# bounds) against nginx serving files with exactly the same bytes, both measured with wrk over
# loopback inside a network namespace of their own. Prints one row a case and connection count:
# the two rates, their ratio, the service's CPU time per request (user+system of its process over
# the run, from /proc/PID/stat) and the machine's load average when the run ended.
#
#   bench/network_db_vs_nginx.sh [--duration SECONDS] [--connections "1 32"] [--wrk-threads N]
#                                [--bin PATH] [--before PATH] [--bodies DIR]
#
# --bin names a prebuilt trel-backend (default build/release/bin/trel-backend); nothing is built.
# --before names a second one (an earlier build) that runs beside it on a copy of the same network:
# each case then gets a row "before" measured in the same run, right after the row of --bin, and the
# replies of both are compared byte for byte (a difference ends the run). --bodies DIR keeps a copy
# of the measured reply bodies there. wrk, nginx and sqlite3 come from Debian packages, installed
# when missing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/bench_lib.sh"

duration=10
connections="1 32"
wrk_threads=4
bin="$root/build/release/bin/trel-backend"
before_bin=""
bodies=""
bench_options "[--duration SECONDS] [--connections \"N ...\"] [--wrk-threads N] [--bin PATH] [--before PATH] \
[--bodies DIR]" duration connections wrk-threads bin before=before_bin bodies -- "$@"
bin="$(realpath -m "$bin")"
[ -z "$before_bin" ] || before_bin="$(realpath -m "$before_bin")"
[ -z "$bodies" ] || bodies="$(realpath -m "$bodies")"

if [ "${TREL_BENCH_IN_NETNS:-}" != 1 ]; then
  [ -x "$bin" ] || { echo "no trel-backend at $bin (build the release preset or pass --bin)" >&2; exit 1; }
  [ -z "$before_bin" ] || [ -x "$before_bin" ] || { echo "no trel-backend at $before_bin" >&2; exit 1; }
fi
bench_enter_netns "wrk nginx-light sqlite3 curl" --duration "$duration" --connections "$connections" \
  --wrk-threads "$wrk_threads" --bin "$bin" ${before_bin:+--before "$before_bin"} ${bodies:+--bodies "$bodies"}

bench_setup

# The template and one network made from the project's schema; the build before gets a copy.
mkdir -p "$tmp/networks" "$tmp/base" "$tmp/www" "$tmp/before"
sqlite3 "$tmp/base/base_network.trel" < "$root/sql/network_schema.sql"
cp "$tmp/base/base_network.trel" "$tmp/networks/bench.trel"
cp "$tmp/base/base_network.trel" "$tmp/before/bench.trel"

# start_service BIN PORT NETWORK_DIR: starts a service and prints its pid.
start_service() {
  TREL_NETWORK_DIR="$3" BASE_NETWORK_DIR="$tmp/base" TESTING=1 \
    "$1" --bind "127.0.0.1:$2" --log-level warning > /dev/null &
  echo $!
}
service_port=18095
service_pid="$(start_service "$bin" "$service_port" "$tmp/networks")"
pids+=("$service_pid")
wait_port "$service_port"
before_port=18097
if [ -n "$before_bin" ]; then
  before_pid="$(start_service "$before_bin" "$before_port" "$tmp/before")"
  pids+=("$before_pid")
  wait_port "$before_port"
fi

# The cases: NAME PATH (under the network), their bodies stored where nginx serves them.
cases=("roles /roles" "bxp-streams /bxp-streams" "zone_bounds /zone_bounds")
for c in "${cases[@]}"; do
  read -r name path <<< "$c"
  curl -s -o "$tmp/www/$name.json" "http://127.0.0.1:$service_port/trelnets/bench$path"
  chmod 644 "$tmp/www/$name.json"
  if [ -n "$before_bin" ]; then
    curl -s -o "$tmp/before-$name.json" "http://127.0.0.1:$before_port/trelnets/bench$path"
    cmp "$tmp/www/$name.json" "$tmp/before-$name.json" ||
      { echo "the replies of $name differ between the two builds" >&2; exit 1; }
  fi
done
if [ -n "$bodies" ]; then mkdir -p "$bodies" && cp "$tmp"/www/*.json "$bodies"/; fi
nginx_port=18096
bench_start_nginx "$nginx_port"

# A service's user+system CPU time so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# measure URL CONNECTIONS: prints the rate of one wrk run and the number of requests.
measure() {
  local threads=$(( $2 < wrk_threads ? $2 : wrk_threads ))
  wrk -t"$threads" -c"$2" -d"${duration}s" "$1" > "$tmp/wrk.out" 2>&1 || true
  awk '/^Requests\/sec:/ { r = $2 } / requests in / { n = $1 } END { print (r ? r : 0), (n ? n : 0) }' "$tmp/wrk.out"
}

printf '\n%s CPUs, %s wrk threads at most, %ss a run\n' "$(nproc)" "$wrk_threads" "$duration"
printf '%-12s %-7s %6s %8s %12s %12s %7s %12s %s\n' case build conns bytes service/s nginx/s ratio "us CPU/req" \
  "load (1 5 15 min)"
hz="$(getconf CLK_TCK)"
# row NAME BUILD PID PORT PATH CONNECTIONS NGINX_RATE: measures one service and prints its row.
row() {
  local before after rps requests load
  before="$(cpu_ticks "$3")"
  read -r rps requests <<< "$(measure "http://127.0.0.1:$4/trelnets/bench$5" "$6")"
  after="$(cpu_ticks "$3")"
  load="$(cut -d' ' -f1-3 /proc/loadavg)"
  awk -v name="$1" -v build="$2" -v c="$6" -v b="$(stat -c %s "$tmp/www/$1.json")" -v s="$rps" -v r="$7" \
    -v ticks="$((after - before))" -v reqs="$requests" -v hz="$hz" -v load="$load" \
    'BEGIN { printf "%-12s %-7s %6s %8s %12.0f %12.0f %7.3f %12.1f %s\n", name, build, c, b, s, r,
             (r > 0 ? s / r : 0), (reqs > 0 ? ticks / hz * 1e6 / reqs : 0), load }'
}
for c in "${cases[@]}"; do
  read -r name path <<< "$c"
  for n in $connections; do
    read -r n_rps _ <<< "$(measure "http://127.0.0.1:$nginx_port/$name.json" "$n")"
    row "$name" this "$service_pid" "$service_port" "$path" "$n" "$n_rps"
    if [ -n "$before_bin" ]; then row "$name" before "$before_pid" "$before_port" "$path" "$n" "$n_rps"; fi
  done
done
