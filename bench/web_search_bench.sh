#!/usr/bin/env bash
# web_search through the real binary against the local fake of the web-search service, beside curl
# making the same requests: bench/web_search_bench.sh BUILD_DIR
# BUILD_DIR is an optimised build tree with the tests (-DQUENRA_BUILD_TESTS=ON, which lets the binary
# take the fake's address); the script builds quenra, the fake and the in-process benchmark there.
# WEB_BENCH_CALLS sizes the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath -m "${1:?usage: bench/web_search_bench.sh BUILD_DIR}")
scripts/build.sh "$build_dir" -DQUENRA_BUILD_TESTS=ON -DQUENRA_BUILD_BENCH=ON -- quenra quenra_fake_service web_http_bench >&2
quenra="$build_dir/src/app/quenra"
fake="$build_dir/tests/fakes/quenra_fake_service"
command -v curl >/dev/null || { echo "web_search_bench: curl is not installed" >&2; exit 2; }

scripts/e2e-node.sh "$build_dir"
work="$build_dir/e2e-node/bench"
mkdir -p "$work"
cp bench/web_search_bench.mjs "$work/"

key=tvly-bench-key
coproc FAKE { "$fake" --service web-search --api-key "$key"; }
read -r ready <&"${FAKE[0]}"
base=$(sed -n 's/.*"base_url":"\([^"]*\)".*/\1/p' <<<"$ready")
control=$(sed -n 's/.*"control_url":"\([^"]*\)".*/\1/p' <<<"$ready")
trap 'kill "$FAKE_PID" 2>/dev/null || true' EXIT
node "$work/web_search_bench.mjs" "$quenra" "$base" "$key"
echo
echo "Inside the server, without the MCP round trip:"
"$build_dir/bench/web_http_bench" "$base" "$key" "${WEB_BENCH_CALLS:-1000}" "$control"
