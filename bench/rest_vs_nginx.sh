#!/usr/bin/env bash
# Throughput of a small JSON GET of the service (GET /trelnets with no stored network) against
# nginx serving a file with exactly the same bytes, both on this machine and both measured with wrk
# over loopback, inside a network namespace of their own. Prints the two rates and their ratio.
#
#   bench/rest_vs_nginx.sh [--duration SECONDS] [--connections N] [--wrk-threads N]
#                          [--service-threads N]
#
# The HTTP server gives each open keep-alive connection a worker thread, so with more connections
# than service threads the extra connections wait their turn (see the latency figures).
#
# wrk and nginx are installed here (Debian packages) and nowhere else: downloaded first, then
# installed with service start-up denied and no network, so the package's own nginx never starts.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

duration=10
connections=64
wrk_threads=4
service_threads=""
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --wrk-threads) wrk_threads="$2"; shift 2 ;;
    --service-threads) service_threads="$2"; shift 2 ;;
    *) echo "usage: $0 [--duration SECONDS] [--connections N] [--wrk-threads N] [--service-threads N]" >&2
       exit 2 ;;
  esac
done

if [ "${TREL_BENCH_IN_NETNS:-}" != 1 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  need=()
  for p in wrk nginx-light; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
  done
  if [ "${#need[@]}" -gt 0 ]; then
    made_policy=0
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
      "${sudo_cmd[@]}" chmod 755 /usr/sbin/policy-rc.d
      made_policy=1
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -q
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends --download-only "${need[@]}"
    "${sudo_cmd[@]}" unshare -n apt-get install -y -q --no-install-recommends "${need[@]}"
    if [ "$made_policy" = 1 ]; then "${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d; fi
  fi
  cmake --preset release >/dev/null
  cmake --build --preset release --target trel-backend -j "$(nproc)" >/dev/null
  # Every server of the benchmark listens only inside a network namespace of its own.
  exec "${sudo_cmd[@]}" unshare -n env TREL_BENCH_IN_NETNS=1 bash "$0" --duration "$duration" \
    --connections "$connections" --wrk-threads "$wrk_threads" ${service_threads:+--service-threads "$service_threads"}
fi

ip link set lo up
tmp="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

wait_port() {
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# The service, on an empty network folder.
mkdir -p "$tmp/networks" "$tmp/base" "$tmp/www" "$tmp/nginx"
service_port=18080
TREL_NETWORK_DIR="$tmp/networks" BASE_NETWORK_DIR="$tmp/base" TESTING=1 FRONT_END_PATH="$root/web" \
  "$root/build/release/bin/trel-backend" --bind "127.0.0.1:$service_port" --log-level warning \
  ${service_threads:+--threads "$service_threads"} &
pids+=($!)
wait_port "$service_port"

# nginx, serving the service's reply as a file.
curl -s -o "$tmp/www/trelnets.json" "http://127.0.0.1:$service_port/trelnets"
size="$(stat -c %s "$tmp/www/trelnets.json")"
chmod 755 "$tmp" "$tmp/www"
chmod 644 "$tmp/www/trelnets.json"
nginx_port=18081
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
    default_type application/json;
  }
}
CONF
nginx -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$nginx_port"

rate() {
  wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" "$1" | tee "$tmp/wrk.out" >&2
  awk '/^Requests\/sec:/ { print $2 }' "$tmp/wrk.out"
}
echo "== service: GET /trelnets ($size bytes)" >&2
service_rate="$(rate "http://127.0.0.1:$service_port/trelnets")"
echo "== nginx: GET /trelnets.json ($size bytes)" >&2
nginx_rate="$(rate "http://127.0.0.1:$nginx_port/trelnets.json")"

printf '\nbody %s bytes, %s connections, %s wrk threads, %ss each, %s CPUs, service threads %s\n' \
  "$size" "$connections" "$wrk_threads" "$duration" "$(nproc)" "${service_threads:-default}"
printf '%-10s %12s requests/s\n' service "$service_rate" nginx "$nginx_rate"
awk -v s="$service_rate" -v n="$nginx_rate" 'BEGIN { printf "ratio service/nginx: %.3f\n", s / n }'
