#!/usr/bin/env bash
# Throughput of the resources that read a network's database (its roles, BXP streams and zone
# bounds) against nginx serving files with exactly the same bytes, both measured with wrk over
# loopback inside a network namespace of their own. Prints one row a case and connection count:
# the two rates, their ratio, the service's CPU time per request (user+system of its process over
# the run, from /proc/PID/stat) and the machine's load average when the run ended.
#
#   bench/network_db_vs_nginx.sh [--duration SECONDS] [--connections "1 32"] [--wrk-threads N]
#                                [--bin PATH]
#
# --bin names a prebuilt trel-backend (default build/release/bin/trel-backend); nothing is built.
# wrk, nginx and sqlite3 come from Debian packages, installed when missing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/bench_lib.sh"

duration=10
connections="1 32"
wrk_threads=4
bin="$root/build/release/bin/trel-backend"
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --wrk-threads) wrk_threads="$2"; shift 2 ;;
    --bin) bin="$(realpath "$2")"; shift 2 ;;
    *) echo "usage: $0 [--duration SECONDS] [--connections \"N ...\"] [--wrk-threads N] [--bin PATH]" >&2; exit 2 ;;
  esac
done

if [ "${TREL_BENCH_IN_NETNS:-}" != 1 ]; then
  bench_install_packages wrk nginx-light sqlite3 curl
  [ -x "$bin" ] || { echo "no trel-backend at $bin (build the release preset or pass --bin)" >&2; exit 1; }
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  # Every server of the benchmark listens only inside a network namespace of its own.
  exec "${sudo_cmd[@]}" unshare -n env TREL_BENCH_IN_NETNS=1 bash "$0" --duration "$duration" \
    --connections "$connections" --wrk-threads "$wrk_threads" --bin "$bin"
fi

bench_setup

# The template and one network made from the project's schema.
mkdir -p "$tmp/networks" "$tmp/base" "$tmp/www"
sqlite3 "$tmp/base/base_network.trel" < "$root/sql/network_schema.sql"
cp "$tmp/base/base_network.trel" "$tmp/networks/bench.trel"

service_port=18095
TREL_NETWORK_DIR="$tmp/networks" BASE_NETWORK_DIR="$tmp/base" TESTING=1 \
  "$bin" --bind "127.0.0.1:$service_port" --log-level warning &
service_pid=$!
pids+=("$service_pid")
wait_port "$service_port"

# The cases: NAME PATH (under the network), their bodies stored where nginx serves them.
cases=("roles /roles" "bxp-streams /bxp-streams" "zone_bounds /zone_bounds")
for c in "${cases[@]}"; do
  read -r name path <<< "$c"
  curl -s -o "$tmp/www/$name.json" "http://127.0.0.1:$service_port/trelnets/bench$path"
  chmod 644 "$tmp/www/$name.json"
done
nginx_port=18096
bench_start_nginx "$nginx_port"

# The service's user+system CPU time so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$service_pid/stat"; }

# measure URL CONNECTIONS: prints the rate of one wrk run and the number of requests.
measure() {
  local threads=$(( $2 < wrk_threads ? $2 : wrk_threads ))
  wrk -t"$threads" -c"$2" -d"${duration}s" "$1" > "$tmp/wrk.out" 2>&1 || true
  awk '/^Requests\/sec:/ { r = $2 } / requests in / { n = $1 } END { print (r ? r : 0), (n ? n : 0) }' "$tmp/wrk.out"
}

printf '\n%s CPUs, %s wrk threads at most, %ss a run\n' "$(nproc)" "$wrk_threads" "$duration"
printf '%-12s %6s %8s %12s %12s %7s %12s %s\n' case conns bytes service/s nginx/s ratio "us CPU/req" "load (1 5 15 min)"
hz="$(getconf CLK_TCK)"
for c in "${cases[@]}"; do
  read -r name path <<< "$c"
  for n in $connections; do
    before="$(cpu_ticks)"
    read -r s_rps s_requests <<< "$(measure "http://127.0.0.1:$service_port/trelnets/bench$path" "$n")"
    after="$(cpu_ticks)"
    read -r n_rps _ <<< "$(measure "http://127.0.0.1:$nginx_port/$name.json" "$n")"
    load="$(cut -d' ' -f1-3 /proc/loadavg)"
    awk -v name="$name" -v c="$n" -v b="$(stat -c %s "$tmp/www/$name.json")" -v s="$s_rps" -v r="$n_rps" \
      -v ticks="$((after - before))" -v reqs="$s_requests" -v hz="$hz" -v load="$load" \
      'BEGIN { printf "%-12s %6s %8s %12.0f %12.0f %7.3f %12.1f %s\n", name, c, b, s, r, (r > 0 ? s / r : 0),
               (reqs > 0 ? ticks / hz * 1e6 / reqs : 0), load }'
  done
done
