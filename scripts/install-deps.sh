#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the service need, and vendors the
# Swagger UI static files into the build tree. Safe to run again: it only adds what is missing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  libcpp-httplib-dev libssl-dev zlib1g-dev libboost-dev
  libhiredis-dev libsqlitecpp-dev libsqlite3-dev sqlite3
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsystemd-dev  # the readiness notice to the service manager
  # The Debian package and its check (packaging/): its build, lintian, and what it depends on.
  dpkg-dev fakeroot lintian adduser acl sudo
  # The tests run their own redis and supervisord inside network namespaces of their own, so the
  # distribution's units of these two are left as installed.
  redis-server supervisor
  openssl
  iproute2 util-linux procps curl jq ca-certificates
  python3  # the layer check (scripts/check-layers.py)
  chromium  # the headless browser of the API page test (tests/app_api_page_test.cpp)
)
# npm comes with the machine's Node.js where there is one; Debian's npm conflicts with it.
command -v npm >/dev/null 2>&1 || packages+=(npm)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Swagger UI: fetched once at install time into the build tree, never at run time.
swagger_dir="$root/build/vendor/swagger-ui"
if [ ! -f "$swagger_dir/swagger-ui-bundle.js" ]; then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent swagger-ui-dist@5 >/dev/null && tar -xzf swagger-ui-dist-*.tgz)
  mkdir -p "$swagger_dir"
  cp -r "$tmp/package/." "$swagger_dir/"
fi
# The API page itself, pointed at the service's description ("/swagger.json").
cp "$root/config/swagger-ui.html" "$swagger_dir/swagger-ui.html"
