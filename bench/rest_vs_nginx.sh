#!/usr/bin/env bash
# Throughput and latency of the service against nginx serving files with exactly the same bytes,
# both on this machine, both measured with wrk over loopback inside a network namespace of their
# own, at 1, 32, 256 and 1024 connections. One function a case (GET /trelnets with no stored
# network, GET /run_modes, the 404 page, /swagger.json); each prints one table row a connection
# count: the two rates, their ratio, the two 99th percentile latencies and the service's time-outs.
# The probe case (probe_404) measures the 404 page on one connection while 256 others saturate
# GET /run_modes and GET /trelnets in turn (wrk's p99 of the probe).
#
#   bench/rest_vs_nginx.sh [--duration SECONDS] [--connections "1 32 256 1024"] [--wrk-threads N]
#                          [--service-threads N] [--service-loops N] [--bin PATH] [--cases "NAME ..."]
#
# --cases picks the cases to run by name (trelnets run_modes not_found_page swagger probe_404;
# default all).
# --bin names a prebuilt trel-backend (default build/release/bin/trel-backend, built when missing).
#
# wrk and nginx are installed here (Debian packages) and nowhere else: downloaded first, then
# installed with service start-up denied and no network, so the package's own nginx never starts.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/bench_lib.sh"

duration=10
connections="1 32 256 1024"
wrk_threads=4
service_threads=""
service_loops=""
bin="$root/build/release/bin/trel-backend"
cases="trelnets run_modes not_found_page swagger probe_404"
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --wrk-threads) wrk_threads="$2"; shift 2 ;;
    --service-threads) service_threads="$2"; shift 2 ;;
    --service-loops) service_loops="$2"; shift 2 ;;
    --bin) bin="$(realpath "$2")"; shift 2 ;;
    --cases) cases="$2"; shift 2 ;;
    *) echo "usage: $0 [--duration SECONDS] [--connections \"N ...\"] [--wrk-threads N] [--service-threads N] [--service-loops N] [--bin PATH] [--cases \"NAME ...\"]" >&2
       exit 2 ;;
  esac
done

if [ "${TREL_BENCH_IN_NETNS:-}" != 1 ]; then
  bench_install_packages wrk nginx-light
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  if [ ! -x "$bin" ]; then
    (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target trel-backend -j 4 >/dev/null)
  fi
  # Every server of the benchmark listens only inside a network namespace of its own.
  exec "${sudo_cmd[@]}" unshare -n env TREL_BENCH_IN_NETNS=1 bash "$0" --duration "$duration" \
    --connections "$connections" --wrk-threads "$wrk_threads" ${service_threads:+--service-threads "$service_threads"} \
    ${service_loops:+--service-loops "$service_loops"} --bin "$bin" --cases "$cases"
fi

bench_setup

# measure URL CONNECTIONS: prints "requests/s p99 timeouts" of one wrk run.
measure() {
  local threads=$(( $2 < wrk_threads ? $2 : wrk_threads ))
  wrk --latency -t"$threads" -c"$2" -d"${duration}s" "$1" > "$tmp/wrk.out" 2>&1 || true
  local rps p99 timeouts
  rps="$(awk '/^Requests\/sec:/ { print $2 }' "$tmp/wrk.out")"
  p99="$(awk '$1 == "99%" { print $2 }' "$tmp/wrk.out")"
  timeouts="$(awk '/Socket errors:/ { gsub(",", ""); for (i = 1; i <= NF; i++) if ($i == "timeout") print $(i + 1) }' "$tmp/wrk.out")"
  echo "${rps:-0} ${p99:--} ${timeouts:-0}"
}

# compare NAME SERVICE_PATH NGINX_PATH: one row a connection count.
compare() {
  local c s n
  for c in $connections; do
    read -r s_rps s_p99 s_to <<< "$(measure "http://127.0.0.1:$service_port$2" "$c")"
    read -r n_rps n_p99 n_to <<< "$(measure "http://127.0.0.1:$nginx_port$3" "$c")"
    awk -v name="$1" -v c="$c" -v s="$s_rps" -v n="$n_rps" -v sp="$s_p99" -v np="$n_p99" -v st="$s_to" -v nt="$n_to" \
      'BEGIN { printf "%-16s %6s %12.0f %12.0f %7.2f %10s %10s %9s %9s\n", name, c, s, n, (n > 0 ? s / n : 0), sp, np, st, nt }'
  done
}

# fetch PATH FILE: the service's reply body to GET PATH, stored where nginx serves it.
fetch() {
  curl -s -o "$tmp/www/$2" "http://127.0.0.1:$service_port$1"
  chmod 644 "$tmp/www/$2"
}

case_trelnets() {
  compare "GET /trelnets" /trelnets /trelnets.json
}

case_run_modes() {
  compare "GET /run_modes" /run_modes /run_modes.json
}

# The 404 page on one connection beside 256 connections saturating an endpoint of the service.
case_probe_404() {
  local path
  for path in /run_modes /trelnets; do
    wrk -t2 -c256 -d"$((duration + 2))s" "http://127.0.0.1:$service_port$path" > "$tmp/load.out" 2>&1 &
    local load=$!
    sleep 1
    read -r p_rps p_p99 p_to <<< "$(measure "http://127.0.0.1:$service_port/no/such/page" 1)"
    wait "$load" || true
    awk -v name="404 beside $path" -v s="$p_rps" -v sp="$p_p99" -v st="$p_to" \
      'BEGIN { printf "%-16s %6s %12.0f %12s %7s %10s %10s %9s %9s\n", name, 1, s, "-", "-", sp, "-", st, "-" }'
  done
}

case_not_found_page() {
  compare "404 page" /no/such/page /no/such/page
}

case_swagger() {
  compare "/swagger.json" /swagger.json /swagger.json
}

# The service, on an empty network folder.
mkdir -p "$tmp/networks" "$tmp/base" "$tmp/www" "$tmp/nginx"
service_port=18080
TREL_NETWORK_DIR="$tmp/networks" BASE_NETWORK_DIR="$tmp/base" TESTING=1 FRONT_END_PATH="$root/web" \
  "$bin" --bind "127.0.0.1:$service_port" --log-level warning \
  ${service_threads:+--threads "$service_threads"} ${service_loops:+--loops "$service_loops"} &
pids+=($!)
wait_port "$service_port"

# nginx, serving the service's replies as files.
fetch /trelnets trelnets.json
fetch /run_modes run_modes.json
fetch /no/such/page not_found.html
fetch /swagger.json swagger.json
nginx_port=18081
bench_start_nginx "$nginx_port" '    error_page 404 /not_found.html;
    location = /not_found.html { internal; default_type text/html; }'

printf '\n%s CPUs, %s wrk threads at most, %ss a run, service threads %s, loops %s\n' "$(nproc)" "$wrk_threads" \
  "$duration" "${service_threads:-default}" "${service_loops:-default}"
printf 'load: %s\n' "$(uptime)"
printf '%s bytes GET /trelnets, %s bytes 404 page, %s bytes /swagger.json\n' "$(stat -c %s "$tmp/www/trelnets.json")" \
  "$(stat -c %s "$tmp/www/not_found.html")" "$(stat -c %s "$tmp/www/swagger.json")"
printf '%-16s %6s %12s %12s %7s %10s %10s %9s %9s\n' case conns service/s nginx/s ratio "p99 svc" "p99 nginx" \
  "t/o svc" "t/o nginx"
for name in $cases; do "case_$name"; done
printf 'load: %s\n' "$(uptime)"
