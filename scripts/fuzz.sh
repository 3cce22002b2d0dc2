#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs
# every one of them at the same time for a bounded time, starting from its
# committed seeds in fuzz/corpus/<target>/ and its fuzz/<target>.dict, when
# there is one. Fails when a target finds a crash, a leak, undefined
# behaviour, a broken property or a hang; the input that did it is kept in
# build-fuzz/fuzz-runs/<target>/artifacts/.
#   fuzz.sh [seconds per target]   (default 20; FUZZ_SECONDS sets it too)
# FUZZ_BUILD_JOBS limits the build's parallel jobs (default: every core).
# FUZZ_STEP=build only builds, FUZZ_STEP=run only runs what was built.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-${FUZZ_SECONDS:-20}}"
dir="$root/build-fuzz"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/support/lsan.supp:print_suppressions=0}"

step="${FUZZ_STEP:-all}"

if [ "$step" != run ]; then
  BUILD_JOBS="${FUZZ_BUILD_JOBS:-$(nproc)}" bash "$root/scripts/build.sh" fuzz
fi
if [ "$step" = build ]; then exit 0; fi

# The longest input each target gets: a little over what its peer may send
# in one piece, so that cut-offs and lengths around the limits are reached.
declare -A max_len=(
  [ws_request]=8192 [json_object]=8192 [web_origin]=1024 [settings]=4096 [params]=4096 [partner_text]=4096
  [relay_reply]=4096 [direct_key]=512 [common_cmd]=64 [ftp_command]=4096
  [ftp_session]=4096 [pump_message]=2048 [upload_reply]=262144
)

declare -A pids=()
for source in "$root"/fuzz/*.cpp; do
  name="$(basename "$source" .cpp)"
  run="$dir/fuzz-runs/$name"
  mkdir -p "$run/corpus" "$run/artifacts"
  dict=()
  if [ -f "$root/fuzz/$name.dict" ]; then dict=(-dict="$root/fuzz/$name.dict"); fi
  # New inputs go to the run's own corpus; the committed seeds stay as they are.
  timeout -k 10 $((seconds + 120)) "$dir/fuzz/fuzz_$name" \
    -max_total_time="$seconds" -max_len="${max_len[$name]:-4096}" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$run/artifacts/" -print_final_stats=1 "${dict[@]}" \
    "$run/corpus" "$root/fuzz/corpus/$name" >"$run/log" 2>&1 &
  pids[$name]=$!
done

status=0
for name in $(printf '%s\n' "${!pids[@]}" | sort); do
  if wait "${pids[$name]}"; then
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz-runs/$name/log" | grep -o '[0-9]*$' || true)"
    echo "fuzz $name: ok (${runs:-?} runs)"
  else
    status=1
    echo "fuzz $name: FAILED, log: $dir/fuzz-runs/$name/log"
    grep -E 'ERROR|property failed|runtime error|Test unit written' "$dir/fuzz-runs/$name/log" | head -n 8 || true
  fi
done
exit $status
