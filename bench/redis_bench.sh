#!/usr/bin/env bash
# redis_execute GET and SET round trips through the quenra binary (driven by the official TypeScript
# SDK) beside a bare MCP ping to the same process and redis-benchmark -c 1 -n 10000 -t get,set on the
# same Redis server, in one run (bench/redis_roundtrip.mjs). Target: a redis_execute GET costs at
# most the MCP ping plus 1.5 times the Redis round trip redis-benchmark measures.
#
#   bench/redis_bench.sh
#   BUILD=<optimised build dir; quenra is built there as needed; default build/bench>
#   SERVICES=<test service state dir, default build/services>; when QUENRA_TEST_REDIS_URL is already
#   set, that server is used and nothing is started.
#   REDIS_BENCH_ROUNDS, REDIS_BENCH_CALLS and REDIS_BENCH_N size the run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="$(realpath -m "${BUILD:-$repo/build/bench}")"
services="${SERVICES:-$repo/build/services}"

for tool in node redis-benchmark; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
if [[ -z "${QUENRA_TEST_REDIS_URL:-}" ]]; then
  "$repo/scripts/services/start.sh" "$services" >&2 || true
  # shellcheck disable=SC1091
  source "$services/env"
fi
[[ -n "${QUENRA_TEST_REDIS_URL:-}" ]] || { echo "Redis test service missing (see the messages above)" >&2; exit 1; }

if ! log="$("$repo/scripts/build.sh" "$build" -- quenra 2>&1)"; then
  echo "$log" >&2
  exit 1
fi
sanitize=$(sed -n 's/^QUENRA_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ -z "$sanitize" ]] || { echo "redis_bench: $build is a sanitizer build ($sanitize)" >&2; exit 2; }

# The client imports the SDK: run it beside the npm modules.
"$repo/scripts/e2e-node.sh" "$build" >&2
work="$build/e2e-node/bench"
mkdir -p "$work"
cp "$here/redis_roundtrip.mjs" "$work/"
echo "== $(nproc) cores, $(node --version), $(redis-server --version | cut -d' ' -f1-3)" >&2
node "$work/redis_roundtrip.mjs" "$build/src/app/quenra"
