#!/usr/bin/env bash
# Forwarding throughput of one proxied data channel (and of 8 at once)
# against socat -b16384 on the same hop, plain and TLS, and (plain) against a
# bare two-thread copy loop.
#
# Usage: bench/relay_bench.sh [BUILD_DIR]   (default: build; needs libnetwork
# and libcommon built). BYTES (default 1 GiB) per channel, RUNS (default 5),
# CASES (default "plain tls eight").
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build}
BYTES=${BYTES:-1073741824}
RUNS=${RUNS:-5}

command -v socat >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq socat >/dev/null

WORK=$(mktemp -d /tmp/relaybench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

echo "building the benchmark..." >&2
g++ -O2 -std=c++17 -DBOOST_LOG_DYN_LINK -DBOOST_ALL_DYN_LINK -DBOOST_BIND_GLOBAL_PLACEHOLDERS \
  -I"$SRC/common" -I"$SRC/platform" -I"$SRC/Sorvane" -I"$SRC/Sorvane/network" \
  "$SRC/bench/relay_bench.cpp" -o "$WORK/relay_bench" \
  "$BUILD/Sorvane/network/libnetwork.a" "$BUILD/common/libcommon.a" \
  -lboost_log_setup -lboost_log -lboost_filesystem -lboost_locale -lboost_thread \
  -lboost_date_time -lboost_chrono -lboost_system -lssl -lcrypto -lminiupnpc -lpthread
bash "$SRC/tests/support/make-test-certs.sh" "$WORK/certs" >/dev/null

for c in ${CASES:-plain tls eight}; do
  case "$c" in
    plain) "$WORK/relay_bench" --bytes "$BYTES" --runs "$RUNS" --channels 1 ;;
    tls)   "$WORK/relay_bench" --bytes "$BYTES" --runs "$RUNS" --channels 1 --tls "$WORK/certs" ;;
    eight) "$WORK/relay_bench" --bytes $((BYTES / 8)) --runs "$RUNS" --channels 8 ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
done
