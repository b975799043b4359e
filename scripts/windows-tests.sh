#!/usr/bin/env bash
# Cross-builds src/core, src/platform and their tests for Windows (MinGW-w64, posix threads) and runs
# the tests under wine:
#   scripts/windows-tests.sh BUILD_DIR [ctest options...]
# The wine prefix lives in BUILD_DIR/wineprefix and is created on first use.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=$1
shift

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
if [ ! -x "$wine" ] || [ ! -x "$wineserver" ]; then
  echo "windows-tests: wine64 is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENRA_BUILD_TESTS=ON "${launcher[@]}" >/dev/null
ninja -C "$build_dir"

WINEPREFIX="$(cd "$build_dir" && pwd)/wineprefix"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# One wine server for the whole run, started here with its streams on /dev/null: otherwise every
# test would start and stop one, and a server (or one of wine's own service processes) started by a
# test keeps that test's output pipe open, so ctest would wait for it. -k at the end ends it and
# everything still running in the prefix.
mkdir -p "$WINEPREFIX"  # the server starts only in an existing prefix directory
"$wineserver" -p </dev/null >/dev/null 2>&1
trap '"$wineserver" -k </dev/null >/dev/null 2>&1 || true' EXIT
# Creates or updates the prefix and starts wine's services outside of any test.
"$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1

ctest --test-dir "$build_dir" --no-tests=error --output-on-failure "$@"
