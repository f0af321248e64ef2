#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang with ASan and UBSan) in
# build-fuzz/ and runs each for SECONDS (default 30) on its committed seed
# corpus, inside the router sandbox: one target saves the identity file when
# an answer registers the device, and nothing may reach the host's /var.
#
#   scripts/fuzz.sh [SECONDS] [TARGET ...]      (targets: all by default)
#
# New inputs that reach new code go to build-fuzz/corpus/TARGET (kept between
# runs, never committed by the script); a crash or a broken invariant stops
# the target, leaves its input in build-fuzz/artifacts/ and fails the script.
# Needs root (the sandbox); installs what is missing; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "scripts/fuzz.sh: run as root (installs packages; the targets run in the router sandbox)" >&2
  exit 1
fi
seconds=${1:-30}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(settings_file watcher_settings agent_answers status_answers wifi_dump gps_page)
fi

scripts/install-deps.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_FUZZ=ON \
  -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_TOOLS=OFF -DKIV_WERROR=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

dictionary() {
  case "$1" in
    settings_file | watcher_settings) echo fuzz/dict/settings.dict ;;
    agent_answers | status_answers) echo fuzz/dict/json.dict ;;
    wifi_dump | gps_page) echo fuzz/dict/loc.dict ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
mkdir -p build-fuzz/artifacts build-fuzz/logs
failed=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  log="build-fuzz/logs/$t.log"
  echo "== fuzz_$t: ${seconds} s"
  # -timeout: an input that takes over 10 s is a hang, reported like a crash.
  if tests/support/sandbox/run-in-sandbox.sh "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
    -dict="$(dictionary "$t")" -artifact_prefix="build-fuzz/artifacts/$t-" -print_final_stats=1 \
    "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    # libFuzzer's last status line: executions, coverage, corpus.
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
    grep -E '^stat::number_of_executed_units' "$log" || true
  else
    echo "fuzz_$t FAILED; its log: $log, its input:" >&2
    grep -E 'invariant broken|ERROR:|SUMMARY:|Test unit written' "$log" >&2 || tail -n 20 "$log" >&2
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
