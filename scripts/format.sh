#!/usr/bin/env bash
# Formats the C++ sources with the repository's .clang-format (clang-format-19), or with --check
# lists the files that differ from it and fails. Every tracked .cpp and .hpp is covered.
#
#   scripts/format.sh            rewrite the files in place
#   scripts/format.sh --check    change nothing; exit 1 if any file would change
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh clang-format-19
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')

if [ "${1:-}" = "--check" ]; then
  differ=()
  for file in "${files[@]}"; do
    clang-format-19 --dry-run -Werror "$file" >/dev/null 2>&1 || differ+=("$file")
  done
  if ((${#differ[@]})); then
    printf 'format: differs from .clang-format: %s\n' "${differ[@]}" >&2
    echo "format: run scripts/format.sh to rewrite them" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files as .clang-format has them" >&2
else
  clang-format-19 -i "${files[@]}"
fi
