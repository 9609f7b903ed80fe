#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake preset "fuzz", clang with ASan and UBSan) and runs each for
# a while. Not part of the test suite.
#
#   scripts/fuzz.sh [TARGET...]      all targets (fuzz/*.cpp) when none are named
#
# Environment:
#   FUZZ_TIME=60    seconds per target
#   FUZZ_JOBS=1     targets run at the same time (each is one process)
#
# Everything goes under build/fuzz: seeds/<target> (made afresh by scripts/fuzz-seeds.py),
# corpus/<target> (grows from run to run), artifacts/<target>/ (crashing inputs), logs/<target>.log.
# Exits non-zero when any target finds something or fails to run.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_TIME=${FUZZ_TIME:-60}
FUZZ_JOBS=${FUZZ_JOBS:-1}
# A single input that runs this long is a finding (a hang), not a slow machine.
PER_INPUT_TIMEOUT=25
BUILD=build/fuzz

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if ! command -v clang++ >/dev/null; then
  echo "Installing clang"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang openssl
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
python3 scripts/fuzz-seeds.py "$BUILD/seeds"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

mkdir -p "$BUILD/logs"

run_one() {
  local t=$1 rc=0
  mkdir -p "$BUILD/corpus/$t" "$BUILD/artifacts/$t"
  nice -n 19 "$BUILD/fuzz-$t" -max_total_time="$FUZZ_TIME" -timeout="$PER_INPUT_TIMEOUT" \
    -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t/" \
    "$BUILD/corpus/$t" "$BUILD/seeds/$t" >"$BUILD/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$BUILD/logs/$t.rc"
}

for t in "${targets[@]}"; do
  rm -f "$BUILD/logs/$t.rc"
  if [ ! -x "$BUILD/fuzz-$t" ]; then
    echo "$t: no such fuzz target" >&2
    echo 127 >"$BUILD/logs/$t.rc"
    continue
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$FUZZ_JOBS" ]; do wait -n || true; done
  run_one "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  rc=$(cat "$BUILD/logs/$t.rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/logs/$t.log" 2>/dev/null | tail -1)
  if [ "$rc" -eq 0 ]; then
    echo "$t: ${execs:-?} executions in ${FUZZ_TIME}s, no finding"
  else
    echo "$t: FINDING or failure (exit $rc); see $BUILD/logs/$t.log and $BUILD/artifacts/$t/"
    failed=1
  fi
done
exit "$failed"
