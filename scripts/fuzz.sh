#!/usr/bin/env bash
# Long fuzzing with libFuzzer (clang, AddressSanitizer and UndefinedBehaviorSanitizer) of one of
# the two fuzz entries, or of both one after the other:
#
#   scripts/fuzz.sh [bxp|literal|all] [seconds]     default: all, 60 seconds a target
#
#   bxp      the BXP codec (packets, network commands, internal data items, the image census):
#            target bxp_fuzz, seed corpus tests/fuzz/corpus
#   literal  the literal reader of text forms (common/text_form.h):
#            target literal_fuzz, seed corpus tests/fuzz/literal_corpus
#
# Builds the fuzz preset's target and runs it over a working corpus in build/fuzz/corpus/<target>,
# seeded from the target's corpus in tests/fuzz. Inputs that break a property or crash land in
# build/fuzz/findings/<target>/; the exit status is libFuzzer's (non-zero when it found one). The
# default test suite runs a short replay of each entry over its seed corpus (bxp_fuzz_replay_test,
# literal_fuzz_replay_test); a finding worth keeping goes into the seed corpus.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

target="${1:-all}"
seconds="${2:-60}"
case "$target" in
  bxp | literal) targets=("$target") ;;
  all) targets=(bxp literal) ;;
  *[!0-9]* | '')
    echo "usage: $0 [bxp|literal|all] [seconds]" >&2
    exit 2
    ;;
  *)  # a lone number: the seconds for both targets, as the older form `scripts/fuzz.sh 60` gave
    seconds="$target"
    targets=(bxp literal)
    ;;
esac

seeds_of() {
  case "$1" in
    bxp) echo "$root/tests/fuzz/corpus" ;;
    literal) echo "$root/tests/fuzz/literal_corpus" ;;
  esac
}

cmake --preset fuzz >/dev/null
nice cmake --build --preset fuzz --target "${targets[@]/%/_fuzz}" -j "$(nproc)"

status=0
for t in "${targets[@]}"; do
  work="$root/build/fuzz/corpus/$t"
  findings="$root/build/fuzz/findings/$t"
  mkdir -p "$work" "$findings"
  cp -n "$(seeds_of "$t")"/* "$work"/
  echo "fuzzing $t for $seconds s (corpus $work, findings $findings)"
  # -close_fd_mask=1: the decoders' diagnostic lines on standard output are not wanted here.
  nice "$root/build/fuzz/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -close_fd_mask=1 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/" "$work" || status=$?
done
exit "$status"
