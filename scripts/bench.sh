#!/usr/bin/env bash
# Builds the benchmarks (CMake preset "bench", Release), installs the Node peer mcpews with npm
# beside them, measures the reference figures with `openssl speed`, runs every benchmark and
# prints one table (bench/report.py) of the figures, the ratios and the targets.
#
#   scripts/bench.sh [--quick] [--update-readme] [--no-build]
#
#   --quick          fewer rounds and repetitions: a first look, not figures to keep
#   --update-readme  also write the table, the date and the machine into README.md
#   --no-build       use the build directory as it is
#
# Environment:
#   BENCH_BUILD_DIR  build directory (default build/bench, the preset's); another one is
#                    configured with the preset's options
#   MCPEWS_VERSION   the npm version of mcpews to compare with (default 4.0.1)
#
# Raw output goes to $BENCH_BUILD_DIR/bench-results/. Exits 1 when a benchmark fails or a target
# is missed (the table is printed either way).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BENCH_BUILD_DIR:-build/bench}
MCPEWS_VERSION=${MCPEWS_VERSION:-4.0.1}
quick=0 update_readme=0 build=1
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --update-readme) update_readme=1 ;;
    --no-build) build=0 ;;
    *) echo "usage: $0 [--quick] [--update-readme] [--no-build]" >&2; exit 2 ;;
  esac
done

if [ "$quick" = 1 ]; then
  ROUNDS=2 COUNT=5000 WARMUP=500 REPS=3 SPEED_SECONDS=1 QUESTIONS=300 STEADY=100 FELT_RUNS=1 PTT_RUNS=1
  IDLE_SECONDS=3
else
  ROUNDS=5 COUNT=20000 WARMUP=2000 REPS=7 SPEED_SECONDS=3 QUESTIONS=1000 STEADY=100 FELT_RUNS=3 PTT_RUNS=5
  IDLE_SECONDS=20
fi

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

step() { printf '\n== %s\n' "$*" >&2; }

# ---- Build
if [ "$build" = 1 ]; then
  step "build ($BUILD)"
  if [ "$BUILD" = build/bench ]; then
    cmake --preset bench >/dev/null
  else
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTAMIRO_BENCH=ON -DTAMIRO_TESTS=OFF >/dev/null
  fi
  cmake --build "$BUILD" -j "$(nproc)" >&2
fi
for exe in tamiro-native bench-game_peer bench-link_roundtrip bench-footprint bench-dialogue \
           bench-felt_latency bench-push_to_talk bench-crypt_transform bench-link_pieces bench-text_rules; do
  [ -x "$BUILD/$exe" ] || { echo "missing $BUILD/$exe (build first)" >&2; exit 1; }
done

# ---- The Node peer: mcpews from npm, in the build directory, with the drivers' scripts beside it
step "mcpews $MCPEWS_VERSION"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Installing Node.js and npm"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm
fi
NODE_DIR=$BUILD/node
mkdir -p "$NODE_DIR"
# Nothing installed yet reads as no version.
installed=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$NODE_DIR/node_modules/mcpews/package.json" 2>/dev/null |
  head -1 || true)
if [ "$installed" != "$MCPEWS_VERSION" ]; then
  npm install --prefix "$NODE_DIR" --no-audit --no-fund --loglevel=error "mcpews@$MCPEWS_VERSION" >&2
fi
cp bench/*.mjs "$NODE_DIR/"
node --version >&2

# perf counts the service's system calls per question in the kernel.
if ! command -v perf >/dev/null; then
  step "perf"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends linux-perf
fi

OUT=$BUILD/bench-results
rm -rf "$OUT"
mkdir -p "$OUT"
: >"$OUT/results.txt"

# ---- The reference: openssl speed, 16 KiB blocks (the size the in-process figures use)
speed() {  # cipher -> bytes per second
  openssl speed -evp "$1" -seconds "$SPEED_SECONDS" -bytes 16384 2>/dev/null |
    awk 'END { v = $NF; sub(/k$/, "", v); printf "%.0f\n", v * 1000 }'
}

# ---- Google Benchmark: the hot pieces (medians over repetitions)
failed=0
gbench() {
  step "bench-$1"
  if ! "$BUILD/bench-$1" --benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true \
      --benchmark_out="$OUT/gbench-$1.json" --benchmark_out_format=json >&2; then
    echo "bench-$1 failed" >&2
    failed=1
  fi
}

# CFB-8 runs at the speed of one AES block per byte, so the machine's load of the moment moves
# it as much as anything: openssl speed runs right before and right after the stream transform,
# and the reference is the mean of the two.
step "openssl speed"
cfb8_before=$(speed aes-256-cfb8)
gbench crypt_transform
cfb8_after=$(speed aes-256-cfb8)
cfb=$(speed aes-256-cfb)
echo "aes-256-cfb8 $cfb8_before / $cfb8_after B/s, aes-256-cfb $cfb B/s" >&2
{
  echo "RESULT openssl_speed_cfb8_bps $(((cfb8_before + cfb8_after) / 2))"
  echo "RESULT openssl_speed_cfb_bps $cfb"
} >>"$OUT/results.txt"
gbench link_pieces
gbench text_rules

# ---- The drivers: round trips beside mcpews and bare Beast, the footprint, the dialogue
run_driver() {
  local name=$1
  shift
  step "bench-$name"
  if ! "$BUILD/bench-$name" "$@" | tee "$OUT/$name.txt" >&2; then
    echo "bench-$name failed" >&2
    failed=1
  fi
  grep '^RESULT ' "$OUT/$name.txt" >>"$OUT/results.txt" || true
}
run_driver link_roundtrip --rounds "$ROUNDS" --count "$COUNT" --warmup "$WARMUP" --node-dir "$NODE_DIR"
run_driver footprint --rounds "$ROUNDS" --node-dir "$NODE_DIR"
run_driver dialogue --questions "$QUESTIONS" --steady-from "$STEADY"
run_driver dialogue --questions "$QUESTIONS" --steady-from "$STEADY" --page on
run_driver dialogue --questions "$QUESTIONS" --steady-from "$STEADY" --page open

# The status page's cost in instructions: callgrind counts them alike whatever else the machine
# does, while CPU time per question moves by more than the 5 % to be seen from run to run. The
# dialogue runs with the service under callgrind at two lengths for each page setting; the
# difference, over the questions between them, is the cost of a question.
page_instructions() {
  if ! command -v valgrind >/dev/null; then
    echo "valgrind is missing: the status page's instruction counts are left out" >&2
    return
  fi
  local dir=$OUT/callgrind page n
  mkdir -p "$dir"
  cp "$BUILD/bench-dialogue" "$dir/"
  # bench-dialogue starts the tamiro-native beside it: here, the real one under callgrind.
  printf '#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file="%s/out.$CG_TAG" "%s" "$@"\n' \
    "$dir" "$(realpath "$BUILD/tamiro-native")" >"$dir/tamiro-native"
  chmod +x "$dir/tamiro-native"
  for page in off on open; do
    for n in 200 600; do
      if ! CG_TAG=$page-$n "$dir/bench-dialogue" --questions "$n" --steady-from 100 --page "$page" \
           >"$dir/$page-$n.txt" 2>&1; then
        echo "bench-dialogue under callgrind (page $page) failed: see $dir/$page-$n.txt" >&2
        failed=1
        return
      fi
    done
    # 200 questions and 100 more for the system calls, against 600 and 500 more: 800 between.
    echo "RESULT dialogue_page_${page}_instructions_per_question $((
      ($(sed -n 's/^totals: //p' "$dir/out.$page-600") - $(sed -n 's/^totals: //p' "$dir/out.$page-200")) / 800))" \
      >>"$OUT/results.txt"
  done
}
step "status page, instructions per question (callgrind)"
page_instructions
# Speech goes through a private PulseAudio server (pulseaudio, ffmpeg and ffplay installed).
run_driver felt_latency --runs "$FELT_RUNS"
# Push-to-talk: the key pressed on a private X server (xvfb and xdotool installed).
run_driver push_to_talk --runs "$PTT_RUNS" --idle "$IDLE_SECONDS"

# ---- The table
DATE=$(date -u '+%Y-%m-%d %H:%M UTC')
CPU=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
MACHINE="$CPU, $(nproc) cores, $(uname -sr), $(openssl version | cut -d' ' -f1-2), Node.js $(node --version), mcpews $MCPEWS_VERSION"
step "table"
echo "$DATE; $MACHINE"
readme_args=()
[ "$update_readme" = 1 ] && readme_args=(--readme README.md --date "$DATE" --machine "$MACHINE")
report=0
python3 bench/report.py "$OUT" "${readme_args[@]}" | tee "$OUT/table.md" || report=$?
[ "$failed" = 0 ] && [ "$report" = 0 ]
