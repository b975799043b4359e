#!/usr/bin/env bash
# Builds and runs exec_bench with a scratch HOME.
#
#   bench/exec_bench.sh [repeat] [megabytes]    (BUILD=build dir, configured and built as needed; default build/bench)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${BUILD:-$repo/build/bench}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

exec_bench="$("$here/build_program.sh" "$build" exec_bench)"
mkdir -p "$work/home"
HOME="$work/home" "$exec_bench" "$@"
