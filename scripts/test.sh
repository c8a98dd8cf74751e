#!/usr/bin/env bash
# Builds loomwire with the developer preset (Debug, warnings as errors) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --workflow --preset dev
