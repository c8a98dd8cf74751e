#!/usr/bin/env bash
# Builds the loomwire tool (optimised) and runs it. With no arguments it plans a complete
# point-to-point exchange and prints both tiles' programs; otherwise the arguments go to the tool.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --preset release >/dev/null
# The Python module too, when this machine can build it, so PYTHONPATH=build/release/python works.
targets=(loomwire_cli)
grep -q '^LOOMWIRE_BUILD_PYTHON:BOOL=ON' build/release/CMakeCache.txt && targets+=(loomwire_python)
cmake --build --preset release --target "${targets[@]}" >/dev/null
if (($# == 0)); then
  set -- p2p 0 1286 --count 3 --send-address 0x52040 --receive-address 0x53080
fi
exec build/release/tools/loomwire "$@"
