#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test three times: a normal
# build, a build with AddressSanitizer and UndefinedBehaviorSanitizer, and a
# build with ThreadSanitizer; then builds the fuzz targets with clang and runs
# each for a bounded time (scripts/fuzz.sh). Each build takes every core in
# turn, and so does each test run (the suites wait on peers and timers far
# more than they compute). Timings of one run on 16 cores are noted in
# README.md.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

jobs="$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

status=0
for kind in normal asan tsan; do
  case "$kind" in
    normal) dir="$root/build" ;;
    *) dir="$root/build-$kind" ;;
  esac
  start=$SECONDS
  echo "=== build: $kind"
  bash "$root/scripts/build.sh" "$kind"
  echo "=== tests: $kind"
  if ! (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600); then
    status=1
  fi
  echo "=== $kind: $((SECONDS - start)) s"
done

start=$SECONDS
echo "=== fuzz"
if ! bash "$root/scripts/fuzz.sh"; then
  status=1
fi
echo "=== fuzz: $((SECONDS - start)) s"
exit $status
