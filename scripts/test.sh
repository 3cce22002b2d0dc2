#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: a normal build
# and a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

jobs="$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0"

status=0
for kind in normal asan; do
  echo "=== build: $kind"
  bash "$root/scripts/build.sh" "$kind"
  dir="$root/build"; [ "$kind" = asan ] && dir="$root/build-asan"
  echo "=== tests: $kind"
  if ! (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600); then
    status=1
  fi
done
exit $status
