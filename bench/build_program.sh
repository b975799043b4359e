#!/usr/bin/env bash
# Builds one benchmark program with CMake and prints its path: bench/build_program.sh BUILD_DIR NAME
# The build tree is configured with the benchmarks switched on; nothing is printed but the path
# unless the build fails.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "$1")"
if ! log="$("$repo/scripts/build.sh" "$build" -DQUENRA_BUILD_BENCH=ON -- -j"${JOBS:-4}" "$2" 2>&1)"; then
  echo "$log" >&2
  exit 1
fi
echo "$build/bench/$2"
