#!/usr/bin/env bash
# Configures and builds one build folder from its preset in CMakePresets.json:
#   build.sh [normal|asan|tsan|fuzz]
# (build/, build-asan/, build-tsan/; fuzz builds the libFuzzer targets with
# clang in build-fuzz/, see scripts/fuzz.sh).
# BUILD_JOBS limits the parallel jobs (default: every core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-normal}"
case "$kind" in
  normal|asan|tsan|fuzz) ;;
  *) echo "usage: build.sh [normal|asan|tsan|fuzz]" >&2; exit 2 ;;
esac
cd "$root"
cmake --preset "$kind" >/dev/null
cmake --build --preset "$kind" -j "${BUILD_JOBS:-$(nproc)}"
