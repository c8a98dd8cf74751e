#!/usr/bin/env bash
# Builds loomwire and runs its main job on an example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release --target encode_words >/dev/null
build/release/examples/encode_words "$@"
