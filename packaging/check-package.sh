#!/usr/bin/env bash
# Checks the Debian package of the service:  packaging/check-package.sh PACKAGE.deb STAND_IN_LUMEND
#   1. lintian finds no error in it;
#   2. in a scratch root (this machine's own file system under a copy-on-write layer that ends with
#      the check, in mount, network and process namespaces of its own) it installs with dpkg, its unit
#      passes systemd-analyze verify, and the installed service, with no setting changed, runs as
#      its unit would (its user, its settings file) beside a redis-server and the system's
#      supervisord (with the stand-in network program on its PATH): a network is created, started,
#      its log emptied and stopped through REST;
#   3. the package installed again over itself, then removed, keeps the stored network; a purge
#      removes it and the network's supervisor program file.
# Nothing of it touches the machine's own files or network.
set -euo pipefail
if [ "$#" -ne 2 ]; then
  echo "usage: $0 PACKAGE.deb STAND_IN_LUMEND" >&2
  exit 2
fi
deb="$(realpath "$1")"
lumend="$(realpath "$2")"

echo "lintian $(basename "$deb")"
lintian --fail-on error --tag-display-limit 0 "$deb"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
unshare --mount --net --pid --fork bash -s "$scratch" "$deb" "$lumend" <<'OUTER'
set -euo pipefail
scratch=$1 deb=$2 lumend=$3
mount --make-rprivate /
mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
root=$scratch/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
mkdir -p "$root/tmp/check/bin"
cp "$deb" "$root/tmp/check/"
cp "$lumend" "$root/tmp/check/bin/lumend"
exec chroot "$root" /bin/bash -s <<'INNER'
set -euo pipefail
ip link set lo up
cd /tmp/check
fail() { echo "package check: $*" >&2; exit 1; }
eventually() {  # eventually DESCRIPTION COMMAND...: a liveness bound of 60 s, not a timing
  local what=$1; shift
  for _ in $(seq 600); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "$what"
}
api() { curl -sS -X "$1" -H 'Content-Type: application/json' ${3:+-d "$3"} "http://127.0.0.1:8000$2"; }
running_is() { api GET /trelnets/demo | jq -e ".trelnet.running == $1"; }

echo "dpkg -i $(basename ./*.deb)"
dpkg -i ./*.deb
systemd-analyze verify /lib/systemd/system/trel-backend.service

redis-server --port 6379 --bind '127.0.0.1 ::1' --save '' --appendonly no --daemonize yes >/dev/null
mkdir -p /var/log/supervisor
PATH=/tmp/check/bin:$PATH supervisord -c /etc/supervisor/supervisord.conf
eventually "the supervisor did not start" test -S /var/run/supervisor.sock

start_service() {
  # As the unit runs it: the service's user, the settings file's variables, nothing else changed.
  setpriv --reuid=trel --regid=trel --init-groups env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c 'set -a; . /etc/default/trel-backend; set +a; exec /usr/sbin/trel-backend' &
  service=$!
  eventually "the installed service did not listen" curl -sf http://127.0.0.1:8000/trelnets
}
stop_service() {
  kill -TERM "$service"
  wait "$service" || fail "the service did not end cleanly at SIGTERM"
}

start_service
api POST /trelnets '{"name": "demo"}' | jq -e '.status == "success"' >/dev/null || fail "create refused"
api POST /trelnets/demo '{"action": "start"}' | jq -e '.status == "success"' >/dev/null || fail "start refused"
eventually "the started network never ran" running_is true
api POST /trelnets/demo '{"action": "truncate_log"}' | jq -e '.status == "success"' >/dev/null ||
  fail "the network's log could not be emptied"
api POST /trelnets/demo '{"action": "stop"}' | jq -e '.status == "success"' >/dev/null || fail "stop refused"
eventually "the stopped network still ran" running_is false
stop_service

network=/var/lib/trel/networks/demo.trel
program=/etc/supervisor/conf.d/lumend-demo.conf
echo "dpkg -i again (an upgrade in place), then dpkg -r"
dpkg -i ./*.deb
[ -f "$network" ] || fail "the upgrade lost the stored network"
dpkg -r trel-backend
[ -f "$network" ] || fail "the removal lost the stored network"
[ -f /etc/default/trel-backend ] || fail "the removal took the settings file"
echo "dpkg -P"
dpkg -P trel-backend
[ ! -e /var/lib/trel ] || fail "the purge left /var/lib/trel"
[ ! -e "$program" ] || fail "the purge left the network's supervisor program file"
[ ! -e /etc/default/trel-backend ] || fail "the purge left the settings file"
supervisorctl shutdown >/dev/null || true
redis-cli shutdown nosave >/dev/null 2>&1 || true
echo "package check passed"
INNER
OUTER
