#!/usr/bin/env bash
# The test command: installs the dependencies, builds the debug preset (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test. Each test binary runs in a network namespace of
# its own and starts the servers it needs (redis-server, supervisord, the service).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
jobs="$(nproc)"
# TREL_WERROR=ON turns warnings into errors (CI sets it).
cmake --preset debug ${TREL_WERROR:+-DTREL_WERROR="$TREL_WERROR"}
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs" "$@"
