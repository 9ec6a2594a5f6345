#!/usr/bin/env bash
# How long a small request waits on an event loop that attackers keep busy: the probe of
# bench_lib.sh (GET /run_modes over one kept-alive connection) while the attack runs, on a service
# with one event loop (so probe and attack share it) and six workers, inside a network namespace of
# its own.
# The attacks:
#   idle        none (the probe alone)
#   long-keys   12 connections pipelining 16 requests each for a device port whose key is 8000
#               digits long (GET /trelnets/bi/devices/<digits>-1)
#   kept-reply  6 connections reading a network's role list of about 20 MB, kept for its file
#   big-list    6 connections reading the network list of 10 networks with 2 MB run modes
# Each line gives the number of probes, their median, 90th percentile and maximum latency in ms,
# and how many attack requests were answered meanwhile.
#
#   bench/loop_probe.sh [--seconds SECONDS] [--bin DIR]
#
# --bin names the folder of an already built trel-backend (default: build/release/bin of this
# checkout); nothing is built here and nothing is written into the checkout.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/bench_lib.sh"

seconds=6
bin="$root/build/release/bin"
args=("$@")
bench_options "[--seconds SECONDS] [--bin DIR]" seconds bin -- "$@"
bench_service_folder "$bin"

bench_enter_netns "sqlite3 redis-server" "${args[@]}" --bin "$bin"

bench_setup
cd "$tmp"
mkdir -p networks base redis
sqlite3 base/base_network.trel < "$root/sql/network_schema.sql"

bench_start_redis

# The network "bi" with about 20 MB of roles, and ten networks with 2 MB run modes.
cp base/base_network.trel networks/bi.trel
sqlite3 networks/bi.trel "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 60100)
  INSERT INTO roles (id, name, network_period, device_count, led_brightness)
  SELECT i, 'role ' || i || ' ' || hex(randomblob(100)), 8, 1, 'high' FROM n;"
for i in $(seq 1 10); do
  cp base/base_network.trel "networks/m$i.trel"
  sqlite3 "networks/m$i.trel" "INSERT INTO settings (setting_class, setting_id, key, value)
    VALUES ('system', 0, 'run_mode', hex(randomblob(1048576))), ('system', 0, 'static_server_id', '$((0xFE000001 + i))');"
done
sleep 4  # the files settle: kept lists and replies are made only of settled files

port=18080
TREL_NETWORK_DIR="$tmp/networks" BASE_NETWORK_DIR="$tmp/base" REDIS_HOST=127.0.0.1 FRONT_END_PATH="$root/web" \
  "$bin/trel-backend" --bind "127.0.0.1:$port" --loops 1 --threads 6 --log-level warning >"$tmp/service.log" 2>&1 &
pids+=($!)
wait_port "$port" /run_modes 20000 0.002
# Once each, so that the kept reply and the kept list exist.
curl -s -o /dev/null "http://127.0.0.1:$port/trelnets/bi/roles"
curl -s -o /dev/null "http://127.0.0.1:$port/trelnets"
curl -s -o /dev/null "http://127.0.0.1:$port/trelnets"

# The attackers: run until stopped (SIGTERM), then write how many replies they read to $2.
cat > "$tmp/attack.py" <<'PY'
import signal, socket, sys, threading, time

port, counted, attack = int(sys.argv[1]), sys.argv[2], sys.argv[3]
stop = threading.Event()
answered = [0]
lock = threading.Lock()

def read_replies(sock, count, buf=b""):
    """Reads `count` whole replies (Content-Length framed); returns what is left over."""
    for _ in range(count):
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(1 << 20)
            if not chunk:
                raise EOFError
            buf += chunk
        head, buf = buf.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(buf) < length:
            chunk = sock.recv(1 << 20)
            if not chunk:
                raise EOFError
            buf += chunk
        buf = buf[length:]
    return buf

def attacker(target, pipelined):
    request = ("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % target).encode() * pipelined
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port)) as sock:
                while not stop.is_set():
                    sock.sendall(request)
                    read_replies(sock, pipelined)
                    with lock:
                        answered[0] += pipelined
        except (OSError, EOFError):
            time.sleep(0.01)

attacks = {
    "long-keys": (12, "/trelnets/bi/devices/" + "7" * 8000 + "-1", 16),
    "kept-reply": (6, "/trelnets/bi/roles", 1),
    "big-list": (6, "/trelnets", 1),
}
connections, target, pipelined = attacks[attack]
for _ in range(connections):
    threading.Thread(target=attacker, args=(target, pipelined), daemon=True).start()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
stop.wait()
with open(counted, "w") as out:
    out.write(str(answered[0]))
PY

echo "load: $(uptime)"
echo "| attack     | probes | p50 (ms) | p90 (ms) | max (ms) | attack replies |"
echo "|------------|--------|----------|----------|----------|----------------|"
for attack in idle long-keys kept-reply big-list; do
  answered=0
  if [ "$attack" != idle ]; then
    python3 "$tmp/attack.py" "$port" "$tmp/answered" "$attack" &
    attack_pid=$!
    sleep 0.5
  fi
  read -r count p50 max p90 < <(bench_probe "$port" "$seconds" p90)
  if [ "$attack" != idle ]; then
    kill -TERM "$attack_pid"
    wait "$attack_pid" || true
    answered="$(cat "$tmp/answered")"
  fi
  printf '| %-10s | %6s | %8s | %8s | %8s | %14s |\n' "$attack" "$count" "$p50" "$p90" "$max" "$answered"
done
