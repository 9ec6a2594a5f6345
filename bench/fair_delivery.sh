#!/usr/bin/env bash
# Fair delivery of large replies: clients that read are served beside clients that ask for large
# replies and never read them, inside a network namespace of its own. A network of about 20 MB of
# roles (kept for its file) and one of about 100 MB (asked with a query string, so made afresh for
# each reader and never kept); the bound on held replies is the default 256 MiB unless a case says
# otherwise. The cases:
#   copies     a client reads the 20 MB list at 4 MB/s while 15 others ask for it and never read
#   oversized  4 clients read the 20 MB list at 2 MB/s while one asks for a reply larger than the
#              bound (here 64 MiB: the 100 MB list, unkept) and never reads
#   six-fast   6 clients read the 100 MB unkept list as fast as they can (answered 503 with
#              Retry-After: asked again after it)
#   slow       a client reads the 20 MB list at 1 MB/s (20 s) with a send deadline of 10 s
#   probe      16 clients read the 20 MB list as fast as they can, again and again, on one event
#              loop, beside the probe (GET /run_modes on one kept connection, every 10 ms)
#   heads      24 clients ask HEAD of the 100 MB unkept list again and again (each HEAD counted
#              whole when answered 200), beside a probe of a small route run on a worker
#              (GET /trelnets/mid/roles/3 in place of /run_modes)
# Each line: clients cut while reading (the victims), replies read whole, replies refused 503,
# the service's peak resident memory while the case ran, and the probe's p50, p90 and max in ms.
#
#   bench/fair_delivery.sh [--bin DIR] [--cases "copies oversized six-fast slow probe heads"] [--seconds S]
#
# --bin names the folder of an already built trel-backend (default: build/release/bin of this
# checkout); nothing is built here and nothing is written into the checkout.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/bench_lib.sh"

bin="$root/build/release/bin"
cases="copies oversized six-fast slow probe heads"
seconds=8
args=("$@")
bench_options "[--bin DIR] [--cases \"copies oversized six-fast slow probe heads\"] [--seconds S]" bin cases seconds -- "$@"
bench_service_folder "$bin"

bench_enter_netns "sqlite3" "${args[@]}" --bin "$bin"

bench_setup
cd "$tmp"
mkdir -p networks base
sqlite3 base/base_network.trel < "$root/sql/network_schema.sql"
cp base/base_network.trel networks/mid.trel
sqlite3 networks/mid.trel "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 60100)
  INSERT INTO roles (id, name, network_period, device_count, led_brightness)
  SELECT i, 'role ' || i || ' ' || hex(randomblob(100)), 8, 1, 'high' FROM n;"
cp base/base_network.trel networks/big.trel
sqlite3 networks/big.trel "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 300100)
  INSERT INTO roles (id, name, network_period, device_count, led_brightness)
  SELECT i, 'role ' || i || ' ' || hex(randomblob(100)), 8, 1, 'high' FROM n;"
sleep 4  # the files settle: kept replies are made only of settled files

cat > "$tmp/clients.py" <<'PY'
import socket, sys, threading, time

port, case = int(sys.argv[1]), sys.argv[2]
lock = threading.Lock()
tally = {"cut": 0, "whole": 0, "refused": 0}
probe_times = []
stop = threading.Event()

def count(what):
    with lock:
        tally[what] += 1

def read_reply(s, rate):
    """(status, length, bytes of the body read); status None when the connection ended first."""
    buf, status, length, got, start = b"", None, None, 0, time.monotonic()
    try:
        while length is None or got < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            if length is None:
                buf += chunk
                if b"\r\n\r\n" not in buf:
                    continue
                head, _, rest = buf.partition(b"\r\n\r\n")
                status = int(head.split(b" ")[1])
                length = int([l.split(b":")[1] for l in head.split(b"\r\n")
                              if l.lower().startswith(b"content-length")][0])
                got = len(rest)
            else:
                got += len(chunk)
            if rate:
                ahead = got / rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
    except OSError:
        pass
    return status, length, got

def ask(path, rate=0.0, read=True, retry=False, rcvbuf=0):
    """One request; reads its reply at `rate` bytes/s (0: as fast as it can) or never; a 503 is
    asked again a second later when `retry`."""
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.connect(("127.0.0.1", port))
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
        if not read:
            stop.wait()
            s.close()
            return
        status, length, got = read_reply(s, rate)
        s.close()
        if status == 503:
            count("refused")
            if retry:
                time.sleep(1)
                continue
            return
        count("whole" if length is not None and got >= length else "cut")
        return

def head(path):
    """HEAD of `path` again and again until the case ends, on one kept connection."""
    s = socket.create_connection(("127.0.0.1", port))
    while not stop.is_set():
        s.sendall(("HEAD %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                count("cut")
                return
            data += chunk
        status = int(data.split(b" ")[1])
        count("whole" if status == 200 else "refused" if status == 503 else "cut")

def probe(path):
    s = socket.create_connection(("127.0.0.1", port))
    request = ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode()
    while not stop.is_set():
        t = time.monotonic()
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)
        head, _, body = data.partition(b"\r\n\r\n")
        length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
        while len(body) < length:
            body += s.recv(65536)
        probe_times.append((time.monotonic() - t) * 1000)
        time.sleep(0.01)

def again(path):
    while not stop.is_set():
        ask(path)

threads = []
def start(fn, *a, **k):
    t = threading.Thread(target=fn, args=a, kwargs=k, daemon=True)
    t.start()
    threads.append(t)
    return t

readers = []
mid, big = "/trelnets/mid/roles", "/trelnets/big/roles?x=1"
start(probe, "/trelnets/mid/roles/3" if case == "heads" else "/run_modes")
if case == "copies":
    readers.append(start(ask, mid, rate=4e6))
    time.sleep(0.5)
    for _ in range(15):
        start(ask, mid, read=False, rcvbuf=4096)
elif case == "oversized":
    for _ in range(4):
        readers.append(start(ask, mid, rate=2e6))
    time.sleep(0.5)
    start(ask, big, read=False, rcvbuf=4096)
elif case == "six-fast":
    for _ in range(6):
        readers.append(start(ask, big, retry=True))
elif case == "slow":
    readers.append(start(ask, mid, rate=1e6))
elif case == "probe":
    for _ in range(16):
        start(again, mid)
    time.sleep(float(sys.argv[3]))
elif case == "heads":
    for _ in range(24):
        start(head, big)
    time.sleep(float(sys.argv[3]))
for r in readers:
    r.join()
stop.set()
time.sleep(0.2)
times = sorted(probe_times) or [0.0]
pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
print(tally["cut"], tally["whole"], tally["refused"], len(times),
      "%.2f" % pick(0.5), "%.2f" % pick(0.9), "%.2f" % times[-1])
PY

port=18097
start_service() {
  TREL_NETWORK_DIR="$tmp/networks" BASE_NETWORK_DIR="$tmp/base" TESTING=1 "$@" \
    "$bin/trel-backend" --bind "127.0.0.1:$port" --log-level warning $service_args >"$tmp/service.log" 2>&1 &
  service=$!
  wait_port "$port" /run_modes 20000 0.002
  curl -s -o /dev/null "http://127.0.0.1:$port/trelnets/mid/roles"  # kept from now on
}
stop_service() {
  kill "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
}
# The largest resident memory of the service, sampled every 50 ms until the file `$1` exists.
peak_rss() {
  local peak=0 now
  while [ ! -e "$1" ]; do
    now="$(awk '/^VmRSS:/ { print $2 }' "/proc/$service/status" 2>/dev/null || echo 0)"
    [ "${now:-0}" -gt "$peak" ] && peak="$now"
    sleep 0.05
  done
  echo $((peak / 1024))
}

echo "load: $(uptime)"
echo "| case      | cut | whole | 503 | RSS peak MB | probes | p50 ms | p90 ms | max ms |"
echo "|-----------|-----|-------|-----|-------------|--------|--------|--------|--------|"
for c in $cases; do
  service_args=""
  env=()
  case "$c" in
    slow) env=(env REQUEST_BODY_TIMEOUT_SECONDS=10) ;;
    oversized) env=(env MAX_HELD_REPLY_BYTES=$((64 << 20))) ;;
    probe) service_args="--loops 1" ;;
    copies | six-fast | heads) ;;
    *) echo "no case $c" >&2; exit 2 ;;
  esac
  start_service "${env[@]}"
  rm -f "$tmp/done"
  peak_rss "$tmp/done" > "$tmp/peak" &
  sampler=$!
  read -r cut whole refused probes p50 p90 max < <(python3 "$tmp/clients.py" "$port" "$c" "$seconds")
  touch "$tmp/done"
  wait "$sampler"
  printf '| %-9s | %3s | %5s | %3s | %11s | %6s | %6s | %6s | %6s |\n' "$c" "$cut" "$whole" "$refused" \
    "$(cat "$tmp/peak")" "$probes" "$p50" "$p90" "$max"
  stop_service
done
echo "load: $(uptime)"
