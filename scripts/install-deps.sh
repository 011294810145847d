#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running logsysd need.
# Idempotent: when every package is already installed it returns without touching apt.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  qtbase5-dev libqt5network5 libqt5gui5 libqt5widgets5
  libevent-dev libsqlite3-dev libssl-dev libcurl4-openssl-dev zlib1g-dev rapidjson-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  sqlite3 openssl gzip unzip curl python3 procps iproute2 util-linux
  clang libclang-rt-14-dev
  dpkg-dev file
  scdoc lintian chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
