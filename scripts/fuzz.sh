#!/usr/bin/env bash
# Long fuzzing of the BXP codec with libFuzzer (clang, AddressSanitizer and UndefinedBehavior-
# Sanitizer): builds the fuzz preset's bxp_fuzz target and runs it for the given number of seconds
# (default 60) over a working corpus seeded from tests/fuzz/corpus. Inputs that break a property
# or crash land in build/fuzz/findings/. The default test suite runs a short replay of the same
# entry (bxp_fuzz_replay_test).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-60}"

cmake --preset fuzz >/dev/null
nice cmake --build --preset fuzz --target bxp_fuzz -j "$(nproc)"

work="$root/build/fuzz/corpus"
findings="$root/build/fuzz/findings"
mkdir -p "$work" "$findings"
cp -n "$root"/tests/fuzz/corpus/* "$work"/
# -close_fd_mask=1: the decoders' diagnostic lines on standard output are not wanted here.
nice "$root/build/fuzz/tests/fuzz/bxp_fuzz" -max_total_time="$seconds" -close_fd_mask=1 \
  -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/" "$work"
