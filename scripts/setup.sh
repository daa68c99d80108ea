#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Idempotent and silent when everything is already there; needs root or sudo
# only when something must be installed. Extra packages may be named in
# VEK_EXTRA_PACKAGES (space separated).
set -euo pipefail

packages=(
  cmake
  ninja-build
  lld
  g++
  clang
  clang-tools
  libclang-rt-14-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  nlohmann-json3-dev
  libcli11-dev
  libtomlplusplus-dev
  libedit-dev
  libboost-context-dev
  pkg-config
  g++-mingw-w64-x86-64
  gcc-mingw-w64-x86-64-win32
  mingw-w64-x86-64-dev
  libsndfile1-dev
  libcairo2-dev
  python3-numpy
  python3-matplotlib
  python3-pytest
  libmosquitto-dev
  mosquitto
  mosquitto-clients
  python3-paho-mqtt
)
# shellcheck disable=SC2206
packages+=(${VEK_EXTRA_PACKAGES:-})

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "setup.sh: missing packages: ${missing[*]}" >&2
  echo "setup.sh: run as root or install sudo to install them" >&2
  exit 1
fi

echo "setup.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
