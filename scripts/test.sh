#!/usr/bin/env bash
# Installs everything, starts the test services, builds, and runs every test: first the whole suite
# on an optimised build, then the tests of concurrent code under AddressSanitizer+UBSan and under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
# Each step is announced with the seconds spent so far, so a slow step shows in the log.
step() { echo "== $* (at ${SECONDS} s)" >&2; }

scripts/install-deps.sh

services_dir="$root/build/services"
if [ -x scripts/services/start.sh ]; then
  scripts/services/start.sh "$services_dir"
  trap 'scripts/services/stop.sh "$services_dir" || true' EXIT
  # shellcheck disable=SC1091
  source "$services_dir/env"
fi

step "the Windows sources compile (MinGW syntax check)"
scripts/check-windows.sh >/dev/null

step "build (RelWithDebInfo)"
scripts/build.sh build/release -DQUENRA_BUILD_TESTS=ON
[ -x scripts/e2e-node.sh ] && scripts/e2e-node.sh build/release

step "tests"
ctest --test-dir build/release --no-tests=error --output-on-failure -j "$jobs" --timeout 600

# The Windows side: core and platform cross-built with MinGW, their tests run under wine.
if command -v wine64 >/dev/null 2>&1 || [ -x /usr/lib/wine/wine64 ]; then
  step "Windows tests (MinGW cross build under wine)"
  scripts/windows-tests.sh build/windows -j "$jobs" --timeout 600
else
  step "Windows tests skipped: wine64 is not installed"
fi

# The suites that exercise threads, cancellation and process handling, again under sanitizers.
sanitized_targets=(core_test platform_test mcp_test mcp_test_server exec_test db_test redis_test ssh_test app_test net_test quenra quenra_fake_service ai_test quenra_fake_model advisor_test files_test agent_test)
sanitized_labels='^(core|platform|mcp|exec|db|redis|ssh|app|net|ai|advisor|files|agent|e2e)$'

for sanitizer in address thread; do
  step "tests under the $sanitizer sanitizer"
  dir="build/$sanitizer"
  scripts/build.sh "$dir" -DQUENRA_BUILD_TESTS=ON -DQUENRA_SANITIZE="$sanitizer" -- "${sanitized_targets[@]}"
  [ -x scripts/e2e-node.sh ] && scripts/e2e-node.sh "$dir"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$dir" --no-tests=error --output-on-failure -j "$jobs" --timeout 900 -L "$sanitized_labels"
done
step "all tests passed"
