#!/usr/bin/env bash
# Configures and builds one build folder: build.sh [normal|asan|tsan]
# BUILD_JOBS limits the parallel jobs (default: every core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-normal}"
case "$kind" in
  normal) dir="$root/build"; extra=() ;;
  asan)   dir="$root/build-asan"; extra=(-DKR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan)   dir="$root/build-tsan"; extra=(-DKR_TSAN=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "usage: build.sh [normal|asan|tsan]" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" -j "${BUILD_JOBS:-$(nproc)}"
