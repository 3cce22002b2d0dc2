#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test three times: a normal
# build, a build with AddressSanitizer and UndefinedBehaviorSanitizer, and a
# build with ThreadSanitizer; then runs each fuzz target (built with clang)
# for a bounded time (scripts/fuzz.sh).
# The four builds run side by side: each ends in a few large files that
# compile alone, so together they keep the cores busy. The test runs then go
# one build at a time, each with every core (the suites wait on peers and
# timers far more than they compute), so no run slows another's timings.
# Timings of one run on 16 cores are noted in README.md.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

jobs="$(nproc)"
# Jobs per build while the four run together; bounded also by memory, as
# one large file takes over a gigabyte to compile.
build_jobs="${BUILD_JOBS:-$(( jobs / 3 > 1 ? jobs / 3 : 1 ))}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
start=$SECONDS
echo "=== builds: normal, asan, tsan, fuzz ($build_jobs jobs each)"
declare -A pids=()
for kind in normal asan tsan; do
  BUILD_JOBS="$build_jobs" bash "$root/scripts/build.sh" "$kind" >"$logs/$kind" 2>&1 &
  pids[$kind]=$!
done
FUZZ_STEP=build FUZZ_BUILD_JOBS="$build_jobs" bash "$root/scripts/fuzz.sh" >"$logs/fuzz" 2>&1 &
pids[fuzz]=$!

status=0
declare -A built=()
for kind in normal asan tsan fuzz; do
  if wait "${pids[$kind]}"; then
    built[$kind]=1
    echo "build $kind: ok"
  else
    status=1
    echo "build $kind: FAILED"
    tail -n 60 "$logs/$kind"
  fi
done
echo "=== builds: $((SECONDS - start)) s"

for kind in normal asan tsan; do
  case "$kind" in
    normal) dir="$root/build" ;;
    *) dir="$root/build-$kind" ;;
  esac
  [ -n "${built[$kind]:-}" ] || continue
  start=$SECONDS
  echo "=== tests: $kind"
  if ! (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600); then
    status=1
  fi
  echo "=== tests $kind: $((SECONDS - start)) s"
done

if [ -n "${built[fuzz]:-}" ]; then
  start=$SECONDS
  echo "=== fuzz"
  if ! FUZZ_STEP=run bash "$root/scripts/fuzz.sh"; then
    status=1
  fi
  echo "=== fuzz: $((SECONDS - start)) s"
fi
exit $status
