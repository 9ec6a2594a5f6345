# Sourced by the scripts that run a supervisord of their own (scripts/run.sh, the life-cycle
# benchmark). start_supervisord DIR writes DIR/supervisord.conf (its socket, log, pid file and
# child logs under DIR, the program files DIR/conf.d/*.conf), starts supervisord in the foreground
# mode in the background, sets supervisord_pid to its pid and returns once supervisorctl reaches it
# (or after 10 s).
start_supervisord() {
  local dir="$1"
  mkdir -p "$dir/conf.d" "$dir/logs"
  cat > "$dir/supervisord.conf" <<CONF
[unix_http_server]
file=$dir/supervisor.sock

[supervisord]
logfile=$dir/supervisord.log
pidfile=$dir/supervisord.pid
childlogdir=$dir/logs
nodaemon=true

[rpcinterface:supervisor]
supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface

[supervisorctl]
serverurl=unix://$dir/supervisor.sock

[include]
files = $dir/conf.d/*.conf
CONF
  supervisord -n -c "$dir/supervisord.conf" >/dev/null 2>&1 &
  supervisord_pid=$!
  for _ in $(seq 100); do supervisorctl -c "$dir/supervisord.conf" pid >/dev/null 2>&1 && break; sleep 0.1; done
}
