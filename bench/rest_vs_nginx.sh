#!/usr/bin/env bash
# Throughput, latency and CPU per request of the service against nginx serving files with exactly
# the same bytes, both on this machine, both measured with wrk over loopback inside a network
# namespace of their own. Each case prints one table row a connection count: the two rates, their
# ratio, the two 99th percentile latencies, both sides' time-outs and both sides' CPU time per
# request in us (user + system of the service's process, or of nginx's master and workers, over the
# run, divided by the requests wrk counted).
#
# Cases (--cases picks some, in this order):
#   run_modes      GET /run_modes
#   list0          GET /trelnets with no stored network
#   not_found      the 404 page (GET /no/such/page)
#   swagger        GET /swagger.json
#   list10, describe10, notifications, roles, probe_notifications, probe_list10
#                  at 10 stored networks: the list, one description (GET /trelnets/n1), n1's 1000
#                  notifications (recorded as the service records them: fleet image path changes),
#                  n1's roles, and the 404 page probed at 1 connection (p50 and p99) while wrk
#                  saturates the notifications or the list with 32 connections
#   list100, describe100       at 100 stored networks
#   list1000, describe1000     at 1000 stored networks
#   spaced_list100, spaced_describe1000
#                  a front end's poll: GET /trelnets at 100 networks and a description at 1000,
#                  200 ms apart on one connection (bin/poll_client), nginx beside; median, p90 and
#                  mean latency in us and the ratio of the medians
#   patched_list10, patched_list100, patched_list1000, patched_roles10, patched_roles100,
#   patched_roles1000
#                  the list (or n1's roles) on one connection with a PATCH of n1's run mode every
#                  20 GETs, beside the same GETs back to back without it (steady) and nginx: the
#                  GETs' median and mean in us, the mean of the first three GETs after a PATCH, and
#                  the rate ratio patched/steady (mean over mean); nginx also with the connection idle
#                  every 20 GETs for as long as the service's PATCH took (what the pattern costs a
#                  server that a change does not touch)
#
#   bench/rest_vs_nginx.sh [--bin DIR] [--duration SECONDS] [--connections "1 32 256 1024"]
#                          [--wrk-threads N] [--service-threads N] [--service-loops N]
#                          [--cases "list0 roles ..."] [--bodies DIR]
#
# --bin names the folder of an already built trel-backend (default: build/release/bin of this
# checkout); nothing is built here, and nothing is written into the checkout: every file of the
# run lives in a scratch folder. --bodies DIR keeps a copy of the measured reply bodies there (to
# compare the bodies of two builds). The service runs with the running test on (TESTING unset), so the
# list and the descriptions read the host's process table as in production; a redis-server of the
# namespace serves it. Stored networks are template copies with their instance ids written
# directly (one sqlite3 process for all), made 4 s before they are measured (stored networks in
# use are older files). wrk, nginx, sqlite3 and redis are installed here (Debian packages) when
# missing, with service start-up denied and no network, so the package's own servers never start.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/bench_lib.sh"

all_cases="run_modes list0 not_found swagger list10 describe10 notifications roles probe_notifications probe_list10
  patched_list10 patched_roles10 list100 describe100 spaced_list100 patched_list100 patched_roles100 list1000
  describe1000 spaced_describe1000 patched_list1000 patched_roles1000"
duration=10
connections="1 32 256 1024"
wrk_threads=4
service_threads=""
service_loops=""
bin="$root/build/release/bin"
cases="$all_cases"
bodies=""
args=("$@")
bench_options "[--bin DIR] [--duration SECONDS] [--connections \"N ...\"] [--wrk-threads N] [--service-threads N] \
[--service-loops N] [--cases \"NAME ...\"] [--bodies DIR]" \
  bin duration connections wrk-threads service-threads service-loops cases bodies -- "$@"
bench_service_folder "$bin"

bench_enter_netns "wrk nginx-light sqlite3 redis-server curl" "${args[@]}" --bin "$bin"

bench_setup
cd "$tmp"

# run_wrk URL CONNECTIONS OUT: one wrk run into the file OUT.
run_wrk() {
  local threads=$(( $2 < wrk_threads ? $2 : wrk_threads ))
  wrk --latency -t"$threads" -c"$2" -d"${duration}s" "$1" > "$3" 2>&1 || true
}

# wrk_figures OUT: "requests/s p50 p99 timeouts requests" of a wrk output.
wrk_figures() {
  awk '/^Requests\/sec:/ { rps = $2 }
       $1 == "50%" { p50 = $2 } $1 == "99%" { p99 = $2 }
       / requests in / { done = $1 }
       /Socket errors:/ { gsub(",", ""); for (i = 1; i <= NF; i++) if ($i == "timeout") to = $(i + 1) }
       END { printf "%s %s %s %s %s\n", (rps == "" ? 0 : rps), (p50 == "" ? "-" : p50), (p99 == "" ? "-" : p99),
                    (to == "" ? 0 : to), (done == "" ? 0 : done) }' "$1"
}

# service_cpu_ticks: user + system clock ticks of the service process so far.
service_cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$service_pid/stat"; }
# nginx_cpu_ticks: user + system clock ticks of nginx's master and workers so far.
nginx_cpu_ticks() {
  local master
  master="$(cat "$tmp/nginx/nginx.pid")"
  # shellcheck disable=SC2046 # one path a process
  awk '{ t += $14 + $15 } END { print t }' "/proc/$master/stat" $(pgrep -P "$master" | sed 's|.*|/proc/&/stat|')
}
ticks_per_second="$(getconf CLK_TCK)"

# compare NAME SERVICE_PATH NGINX_FILE: one row a connection count.
compare() {
  local c before after n_before n_after s_rps s_p50 s_p99 s_to s_done n_rps n_p50 n_p99 n_to n_done
  for c in $connections; do
    before="$(service_cpu_ticks)"
    run_wrk "http://127.0.0.1:$service_port$2" "$c" "$tmp/wrk.service"
    after="$(service_cpu_ticks)"
    read -r s_rps s_p50 s_p99 s_to s_done <<< "$(wrk_figures "$tmp/wrk.service")"
    n_before="$(nginx_cpu_ticks)"
    run_wrk "http://127.0.0.1:$nginx_port/$3" "$c" "$tmp/wrk.nginx"
    n_after="$(nginx_cpu_ticks)"
    read -r n_rps n_p50 n_p99 n_to n_done <<< "$(wrk_figures "$tmp/wrk.nginx")"
    awk -v name="$1" -v c="$c" -v s="$s_rps" -v n="$n_rps" -v sp="$s_p99" -v np="$n_p99" -v st="$s_to" -v nt="$n_to" \
        -v ticks="$((after - before))" -v hz="$ticks_per_second" -v done="$s_done" \
        -v nticks="$((n_after - n_before))" -v ndone="$n_done" \
      'BEGIN { printf "%-22s %6s %10.0f %10.0f %7.3f %9s %9s %7s %7s %9.1f %9.1f\n", name, c, s, n, (n > 0 ? s / n : 0),
                      sp, np, st, nt, (done > 0 ? ticks / hz * 1e6 / done : 0), (ndone > 0 ? nticks / hz * 1e6 / ndone : 0) }'
  done
}

# fetch PATH FILE: the service's reply body to GET PATH, stored where nginx serves it.
fetch() {
  curl -s -o "$tmp/www/$2" "http://127.0.0.1:$service_port$1"
  chmod 644 "$tmp/www/$2"
}

# served NAME SERVICE_PATH FILE: the service's reply stored for nginx, then compared.
served() {
  fetch "$2" "$3"
  compare "$1" "$2" "$3"
}

# probe NAME SATURATED_PATH: the 404 page at 1 connection while 32 connections saturate a path.
probe() {
  local _rps p50 p99 to _done s_rps
  run_wrk "http://127.0.0.1:$service_port$2" 32 "$tmp/wrk.saturating" &
  local saturating=$!
  sleep 0.5
  run_wrk "http://127.0.0.1:$service_port/no/such/page" 1 "$tmp/wrk.probe"
  wait "$saturating"
  read -r _rps p50 p99 to _done <<< "$(wrk_figures "$tmp/wrk.probe")"
  read -r s_rps _ _ _ _ <<< "$(wrk_figures "$tmp/wrk.saturating")"
  printf '%-22s probe p50 %s, p99 %s, time-outs %s; beside %s at 32 connections: %.0f/s\n' "$1" "$p50" "$p99" "$to" \
    "$2" "$s_rps"
}

# poll PORT PATH ARG...: bin/poll_client's figures "gets p50 p90 mean patches patch_mean" (us).
poll() { "$bin/poll_client" "$1" "$2" --seconds "$duration" "${@:3}"; }

# spaced NAME SERVICE_PATH NGINX_FILE: 200 ms apart on one connection, the service then nginx.
spaced() {
  local s_n s_p50 s_p90 s_mean n_n n_p50 n_p90 n_mean
  fetch "$2" "$3"
  read -r s_n s_p50 s_p90 s_mean _ _ <<< "$(poll "$service_port" "$2" --spacing-ms 200)"
  read -r n_n n_p50 n_p90 n_mean _ _ <<< "$(poll "$nginx_port" "/$3" --spacing-ms 200)"
  printf '%-22s 200 ms apart: service p50 %s p90 %s mean %s us (%s GETs), nginx p50 %s p90 %s mean %s us; p50 ratio %.2f\n' \
    "$1" "$s_p50" "$s_p90" "$s_mean" "$s_n" "$n_p50" "$n_p90" "$n_mean" "$(awk -v s="$s_p50" -v n="$n_p50" 'BEGIN { print (n > 0 ? s / n : 0) }')"
}

# patched NAME SERVICE_PATH NGINX_FILE: back to back on one connection, steady and then with a
# PATCH of n1's run mode every 20 GETs; nginx steady beside. The folder has changed afterwards.
patched() {
  local s_n s_p50 s_mean p_n p_p50 p_mean n_p50 n_mean patches patch_mean
  fetch "$2" "$3"
  read -r s_n s_p50 _ s_mean _ _ <<< "$(poll "$service_port" "$2")"
  local figures first second third
  figures="$(poll "$service_port" "$2" --patch /trelnets/n1/run_mode '{"run_mode": "camr"}' '{"run_mode": "mt"}' \
    --patch-every 20 --by-position)"
  read -r p_n p_p50 _ p_mean patches patch_mean <<< "$(head -n 1 <<< "$figures")"
  read -r first second third _ <<< "$(tail -n 1 <<< "$figures")"
  read -r _ n_p50 _ n_mean _ _ <<< "$(poll "$nginx_port" "/$3")"
  # nginx with the connection idle where the PATCHes were, as long as the service's PATCH took.
  local n_paused n_first
  figures="$(poll "$nginx_port" "/$3" --patch-every 20 --pause-us "$patch_mean" --by-position)"
  read -r _ _ _ n_paused _ _ <<< "$(head -n 1 <<< "$figures")"
  read -r n_first _ <<< "$(tail -n 1 <<< "$figures")"
  printf '%-22s steady p50 %s mean %s us; PATCH every 20: p50 %s mean %s us (%s GETs, %s PATCHes of %s us; GETs 1-3 after a PATCH %s %s %s us); nginx p50 %s mean %s us, paused as long every 20: mean %s us, GET 1 after a pause %s us; patched/steady %.2f (nginx paused/steady %.2f)\n' \
    "$1" "$s_p50" "$s_mean" "$p_p50" "$p_mean" "$p_n" "$patches" "$patch_mean" "$first" "$second" "$third" "$n_p50" \
    "$n_mean" "$n_paused" "$n_first" "$(awk -v s="$s_mean" -v p="$p_mean" 'BEGIN { print (p > 0 ? s / p : 0) }')" \
    "$(awk -v s="$n_mean" -v p="$n_paused" 'BEGIN { print (p > 0 ? s / p : 0) }')"
  rested=0
}

made=0
rested=0
# networks COUNT: stored networks n1..nCOUNT (only the missing ones are made), then 4 s of rest
# after a change of the folder (and before the first case), as stored networks in use are older.
networks() {
  local count="$1" i sql="$tmp/fill.sql"
  # Networks are only ever added: a case at fewer networks must come before those at more.
  if [ "$count" -lt "$made" ]; then echo "a case at $count networks after one at $made: reorder --cases" >&2; exit 2; fi
  if [ "$count" -le "$made" ]; then
    [ "$rested" = 1 ] || sleep 4
    rested=1
    return 0
  fi
  : > "$sql"
  for ((i = made + 1; i <= count; i++)); do
    cp "$tmp/base/base_network.trel" "$tmp/networks/n$i.trel"
    printf "ATTACH '%s' AS n;\nINSERT INTO n.settings (setting_class, setting_id, key, value) VALUES ('system', 0, 'run_mode', 'mt'), ('system', 0, 'static_server_id', '%d');\nDETACH n;\n" \
      "$tmp/networks/n$i.trel" "$((0xFE000001 + i))" >> "$sql"
  done
  sqlite3 :memory: < "$sql"
  made="$count"
  sleep 4
  rested=1
}

notifications_made=0
# n1 holding 1000 notifications, recorded as the service records them.
notifications() {
  [ "$notifications_made" = 0 ] || return 0
  local i
  for i in $(seq 1000); do
    curl -s -o /dev/null -X PATCH -H 'Content-Type: application/json' \
      -d "{\"path\": \"/usr/lib/device-images/$i/\"}" "http://127.0.0.1:$service_port/trelnets/n1/fleet_image"
  done
  notifications_made=1
}

case_run_modes() { served "GET /run_modes" /run_modes run_modes.json; }
case_list0() { networks 0; served "GET /trelnets (0)" /trelnets trelnets0.json; }
case_not_found() { compare "404 page" /no/such/page no/such/page; }
case_swagger() { served "/swagger.json" /swagger.json swagger.json; }
case_list10() { networks 10; served "GET /trelnets (10)" /trelnets trelnets10.json; }
case_describe10() { networks 10; served "describe (10)" /trelnets/n1 n1_10.json; }
case_notifications() { networks 10; notifications; served "notifications (1000)" /trelnets/n1/notifications notifications.json; }
case_roles() { networks 10; served "roles" /trelnets/n1/roles roles.json; }
case_probe_notifications() { networks 10; notifications; probe "404 beside notif." /trelnets/n1/notifications; }
case_probe_list10() { networks 10; probe "404 beside list (10)" /trelnets; }
case_list100() { networks 100; served "GET /trelnets (100)" /trelnets trelnets100.json; }
case_describe100() { networks 100; served "describe (100)" /trelnets/n1 n1_100.json; }
case_list1000() { networks 1000; served "GET /trelnets (1000)" /trelnets trelnets1000.json; }
case_describe1000() { networks 1000; served "describe (1000)" /trelnets/n1 n1_1000.json; }
case_spaced_list100() { networks 100; spaced "spaced list (100)" /trelnets trelnets100.json; }
case_spaced_describe1000() { networks 1000; spaced "spaced describe (1000)" /trelnets/n1 n1_1000.json; }
case_patched_list10() { networks 10; patched "patched list (10)" /trelnets trelnets10.json; }
case_patched_list100() { networks 100; patched "patched list (100)" /trelnets trelnets100.json; }
case_patched_list1000() { networks 1000; patched "patched list (1000)" /trelnets trelnets1000.json; }
case_patched_roles10() { networks 10; patched "patched roles (10)" /trelnets/n1/roles roles10.json; }
case_patched_roles100() { networks 100; patched "patched roles (100)" /trelnets/n1/roles roles100.json; }
case_patched_roles1000() { networks 1000; patched "patched roles (1000)" /trelnets/n1/roles roles1000.json; }

for name in $cases; do
  if ! declare -F "case_$name" >/dev/null; then echo "no case $name (cases: $all_cases)" >&2; exit 2; fi
done

mkdir -p "$tmp/networks" "$tmp/base" "$tmp/www" "$tmp/nginx" "$tmp/redis"
sqlite3 "$tmp/base/base_network.trel" < "$root/sql/network_schema.sql"

bench_start_redis

service_port=18080
TREL_NETWORK_DIR="$tmp/networks" BASE_NETWORK_DIR="$tmp/base" REDIS_HOST=127.0.0.1 FRONT_END_PATH="$root/web" \
  "$bin/trel-backend" --bind "127.0.0.1:$service_port" --log-level warning \
  ${service_threads:+--threads "$service_threads"} ${service_loops:+--loops "$service_loops"} >"$tmp/service.log" 2>&1 &
service_pid=$!
pids+=("$service_pid")
wait_port "$service_port"

# nginx, serving the service's replies as files; its 404 page is the service's.
fetch /no/such/page not_found.html
nginx_port=18081
bench_start_nginx "$nginx_port" '    error_page 404 /not_found.html;
    location = /not_found.html { internal; default_type text/html; }'

printf '\n%s CPUs, %s host processes, load %s; %s wrk threads at most, %ss a run, service threads %s\n' "$(nproc)" \
  "$(ls -d /proc/[0-9]* 2>/dev/null | wc -l)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$wrk_threads" "$duration" "${service_threads:-default}"
printf '%-22s %6s %10s %10s %7s %9s %9s %7s %7s %9s %9s\n' case conns service/s nginx/s ratio "p99 svc" "p99 ngx" \
  "t/o svc" "t/o ngx" "us CPU/rq" "ngx CPU"
for name in $cases; do "case_$name"; done
if [ -n "$bodies" ]; then mkdir -p "$bodies" && cp "$tmp"/www/*.json "$bodies"/; fi
printf 'load at the end %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
