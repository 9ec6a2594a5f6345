#!/usr/bin/env bash
# Memory that the service keeps after load, and the small replies' speed beside it: resident
# memory fresh (the networks stored, each route asked once), during and after a mixed load of GETs
# at many connections (run modes, the list, a description, roles, notifications, the 404 page, the
# API document), then after bursts of large refused values (25 PATCHes of a run mode of 4 MiB, then
# 60 of 15 MB: each answered 409 with its text clipped), each once idle; then GET /run_modes at 1
# and 32 connections. Runs inside a network namespace of its own, with a redis-server of the namespace.
#
#   bench/memory_after_load.sh [--bin DIR] [--networks N] [--seconds S] [--connections N]
#                              [--idle S] [--env VAR=VALUE]... [--preload LIBRARY]
#
# --env and --preload start the service with that environment or that library preloaded (an
# allocator of the distribution, to compare policies with the same build). --bin names the folder
# of an already built trel-backend (default build/release/bin); nothing is built or written into
# the checkout.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/bench_lib.sh"

bin="$root/build/release/bin"
networks=10
seconds=60
connections=1024
idle=10
envs=()
preload=""
args=("$@")
bench_options "[--bin DIR] [--networks N] [--seconds S] [--connections N] [--idle S] [--env VAR=VALUE]... \
[--preload LIBRARY]" bin networks seconds connections idle env+=envs preload -- "$@"
bench_service_folder "$bin"
bench_enter_netns "wrk sqlite3 redis-server curl" "${args[@]}" --bin "$bin"

bench_setup
cd "$tmp"
mkdir -p "$tmp/networks" "$tmp/base" "$tmp/redis"
sqlite3 "$tmp/base/base_network.trel" < "$root/sql/network_schema.sql"
sql="$tmp/fill.sql"
: > "$sql"
for ((i = 1; i <= networks; i++)); do
  cp "$tmp/base/base_network.trel" "$tmp/networks/n$i.trel"
  printf "ATTACH '%s' AS n;\nINSERT INTO n.settings (setting_class, setting_id, key, value) VALUES ('system', 0, 'run_mode', 'mt'), ('system', 0, 'static_server_id', '%d');\nDETACH n;\n" \
    "$tmp/networks/n$i.trel" "$((0xFE000001 + i))" >> "$sql"
done
sqlite3 :memory: < "$sql"
sleep 4  # stored networks in use are older files

bench_start_redis

port=18080
env TREL_NETWORK_DIR="$tmp/networks" BASE_NETWORK_DIR="$tmp/base" REDIS_HOST=127.0.0.1 FRONT_END_PATH="$root/web" \
  ${preload:+LD_PRELOAD="$preload"} "${envs[@]}" \
  "$bin/trel-backend" --bind "127.0.0.1:$port" --log-level warning >"$tmp/service.log" 2>&1 &
service=$!
pids+=("$service")
wait_port "$port" /run_modes
rss() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$service/status"; }

paths=(/run_modes /trelnets /trelnets/n1 /trelnets/n1/roles /trelnets/n2/notifications /no/such/page /swagger.json)
for p in "${paths[@]}"; do curl -s -o /dev/null "http://127.0.0.1:$port$p"; done
sleep "$idle"
fresh="$(rss)"

# burst COUNT BYTES: COUNT PATCHes of n3's run mode with a value of BYTES characters, one at a time.
burst() {
  python3 - "$port" "$1" "$2" <<'PY'
import socket, sys
port, count, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
body = b'{"run_mode": "' + b"x" * size + b'"}'
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"PATCH /trelnets/n3/run_mode HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    reply = b""
    while True:
        piece = s.recv(65536)
        if not piece:
            break
        reply += piece
    if not reply.startswith(b"HTTP/1.1 409"):
        sys.exit("unexpected reply: " + reply[:80].decode(errors="replace"))
    s.close()
PY
}
cat > "$tmp/mixed.lua" <<LUA
local paths = {$(printf '"%s", ' "${paths[@]}")}
local i = 0
request = function()
  i = i + 1
  return wrk.format("GET", paths[(i % #paths) + 1])
end
LUA
peak=0
wrk -t4 -c"$connections" -d"${seconds}s" --timeout 30s -s "$tmp/mixed.lua" "http://127.0.0.1:$port" > "$tmp/mixed.out" 2>&1 &
load=$!
while kill -0 "$load" 2>/dev/null; do
  peak="$(awk -v a="$peak" -v b="$(rss)" 'BEGIN { print (b > a ? b : a) }')"
  sleep 1
done
wait "$load" || true
mixed_rate="$(awk '/^Requests\/sec:/ { print $2 }' "$tmp/mixed.out")"
sleep "$idle"
after_load="$(rss)"
sleep "$idle"
after_load2="$(rss)"

burst 25 $((4 * 1024 * 1024))
sleep "$idle"
after_burst4="$(rss)"
burst 60 15000000
sleep "$idle"
after_burst15="$(rss)"

# small CONNECTIONS: GET /run_modes for 10 s; requests/s.
small() {
  wrk -t"$(( $1 < 4 ? $1 : 4 ))" -c"$1" -d10s "http://127.0.0.1:$port/run_modes" 2>&1 | awk '/^Requests\/sec:/ { print $2 }'
}
small1="$(small 1)"
small32="$(small 32)"

printf '\n%s networks, %s connections for %ss, idle %ss between; env: %s; preload: %s; load %s\n' "$networks" \
  "$connections" "$seconds" "$idle" "${envs[*]:-none}" "${preload:-none}" "$(cut -d' ' -f1-3 /proc/loadavg)"
echo '| fresh MB | load peak MB | after load MB | +idle MB | 25x4MiB MB | 60x15MB MB | mixed rq/s | run_modes c1/s | c32/s |'
echo '|----------|--------------|---------------|----------|------------|------------|------------|----------------|-------|'
printf '| %8s | %12s | %13s | %8s | %10s | %10s | %10s | %14s | %5s |\n' "$fresh" "$peak" "$after_load" "$after_load2" \
  "$after_burst4" "$after_burst15" "$mixed_rate" "$small1" "$small32"
