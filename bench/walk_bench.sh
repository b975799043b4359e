#!/usr/bin/env bash
# Compares the directory walker with find, fd and ripgrep on generated trees (or on a tree given as
# the first argument), warm cache, with hyperfine.
#
#   bench/walk_bench.sh [TREE]    (BUILD=build dir, configured and built as needed; default build/bench)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${BUILD:-$repo/build/bench}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

walk_bench="$("$here/build_program.sh" "$build" walk_bench)"

fd_bin="$(command -v fd || command -v fdfind)"

# N files in directories of 100, a .gitignore'd node_modules/ and build/ holding a third as many more.
make_tree() {
  local root="$1" n="$2"
  mkdir -p "$root/.git"
  printf 'node_modules/\nbuild/\n*.log\n' > "$root/.gitignore"
  python3 - "$root" "$n" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "src", "m%d" % (i // 1000), "d%d" % (i // 100 % 10))
    os.makedirs(d, exist_ok=True)
    ext = (".ts", ".go", ".md", ".txt")[i % 4]
    open(os.path.join(d, "f%d%s" % (i, ext)), "w").close()
for i in range(n // 3):
    d = os.path.join(root, ("node_modules", "build")[i % 2], "p%d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, "x%d.js" % i), "w").close()
PY
}

run() {
  local root="$1"
  echo "== $root: $(find "$root" -type f | wc -l) files on disk, $(nproc) cores"
  "$walk_bench" "$root" all 3
  "$walk_bench" "$root" glob '**/*.ts' 3
  "$walk_bench" "$root" list 3
  hyperfine -N --warmup 2 --runs 10 --style basic \
    -n "walk all (grep_files walk)" "$walk_bench $root all" \
    -n "rg --files" "rg --files $root" \
    -n "rg --files -j1" "rg --files -j1 $root" \
    -n "walk glob **/*.ts" "$walk_bench $root glob **/*.ts" \
    -n "rg --files -g *.ts" "rg --files -g *.ts $root" \
    -n "fd -g *.ts" "$fd_bin -g *.ts $root" \
    -n "walk list (list_dir walk)" "$walk_bench $root list" \
    -n "find -printf" "find $root -printf '%y %s %T@ %p\n'" 2>&1 | grep -E "^(Benchmark|  Time)"
}

if [[ $# -ge 1 ]]; then
  run "$1"
else
  for n in 10000 100000 300000; do
    make_tree "$work/t$n" "$n"
    run "$work/t$n"
  done
fi
