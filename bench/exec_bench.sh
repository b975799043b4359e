#!/usr/bin/env bash
# Builds and runs exec_bench against the exec library of a build directory, with a scratch HOME.
#
#   bench/exec_bench.sh [repeat] [megabytes]    (BUILD=build dir with libquenra_exec.a; default build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${BUILD:-$repo/build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

c++ -std=c++20 -O2 -I"$repo/src" "$here/exec_bench.cpp" \
  "$build/src/exec/libquenra_exec.a" "$build/src/platform/libquenra_platform.a" \
  "$build/src/core/libquenra_core.a" -lpthread -o "$work/exec_bench"
mkdir -p "$work/home"
HOME="$work/home" "$work/exec_bench" "$@"
