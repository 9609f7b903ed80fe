#!/usr/bin/env bash
# Installs what the build, the tests and the program need (Debian 12), builds, and then:
#   scripts/setup.sh run       starts the service with the example configuration (builds only
#                              the programs, tamiro-native, tamiro-sim and tamiro-addon)
#   scripts/setup.sh test      runs the whole test suite: plain, under ASan+UBSan, under TSan
#   scripts/setup.sh quick     runs it plain only
#   scripts/setup.sh sanitize  runs it under ASan+UBSan and under TSan only
#   scripts/setup.sh build     only builds (everything, the tests included)
#   scripts/setup.sh addon     only builds the world add-on, addon/dist/Tamiro-Bedrock.mcaddon
#   scripts/setup.sh deps      only installs the packages
# Every mode but deps builds the world add-on first (Node.js and npm, `npm ci` in addon/); the
# test modes run its tests with the rest of the suite (the CTest test "addon"), and the status
# page's test in Chromium (`npm ci` in tests/page; the CTest test "status_page.browser"). Each
# step says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3 ca-certificates
  libboost1.81-dev libboost-json1.81-dev libssl-dev libcurl4-openssl-dev libzip-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg pulseaudio sox espeak-ng zip tmux
  libx11-dev libxi-dev libevdev-dev xvfb xdotool
  chromium
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Node.js and npm, for the world add-on. Decided by the commands, never by package names: a
# Node.js package that bundles npm conflicts with Debian's npm package, and installing that by
# name would remove the Node.js already there.
install_node() {
  if command -v node >/dev/null && command -v npm >/dev/null; then return; fi
  echo "Installing: nodejs npm"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm
}

# The add-on's pinned packages (package-lock.json), its compiled scripts and the .mcaddon.
build_addon() {
  (cd addon && npm ci --no-audit --no-fund --loglevel=error && node tools/build.mjs)
}

# The status page's browser test drives Debian's Chromium with the pinned playwright-core
# (tests/page/package-lock.json); it never downloads a browser of its own.
page_test_packages() {
  (cd tests/page && npm ci --no-audit --no-fund --loglevel=error)
}

# build PRESET [TARGET...]: configures and builds the targets named, or everything.
build() {
  local preset=$1
  shift
  # A build folder that another generator made (Make, before Ninja) cannot be reused.
  local cache=build/$preset/CMakeCache.txt
  if [ -f "$cache" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
    rm -rf "build/$preset"
  fi
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)" ${1:+--target "$@"}
}

# timed WHAT COMMAND...: runs the command and says how long it took.
timed() {
  local what=$1 start=$SECONDS
  shift
  "$@"
  echo "== $what: $((SECONDS - start)) s"
}

# Builds and runs the suite under each preset in turn. A failing preset does not hide the
# others' results: all run, then a summary with each one's time, and the exit status says
# whether every one passed. Tests run two to a core: most of their time is spent waiting on
# sockets, timers and child processes (on two cores, 409 s of testing became 320 s).
suites() {
  local failed=() summary=() preset start
  for preset in "$@"; do
    echo "== $preset: build and test"
    start=$SECONDS
    if build "$preset" && ctest --preset "$preset" -j "$(($(nproc) * 2))"; then
      summary+=("$preset: passed in $((SECONDS - start)) s")
    else
      summary+=("$preset: FAILED after $((SECONDS - start)) s")
      failed+=("$preset")
    fi
  done
  printf '== %s\n' "${summary[@]}"
  [ ${#failed[@]} -eq 0 ]
}

mode=${1:-test}
case "$mode" in
  deps|addon|build|run|test|quick|sanitize) ;;
  *) echo "usage: $0 [run|test|quick|sanitize|build|addon|deps]" >&2; exit 2 ;;
esac
timed "install" install_packages
timed "install node" install_node
[ "$mode" = deps ] || timed "world add-on" build_addon
case "$mode" in build|test|quick|sanitize) timed "status page test packages" page_test_packages ;; esac
case "$mode" in
  deps|addon) ;;
  build) timed "build" build default ;;
  run)
    # The programs only: the tests and benchmarks are most of a full build.
    timed "build tamiro-native, tamiro-sim and tamiro-addon" build default tamiro-native tamiro-sim tamiro-addon
    mkdir -p build/run
    [ -f build/run/config.json ] || cp config.example.json build/run/config.json
    echo "tamiro-native: configuration build/run/config.json, log build/run/tamiro.log"
    echo "Into the game, once: build/default/tamiro-addon install"
    echo "In the game: /connect 127.0.0.1:8765/ws   Health: curl http://127.0.0.1:8765/health"
    exec build/default/tamiro-native -config build/run/config.json
    ;;
  test) suites default asan tsan ;;
  quick) suites default ;;
  sanitize) suites asan tsan ;;
esac
