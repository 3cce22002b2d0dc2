#!/usr/bin/env bash
# Installs the Debian packages the agent and its tests need; does nothing
# when all of them are present already.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  clang libclang-rt-14-dev
  libboost1.74-dev libboost-system1.74-dev libboost-thread1.74-dev
  libboost-log1.74-dev libboost-filesystem1.74-dev libboost-locale1.74-dev
  libboost-date-time1.74-dev libboost-chrono1.74-dev
  libssl-dev libcurl4-openssl-dev libsqlite3-dev libjsoncpp-dev
  libminiupnpc-dev libgtest-dev googletest
  openssl sqlite3 curl lftp python3 python3-websockets
  iproute2 util-linux procps
  miniupnpd-nftables nftables miniupnpc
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

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
