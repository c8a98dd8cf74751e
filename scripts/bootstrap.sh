#!/usr/bin/env bash
# Installs what building and testing loomwire needs and a fresh Debian 12 machine may lack.
# Safe to run again: it installs only missing packages. Pass extra package names to add more.
set -euo pipefail

packages=(cmake make g++ libgtest-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev libsimdjson-dev
          pkgconf libpugixml-dev libexpat1-dev pybind11-dev python3-dev python3-pytest
          python3-pip python3-setuptools python3-wheel python3-venv python3-numpy python3-mypy "$@")
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
