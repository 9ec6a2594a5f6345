# Shared steps of the benchmark scripts (sourced, not run): installing their Debian packages,
# the scratch folder with the servers it started and their clean-up, waiting for a port, an nginx
# serving a folder of files, and a latency probe of the service.

# bench_install_packages PACKAGE...: installs the missing ones, downloaded first, then installed
# with service start-up denied and no network, so that a package's own server (nginx) never starts.
bench_install_packages() {
  local sudo_cmd=() need=() p made_policy=0
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
  done
  [ "${#need[@]}" -gt 0 ] || return 0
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
}

# bench_setup: brings up the namespace's loopback and makes $tmp; every pid added to the array
# `pids` is stopped, and $tmp removed, when the script ends.
bench_setup() {
  ip link set lo up
  tmp="$(mktemp -d)"
  pids=()
  trap bench_cleanup EXIT INT TERM
}
bench_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}

# wait_port PORT [PATH] [TRIES] [PAUSE]: waits until an HTTP server answers on the port.
wait_port() {
  local _
  for _ in $(seq "${3:-200}"); do
    curl -s -o /dev/null "http://127.0.0.1:$1${2:-/}" && return 0
    sleep "${4:-0.05}"
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# bench_start_redis: a redis-server of the namespace on its standard port, without persistence,
# kept in $tmp/redis; it joins `pids`, and the call returns once it answers.
bench_start_redis() {
  local _
  mkdir -p "$tmp/redis"
  redis-server --port 6379 --bind 127.0.0.1 --dir "$tmp/redis" --save "" --appendonly no >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do redis-cli -h 127.0.0.1 ping >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "redis-server does not answer" >&2
  return 1
}

# bench_make_networks COUNT: networks n1..nCOUNT in $tmp/networks, copies of the base network
# $tmp/base/base_network.trel with run mode "mt" and distinct ids of the automatic range; the
# folder's earlier networks are removed first.
bench_make_networks() {
  local count="$1" i sql="$tmp/fill.sql"
  rm -f "$tmp/networks/"*
  : > "$sql"
  for ((i = 1; i <= count; i++)); do
    cp "$tmp/base/base_network.trel" "$tmp/networks/n$i.trel"
    printf "ATTACH '%s' AS n;\nINSERT INTO n.settings (setting_class, setting_id, key, value) VALUES ('system', 0, 'run_mode', 'mt'), ('system', 0, 'static_server_id', '%d');\nDETACH n;\n" \
      "$tmp/networks/n$i.trel" "$((0xFE000001 + i))" >> "$sql"
  done
  [ "$count" -eq 0 ] || sqlite3 :memory: < "$sql"
}

# bench_start_nginx PORT [SERVER_LINES]: nginx serving $tmp/www (JSON by default) on the port,
# with SERVER_LINES added to its server block; it joins `pids`. Neither requests nor missing files
# are logged (a 404 case would otherwise write a line per request).
bench_start_nginx() {
  mkdir -p "$tmp/nginx" "$tmp/www"
  chmod 755 "$tmp" "$tmp/www"
  cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  log_not_found off;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$1;
    root $tmp/www;
    default_type application/json;
${2:-}
  }
}
CONF
  nginx -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  wait_port "$1"
}

# bench_service_folder DIR: DIR made absolute, into $bin; the script ends when it holds no
# built trel-backend.
bench_service_folder() {
  bin="$(cd "$1" 2>/dev/null && pwd)" || { echo "no folder $1" >&2; exit 2; }
  if [ ! -x "$bin/trel-backend" ]; then
    echo "no trel-backend in $bin: build it first (cmake --preset release && cmake --build --preset release)" >&2
    exit 2
  fi
}

# bench_enter_netns "PACKAGE..." ARG...: outside the benchmark's network namespace, installs the
# packages and runs this script again with ARG... inside a namespace of its own, so that every
# server of the benchmark listens only there; inside it, returns.
bench_enter_netns() {
  [ "${TREL_BENCH_IN_NETNS:-}" != 1 ] || return 0
  local packages="$1" sudo_cmd=()
  shift
  # shellcheck disable=SC2086  # a list of package names
  [ -z "$packages" ] || bench_install_packages $packages
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  exec "${sudo_cmd[@]}" unshare -n env TREL_BENCH_IN_NETNS=1 bash "$0" "$@"
}

# bench_probe PORT SECONDS [p90]: GET /run_modes on one kept connection to the port for that long;
# prints "count p50 max" in ms, and the p90 after them when asked.
bench_probe() {
  python3 - "$1" "$2" "${3:-}" <<'PY'
import socket, sys, time
port, seconds, p90 = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3] == "p90"
s = socket.create_connection(("127.0.0.1", port))
times, end = [], time.monotonic() + seconds
while time.monotonic() < end:
    t = time.monotonic()
    s.sendall(b"GET /run_modes HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    while len(body) < length:
        body += s.recv(65536)
    times.append((time.monotonic() - t) * 1000)
    time.sleep(0.01)
times.sort()
print(len(times), "%.2f" % times[len(times) // 2], "%.2f" % times[-1],
      "%.2f" % times[min(len(times) - 1, len(times) * 9 // 10)] if p90 else "")
PY
}

# bench_options USAGE OPTION... -- ARG...: reads ARG..., pairs "--NAME VALUE", into shell variables
# (their defaults are set before the call). Each OPTION is NAME, read into the variable NAME ("-"
# written "_"), or NAME=VARIABLE; with "+" after NAME the option may repeat and each value is
# appended to the array. Any other argument, or an option without its value, prints
# "usage: SCRIPT USAGE" and ends the script with status 2.
bench_options() {
  local usage="$1" option name var found
  local -a options=()
  shift
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  while [ "$#" -gt 0 ]; do
    found=""
    for option in "${options[@]}"; do
      name="${option%%=*}"
      if [ "$1" = "--${name%+}" ]; then found="$option"; break; fi
    done
    if [ -z "$found" ] || [ "$#" -lt 2 ]; then echo "usage: $0 $usage" >&2; exit 2; fi
    name="${found%%=*}"
    var="${name%+}"
    var="${var//-/_}"
    [ "$found" = "$name" ] || var="${found#*=}"
    if [ "${name: -1}" = "+" ]; then eval "$var+=(\"\$2\")"; else printf -v "$var" '%s' "$2"; fi
    shift 2
  done
}
