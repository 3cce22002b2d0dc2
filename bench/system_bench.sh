#!/usr/bin/env bash
# The whole-system benchmarks: session set-up time, resident size and the
# main pair's throughput, on two real agents joined through the test relay
# with the fake sibling programs (see bench/README.md).
#
# Usage: bench/system_bench.sh [BUILD_DIR] [setup|memory|throughput|leak ...]
# (default: build, and the first three; leak takes about 5 minutes). The
# build folder must be a normal build (RelWithDebInfo or Release), never a
# sanitizer build. SESSIONS (default 20), RUNS (default 5), MIB (stream size,
# default 256) and BATCHES (default 2) are passed on.
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build}
shift || true
WHAT=("$@")
[ ${#WHAT[@]} -gt 0 ] || WHAT=(setup memory throughput)

command -v socat >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq socat >/dev/null

cmake --build "$BUILD" -j "${JOBS:-6}" --target system_bench KavlinRemote >&2
echo "machine: $(nproc) cores; build $(grep -m1 '^CMAKE_BUILD_TYPE' "$BUILD/CMakeCache.txt")"
for what in "${WHAT[@]}"; do
  case "$what" in
    setup) "$BUILD/bench/system_bench" setup --sessions "${SESSIONS:-20}" ;;
    memory) "$BUILD/bench/system_bench" memory ;;
    throughput) "$BUILD/bench/system_bench" throughput --runs "${RUNS:-5}" --mib "${MIB:-256}" ;;
    leak) "$BUILD/bench/system_bench" leak --runs "${BATCHES:-2}" --sessions "${SESSIONS:-20}" ;;
    *) echo "unknown benchmark: $what" >&2; exit 2 ;;
  esac
done
