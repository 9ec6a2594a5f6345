#!/usr/bin/env bash
# Memory of the service under 200 connections that each stream an unending chunk-size line (a
# chunk extension without its line end), beside the latency of a probe client asking GET /run_modes
# meanwhile: the service's resident memory before, during and after the flood, and the probe's
# median and worst time. Takes a prebuilt service binary; writes only into a scratch folder.
# Measure a release build: under AddressSanitizer (the debug preset) every freed read buffer waits
# in the sanitizer's quarantine (256 MB by default), so the figure grows by that much and stays.
#
#   bench/chunk_flood.sh --bin build/release/bin/trel-backend [--connections 200] [--seconds 10]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/bench_lib.sh"

bin=""
connections=200
seconds=10
bench_options "--bin PATH [--connections N] [--seconds S]" bin connections seconds -- "$@"
[ -z "$bin" ] || bin="$(realpath "$bin")"
[ -x "$bin" ] || { echo "--bin must name the built trel-backend" >&2; exit 2; }
# The probe runs from 1 s into the flood until 2 s before its end.
[ "$seconds" -ge 4 ] 2>/dev/null || { echo "--seconds must be at least 4" >&2; exit 2; }

bench_enter_netns "" --bin "$bin" --connections "$connections" --seconds "$seconds"

bench_setup
mkdir -p "$tmp/networks" "$tmp/base" "$tmp/cache"
port=18090
(cd "$tmp" && TREL_NETWORK_DIR="$tmp/networks" BASE_NETWORK_DIR="$tmp/base" CACHED_DEVICE_DATA_DIR="$tmp/cache" \
  TESTING=1 exec "$bin" --bind "127.0.0.1:$port" --log-level warning) &
pids+=($!)
service=$!
wait_port "$port" /run_modes
rss() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$service/status"; }


before="$(rss)"
read -r alone_n alone_p50 alone_max <<< "$(bench_probe "$port" 2)"
# The flood: each connection sends a chunked head and then "2;" followed by "a" without end, as fast
# as the service takes it, until the service refuses it; then it opens again.
python3 - "$port" "$connections" "$seconds" > "$tmp/flood.out" <<'PY' &
import selectors, socket, sys, time
port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
head = b"POST /trelnets HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2;"
piece = b"a" * 65536
sel = selectors.DefaultSelector()
refused = sent = 0
def connect():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head)
    s.setblocking(False)
    sel.register(s, selectors.EVENT_WRITE)
for _ in range(count):
    connect()
end = time.monotonic() + seconds
while time.monotonic() < end:
    for key, _ in sel.select(0.1):
        s = key.fileobj
        try:
            sent += s.send(piece)
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            refused += 1
            sel.unregister(s); s.close(); connect()
print(sent, refused)
PY
pids+=($!)
flood=$!
sleep 1
read -r flood_n flood_p50 flood_max <<< "$(bench_probe "$port" "$((seconds - 3))")"
during="$(rss)"
wait "$flood" || true
read -r bytes refusals < "$tmp/flood.out"
sleep 1
after="$(rss)"

printf '\nload: %s\n' "$(uptime)"
printf '%s connections streaming an unending chunk extension for %ss: %s MB sent, %s refusals (400 and close)\n' \
  "$connections" "$seconds" "$((bytes / 1000000))" "$refusals"
printf 'service RSS MB: before %s, during %s, after %s\n' "$before" "$during" "$after"
printf 'probe GET /run_modes alone: %s requests, p50 %s ms, max %s ms\n' "$alone_n" "$alone_p50" "$alone_max"
printf 'probe GET /run_modes during: %s requests, p50 %s ms, max %s ms\n' "$flood_n" "$flood_p50" "$flood_max"
