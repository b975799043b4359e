#!/usr/bin/env bash
# Runs the MCP round-trip benchmark against the protocol library's test server, a server written
# with the TypeScript SDK and a bare Python loop: bench/run_mcp_bench.sh BUILD_DIR
# BUILD_DIR must be an optimised build (Release or RelWithDebInfo) that already holds
# mcp_test_server; this script builds nothing. MCP_BENCH_ROUNDS, _STARTS, _CALLS and _BURST size the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=$(cd "${1:?usage: bench/run_mcp_bench.sh BUILD_DIR}" && pwd)

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
build_type=${build_type:-RelWithDebInfo}  # what the project builds when no type is given
sanitize=$(sed -n 's/^QUENRA_SANITIZE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
case "$build_type" in
  Release | RelWithDebInfo) ;;
  *) echo "run_mcp_bench: $build_dir is a '$build_type' build; use Release or RelWithDebInfo" >&2; exit 2 ;;
esac
if [ -n "$sanitize" ]; then
  echo "run_mcp_bench: $build_dir is a sanitizer build ($sanitize)" >&2
  exit 2
fi
server="$build_dir/tests/mcp/mcp_test_server"
[ -x "$server" ] || { echo "run_mcp_bench: $server is missing; build the mcp_test_server target" >&2; exit 2; }

# The client and the TypeScript server import the SDK: run them beside the npm modules.
scripts/e2e-node.sh "$build_dir"
work="$build_dir/e2e-node/bench"
mkdir -p "$work"
cp bench/mcp_roundtrip.mjs bench/mcp_ts_server.mjs "$work/"

node --version >&2
python3 --version >&2
node "$work/mcp_roundtrip.mjs" \
  "ours=$server" \
  "ts=node,$work/mcp_ts_server.mjs" \
  "bare=python3,$root/bench/mcp_bare_server.py"
