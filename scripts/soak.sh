#!/usr/bin/env bash
# A long run of the real service binary against the stand-in game, world add-on and chat model,
# with random faults: 1000 questions by default, a few minutes. Reports the service's resident
# memory, descriptors and threads, and exits non-zero when memory grew by more than 10% between
# question 100 and the last one, when the last question left more descriptors open than question
# 100 did (the first model call opens what HTTP keeps for good; the run names what was kept), or
# when threads were left behind. Not part of the test suite.
#
#   scripts/soak.sh [--questions N] [--seed S]
#
# Environment:
#   SOAK_BUILD=build/default   the build directory (configured with the default preset when empty)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${SOAK_BUILD:-build/default}
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  if [ "$BUILD" = build/default ]; then
    cmake --preset default >/dev/null
  else
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
fi
cmake --build "$BUILD" --target tamiro-native tamiro-soak -j "$(nproc)"
exec "$BUILD/tamiro-soak" "$@"
