#!/usr/bin/env bash
# CI stage: every test under AddressSanitizer with UndefinedBehaviorSanitizer,
# then the threaded parts (NATS client, database pool, logger, service, HTTP server,
# reliability) under ThreadSanitizer.
#
# The integration tests start the service binary as a child process and stop
# it with a signal, so its exit status never reaches CTest. ASan, LSan and TSan
# reports therefore go to files under the build tree (log_path), and the stage
# fails when any report file exists, whatever CTest says. UBSan writes its
# reports to standard error whatever log_path says; the builds do not recover
# from them (-fno-sanitize-recover=all), so the process dies and its test fails.
#
# Usage: scripts/ci-sanitizers.sh [asan|tsan]...   (default: asan tsan)
# Environment:
#   NATSAPI_ASAN_BUILD_DIR, NATSAPI_TSAN_BUILD_DIR  build trees (default:
#     the presets' own, build/asan and build/tsan)
#   NATSAPI_TSAN_TARGETS  test executables built and run under TSan
#   NATSAPI_CI_JOBS       parallel build and test jobs (default: nproc, at most 8)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${NATSAPI_CI_JOBS:-$(nproc)}
if [ "$jobs" -gt 8 ]; then jobs=8; fi

tsan_targets=${NATSAPI_TSAN_TARGETS:-"nats-api log_unit_tests db_unit_tests db_integration_tests
  nats_unit_test nats_integration_test api_unit_tests api_integration_tests api_dispatch_tests
  lifecycle_unit_tests lifecycle_integration_tests grouping_integration_tests
  reliability_integration_tests http_unit_tests"}

stages=("$@")
if [ ${#stages[@]} -eq 0 ]; then stages=(asan tsan); fi

# Prints every sanitizer report under $1 and fails when there is one.
check_reports() {
  local dir=$1 found=0 f
  for f in "$dir"/*; do
    [ -e "$f" ] || continue
    # An empty file is left by a process that opened the log and found nothing.
    [ -s "$f" ] || continue
    found=1
    echo "=== sanitizer report: $f"
    cat "$f"
  done
  return $found
}

run_stage() {
  local preset=$1 dir=$2 targets=$3
  local reports="$PWD/$dir/sanitizer-reports"
  local start=$SECONDS status=0

  echo "=== $preset: configure and build in $dir"
  cmake --preset "$preset" -B "$dir" >/dev/null
  if [ -n "$targets" ]; then
    # Only the targets this tree defines: a component folder may not exist yet.
    local known present="" t
    known=$(ninja -C "$dir" -t targets all | sed 's/: .*//')
    for t in $targets; do
      if grep -qx -- "$t" <<<"$known"; then present="$present $t"; else echo "=== $preset: no target $t, skipped"; fi
    done
    # shellcheck disable=SC2086  # word splitting of the target list is intended
    cmake --build "$dir" -j "$jobs" --target $present
  else
    cmake --build "$dir" -j "$jobs"
  fi
  local built=$SECONDS

  rm -rf "$reports"
  mkdir -p "$reports"
  # Sanitizer options reach the test binaries and, through the environment
  # the tests pass on, the service binaries they start. With ASan and UBSan in
  # one binary, UBSan parses its options last and resets the common ones
  # (log_path among them), so both variables carry the same common set.
  local common="log_path=$reports/report:abort_on_error=1:detect_leaks=1"
  export ASAN_OPTIONS="$common:detect_stack_use_after_return=1:strict_string_checks=1"
  export UBSAN_OPTIONS="$common:print_stacktrace=1:halt_on_error=1"
  # A fatal exit, or a stop cut short, ends the service at once with its
  # threads still running; that is no fault, and reporting it would turn exit
  # status 1 into 66. TSan would also sleep a second before every exit, which
  # a stop cut short by a second signal must not take. Libraries built without
  # TSan (OpenSSL, libmicrohttpd and the C NATS client of the tests) lock in ways
  # it cannot see: their own memory accesses are not judged.
  export TSAN_OPTIONS="log_path=$reports/report:halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0:atexit_sleep_ms=0:ignore_noninstrumented_modules=1:suppressions=$PWD/scripts/tsan-suppressions.txt"

  # The burst of the reliability tests shrinks to a tenth, and the flood of
  # long subjects to a third: same paths, and the service's memory figures
  # mean nothing under a sanitizer anyway.
  export NATSAPI_BURST_REPORTS=100000
  export NATSAPI_LONG_SUBJECT_REPORTS=50000
  export NATSAPI_GROUP_BURST_REPORTS=20000
  # Tests of executables not built for this stage show up as *_NOT_BUILT.
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 -E '_NOT_BUILT$' || status=1
  check_reports "$reports" || status=1
  unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS NATSAPI_BURST_REPORTS NATSAPI_LONG_SUBJECT_REPORTS NATSAPI_GROUP_BURST_REPORTS

  echo "=== $preset: build $((built - start)) s, tests $((SECONDS - built)) s, status $status"
  return $status
}

overall=0
for stage in "${stages[@]}"; do
  case "$stage" in
    asan) run_stage asan "${NATSAPI_ASAN_BUILD_DIR:-build/asan}" "" || overall=1 ;;
    tsan) run_stage tsan "${NATSAPI_TSAN_BUILD_DIR:-build/tsan}" "$tsan_targets" || overall=1 ;;
    *) echo "unknown stage: $stage (asan or tsan)" >&2; exit 2 ;;
  esac
done
exit $overall
