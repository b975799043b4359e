#!/usr/bin/env bash
# Installs what building needs, builds, and starts the quenra MCP server on standard input/output.
# Arguments are passed to quenra (for example --agent).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --build
scripts/build.sh build/release -DQUENRA_BUILD_TESTS=OFF -- quenra >&2
exec build/release/src/app/quenra "$@"
