#!/usr/bin/env bash
# Memory and latency of the service under clients that ask for a large reply once and never read
# it: connections with a 4 KiB receive buffer each ask for a large page (the API page's script
# bundle, 1.8 MB), for a network's kept role list (50,000 roles, about 19 MB; asked once first, so
# that it is kept) or for that list made afresh for each (with a query string, never kept: a copy
# each, which the bound on held replies, MAX_HELD_REPLY_BYTES, holds), and then sit without reading. For each case: the service's resident memory
# before, during and after (the connections closed), and the latency of a probe (GET /run_modes on
# one kept connection) alone and during. Takes a prebuilt service binary; writes only into a
# scratch folder. Measure a release build (AddressSanitizer's quarantine hides what is given back).
#
#   bench/slow_readers.sh --bin build/release/bin/trel-backend [--page-connections 2000]
#                         [--list-connections 120] [--seconds 8] [--cases "page list fresh"]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/bench_lib.sh"

bin=""
page_connections=2000
list_connections=120
seconds=8
cases="page list fresh"
bench_options "--bin PATH [--page-connections N] [--list-connections N] [--seconds S] [--cases \"page list fresh\"]" \
  bin page-connections list-connections seconds cases -- "$@"
[ -z "$bin" ] || bin="$(realpath "$bin")"
[ -x "$bin" ] || { echo "--bin must name the built trel-backend" >&2; exit 2; }

bench_enter_netns "sqlite3 curl" --bin "$bin" --page-connections "$page_connections" \
  --list-connections "$list_connections" --seconds "$seconds" --cases "$cases"

bench_setup
ulimit -n "$(ulimit -Hn)"  # the sitters hold a descriptor each
mkdir -p "$tmp/networks" "$tmp/base" "$tmp/cache" "$tmp/web" "$tmp/swagger"
sqlite3 "$tmp/base/base_network.trel" < "$root/sql/network_schema.sql"
# The API page's bundle when the vendor files are there, else a script of the same size.
bundle="$root/build/vendor/swagger-ui/swagger-ui-bundle.js"
if [ -f "$bundle" ]; then
  cp "$bundle" "$tmp/swagger/"
else
  head -c 1800000 /dev/zero | tr '\0' 'a' > "$tmp/swagger/swagger-ui-bundle.js"
fi
# A network with 50,000 roles, made long enough before it is asked for to be settled.
cp "$tmp/base/base_network.trel" "$tmp/networks/big.trel"
sqlite3 "$tmp/networks/big.trel" <<'SQL'
WITH RECURSIVE n(i) AS (SELECT 4 UNION ALL SELECT i + 1 FROM n WHERE i < 50003)
INSERT INTO roles SELECT i, 'ROLE ' || i, 97500, 10, 20, 30, 40, 50, 60, 70, 80, '{"r": 1}', 0, 0, 0 FROM n;
SQL
sleep 4

port=18091
(cd "$tmp" && TREL_NETWORK_DIR="$tmp/networks" BASE_NETWORK_DIR="$tmp/base" CACHED_DEVICE_DATA_DIR="$tmp/cache" \
  FRONT_END_PATH="$tmp/web" SWAGGER_PATH="$tmp/swagger" TESTING=1 \
  exec "$bin" --bind "127.0.0.1:$port" --log-level warning) > "$tmp/service.log" 2>&1 &
pids+=($!)
service=$!
wait_port "$port" /run_modes
rss() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$service/status"; }


# sitters PATH COUNT SECONDS: COUNT connections with a 4 KiB receive buffer ask for PATH once and
# hold it unread for SECONDS; prints how many the service closed meanwhile.
sitters() {
  python3 - "$port" "$1" "$2" "$3" <<'PY'
import socket, sys, time
port, path, count, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
conns = []
for _ in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
    conns.append(s)
time.sleep(seconds)
closed = 0
for s in conns:
    s.setblocking(False)
    try:
        while True:  # what is there; a closed connection ends with b"" or a reset
            if not s.recv(1 << 20):
                closed += 1
                break
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
    s.close()
print(closed)
PY
}

# run_case NAME PATH COUNT
run_case() {
  local before alone_n alone_p50 alone_max during_n during_p50 during_max during after closed sitter
  curl -s -o /dev/null "http://127.0.0.1:$port$2"  # made (and kept) once before
  sleep 1
  before="$(rss)"
  read -r alone_n alone_p50 alone_max <<< "$(bench_probe "$port" 2)"
  sitters "$2" "$3" "$seconds" > "$tmp/sitters.out" &
  sitter=$!
  sleep 2
  read -r during_n during_p50 during_max <<< "$(bench_probe "$port" "$((seconds - 3))")"
  during="$(rss)"
  wait "$sitter"
  closed="$(cat "$tmp/sitters.out")"
  sleep 2
  after="$(rss)"
  printf '%s: %s connections ask for %s (%s bytes) and never read; %s closed by the service\n' "$1" "$3" "$2" \
    "$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port$2")" "$closed"
  printf '  service RSS MB: before %s, during %s, after %s\n' "$before" "$during" "$after"
  printf '  probe GET /run_modes alone: %s requests, p50 %s ms, max %s ms\n' "$alone_n" "$alone_p50" "$alone_max"
  printf '  probe GET /run_modes during: %s requests, p50 %s ms, max %s ms\n' "$during_n" "$during_p50" "$during_max"
}

printf 'load: %s\n' "$(uptime)"
for c in $cases; do
  case "$c" in
    page) run_case "large page" /api/swagger-ui-bundle.js "$page_connections" ;;
    list) run_case "kept role list" /trelnets/big/roles "$list_connections" ;;
    fresh) run_case "role list made for each" "/trelnets/big/roles?x=1" "$list_connections" ;;
    *) echo "no case $c (cases: page list fresh)" >&2; exit 2 ;;
  esac
done
grep -i "slow readers" "$tmp/service.log" | head -3 || true
printf 'load: %s\n' "$(uptime)"
