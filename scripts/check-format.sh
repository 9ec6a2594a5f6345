#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format (clang-format 14, Debian 12's), without changing
# them, and names each file that does not with the number of lines clang-format would change.
#
#   scripts/check-format.sh                 every tracked C++ file of src/ tests/ bench/ tools/
#   scripts/check-format.sh --base REV      only the files changed since REV (committed or not)
#   scripts/check-format.sh [--base REV] --fix   formats those files in place instead
#
# Exit status: 0 when every checked file is formatted (or was fixed), 1 when one is not, 2 for a
# usage error or a missing clang-format. The catalog tables stand between `// clang-format off`
# and `// clang-format on` and are never changed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

base=""
fix=0
while [ "$#" -gt 0 ]; do
  case "$1" in
    --base) [ "$#" -ge 2 ] || { echo "usage: $0 [--base REV] [--fix]" >&2; exit 2; }; base="$2"; shift 2 ;;
    --fix) fix=1; shift ;;
    *) echo "usage: $0 [--base REV] [--fix]" >&2; exit 2 ;;
  esac
done

formatter="${CLANG_FORMAT:-clang-format}"
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "check-format: $formatter is not installed (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

patterns=('src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'tools/*.cpp' 'tools/*.h')
if [ -n "$base" ]; then
  # Files changed since the base that still exist, and new files git does not ignore.
  mapfile -t files < <({ git diff --name-only --diff-filter=d "$base" -- "${patterns[@]}";
                         git ls-files --others --exclude-standard -- "${patterns[@]}"; } | sort -u)
else
  mapfile -t files < <(git ls-files -- "${patterns[@]}")
fi

if [ "${#files[@]}" -eq 0 ]; then
  echo "check-format: no C++ files to check"
  exit 0
fi

if [ "$fix" -eq 1 ]; then
  "$formatter" -i --style=file "${files[@]}"
  echo "check-format: formatted ${#files[@]} files"
  exit 0
fi

unformatted=0
for f in "${files[@]}"; do
  changed="$("$formatter" --style=file "$f" | diff "$f" - | grep -c '^<' || true)"
  if [ "$changed" -ne 0 ]; then
    echo "$f: $changed lines differ from .clang-format"
    unformatted=$((unformatted + 1))
  fi
done
if [ "$unformatted" -ne 0 ]; then
  echo "check-format: $unformatted of ${#files[@]} files are not formatted; run scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
