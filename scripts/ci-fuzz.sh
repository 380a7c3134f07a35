#!/usr/bin/env bash
# CI stage: builds the libFuzzer targets (preset "fuzz", clang++) and runs each
# for a bounded time from its seed corpus. The corpus is copied to a temporary
# folder first, so that inputs the fuzzer finds never land in the source tree.
# Any crash, leak, sanitizer report, per-input time-out or memory excess fails
# the stage; the reproducer is kept under <build>/fuzz-artifacts/.
#
# Usage: scripts/ci-fuzz.sh [target]...   (default: all four)
# Environment:
#   NATSAPI_FUZZ_BUILD_DIR  build tree (default: the preset's own, build/fuzz)
#   NATSAPI_FUZZ_SCALE      percentage applied to every run time (default 100)
#   NATSAPI_CI_JOBS         build jobs and fuzzers run at once (default: nproc, at most 8)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${NATSAPI_FUZZ_BUILD_DIR:-build/fuzz}
scale=${NATSAPI_FUZZ_SCALE:-100}
jobs=${NATSAPI_CI_JOBS:-$(nproc)}
if [ "$jobs" -gt 8 ]; then jobs=8; fi

# target  seconds  seed corpus  build path
table="msgpack_records_fuzz 60 fuzz/msgpack/corpus fuzz/msgpack
json_config_fuzz 40 fuzz/json/corpus/config fuzz/json
json_writer_fuzz 40 fuzz/json/corpus/writer fuzz/json
nats_parser_fuzzer 40 fuzz/nats/corpus fuzz/nats"

selected=("$@")
if [ ${#selected[@]} -eq 0 ]; then
  mapfile -t selected < <(cut -d' ' -f1 <<<"$table")
fi
for t in "${selected[@]}"; do
  grep -q "^$t " <<<"$table" || { echo "unknown fuzz target: $t" >&2; exit 2; }
done

start=$SECONDS
cmake --preset fuzz -B "$dir" >/dev/null
cmake --build "$dir" -j "$jobs" --target "${selected[@]}"
echo "=== fuzz: build $((SECONDS - start)) s"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$PWD/$dir/fuzz-artifacts"
mkdir -p "$artifacts"

# Protocol seeds in case the parser has no corpus folder of its own. The first
# two bytes choose the piece size and the payload limit of the harness.
nats_seeds() {
  local out=$1
  printf '\x05\x40INFO {"server_id":"x","max_payload":1048576,"headers":true}\r\nPING\r\n' >"$out/info"
  printf '\x00\x40MSG a.b 1 agent-hello 5\r\nhello\r\nPONG\r\n+OK\r\n' >"$out/msg"
  printf '\x03\x40HMSG a 2 r 22 27\r\nNATS/1.0\r\nk: v\r\n\r\nhello\r\n' >"$out/hmsg"
  printf '\x3f\x01-ERR '"'"'Authorization Violation'"'"'\r\nMSG x 1 3\r\nabc\r\n' >"$out/err"
}

run_one() {
  local target=$1 seconds=$2 seeds=$3 path=$4
  local corpus="$work/$target" log="$work/$target.log"
  mkdir -p "$corpus"
  if [ -d "$seeds" ]; then
    cp -r "$seeds"/. "$corpus"/
  elif [ "$target" = nats_parser_fuzzer ]; then
    nats_seeds "$corpus"
  fi
  # Halt on the first UBSan report too: the fuzz build recovers from them by
  # default. UBSan resets the common options, so both variables carry them.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:detect_leaks=1 \
  ASAN_OPTIONS=detect_leaks=1 \
    "$dir/$path/$target" "$corpus" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$target-" >"$log" 2>&1 \
    && echo 0 >"$work/$target.rc" || echo $? >"$work/$target.rc"
}

names=()
for t in "${selected[@]}"; do
  read -r name seconds seeds path < <(grep "^$t " <<<"$table")
  seconds=$(( (seconds * scale + 99) / 100 ))
  echo "=== fuzz: $name for $seconds s"
  run_one "$name" "$seconds" "$seeds" "$path" &
  names+=("$name")
  # Run at most $jobs fuzzers at once; each uses one core.
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
done
wait

status=0
for name in "${names[@]}"; do
  if [ "$(cat "$work/$name.rc" 2>/dev/null)" = 0 ]; then
    echo "=== fuzz: $name ok: $(grep -E '^(stat::number_of_executed_units|#[0-9]+ *DONE)' "$work/$name.log" | tr '\n' ' ')"
  else
    status=1
    echo "=== fuzz: $name FAILED; last lines of its log:"
    tail -n 60 "$work/$name.log"
  fi
done
if [ $status -ne 0 ]; then
  echo "=== fuzz: reproducers in $artifacts:"
  ls -l "$artifacts"
fi
echo "=== fuzz: total $((SECONDS - start)) s, status $status"
exit $status
