#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang-19, ASan, UBSan) and runs each for SECONDS
# (default 60), one after another, on a scratch copy of its checked-in corpus, so the tree stays
# clean. Exits non-zero when any target finds a failing input; the input is kept under
# build/fuzz/findings/ (add it to fuzz/corpus/<target>/ once understood, so CTest replays it).
#
#   scripts/fuzz.sh                 every target for 60 s
#   scripts/fuzz.sh 600             every target for ten minutes (the longer local run)
#   scripts/fuzz.sh 120 host row    only the named targets
#
# LOOMWIRE_FUZZ_WORK=DIR keeps the working corpora in DIR (created from the checked-in ones on the
# first run, grown by later runs) instead of a scratch directory removed at exit.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi

scripts/bootstrap.sh clang-19 libclang-rt-19-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

if (($#)); then
  targets=("$@")
else
  targets=()
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    [ -x "build/fuzz/fuzz/${name}_fuzz" ] && targets+=("$name")
  done
fi

if [ -n "${LOOMWIRE_FUZZ_WORK:-}" ]; then
  work=$LOOMWIRE_FUZZ_WORK
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
findings=build/fuzz/findings
mkdir -p "$findings"

failed=()
for target in "${targets[@]}"; do
  binary=build/fuzz/fuzz/${target}_fuzz
  if [ ! -x "$binary" ]; then
    echo "fuzz: no target named $target" >&2
    exit 2
  fi
  corpus=$work/$target
  if [ ! -d "$corpus" ]; then
    mkdir -p "$corpus"
    [ -d "fuzz/corpus/$target" ] && cp -R "fuzz/corpus/$target/." "$corpus/"
  fi
  options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -use_value_profile=1
           -print_final_stats=1
           -artifact_prefix="$findings/$target-")
  [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
  echo "fuzz: $target for ${seconds}s on $corpus" >&2
  log=$work/$target.log
  if ! "$binary" "${options[@]}" "$corpus" >"$log" 2>&1; then
    failed+=("$target")
    tail -n 40 "$log" >&2
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  inputs=$(find "$corpus" -type f | wc -l)
  echo "fuzz: $target: ${executions:-?} executions, corpus $inputs inputs" >&2
done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}; failing inputs under $findings/" >&2
  exit 1
fi
echo "fuzz: no findings" >&2
