#!/usr/bin/env bash
# Installs everything the build, tests and benchmarks need, from Debian's packages
# (OpenBLAS gives LibTorch a fast BLAS in place of the reference one; Python's torch
# serves the fixture scripts, the benchmark peers and the interchange tests).
# Idempotent: returns at once when every package is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libtorch-dev libopenblas0-pthread
  libopencv-dev
  libgdal-dev gdal-data
  libgeos-dev
  libproj-dev proj-data
  libshp-dev
  nlohmann-json3-dev
  libeigen3-dev
  libpcre2-dev
  libcli11-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  python3-torch python3-numpy
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
