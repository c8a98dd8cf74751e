#!/usr/bin/env bash
# Runs clang-tidy-19 with the repository's .clang-tidy over the library and tool sources (or only
# the files given, Python binding parts too), with the compile commands of the dev preset
# configured into build/tidy (so a dev build in progress is left alone, and new sources are always
# known; the binding's are there when the dev preset finds pybind11). Each file takes 15-20 s, a
# binding part more; TIDY_JOBS (default 2) files run at once. Exits non-zero on any finding.
#
#   scripts/tidy.sh                          src/*.cpp and tools/*.cpp
#   scripts/tidy.sh python/*.cpp             the Python binding
#   scripts/tidy.sh src/plan.cpp             only the files named
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh clang-tidy-19
cmake --preset dev -B build/tidy >/dev/null

if (($#)); then
  files=("$@")
else
  files=(src/*.cpp tools/*.cpp)
fi

# One file per clang-tidy run; the file's findings are printed together when it is done.
printf '%s\n' "${files[@]}" |
  xargs -P "${TIDY_JOBS:-2}" -I{} sh -c 'out=$(clang-tidy-19 -p build/tidy --quiet "$1" 2>&1); status=$?
    [ $status -eq 0 ] || printf "%s\n" "$out"; exit $((status != 0))' sh {} &&
  echo "tidy: ${#files[@]} files clean" >&2 || {
  echo "tidy: findings above" >&2
  exit 1
}
