#!/usr/bin/env bash
# Installs the npm dependencies of the end-to-end tests into a build tree and makes them resolvable
# from tests/e2e: scripts/e2e-node.sh BUILD_DIR
# `npm ci` runs only when the modules are missing or the lock file changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${1:?usage: scripts/e2e-node.sh BUILD_DIR}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
node_dir="$build_dir/e2e-node"
mkdir -p "$node_dir"

stamp="$node_dir/installed-package-lock.json"  # the lock file of the last successful install
if [ ! -d "$node_dir/node_modules" ] || ! cmp -s tests/e2e/package-lock.json "$stamp"; then
  echo "e2e-node: installing npm dependencies into $node_dir" >&2
  rm -f "$stamp"
  cp tests/e2e/package.json tests/e2e/package-lock.json "$node_dir/"
  (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp tests/e2e/package-lock.json "$stamp"
fi

# Node resolves packages from the folder of the importing file upwards, so the tests find the
# modules through this link (ignored by git).
link="$root/tests/e2e/node_modules"
if [ "$(readlink "$link" 2>/dev/null || true)" != "$node_dir/node_modules" ]; then
  rm -rf "$link"
  ln -s "$node_dir/node_modules" "$link"
fi
