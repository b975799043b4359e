#!/usr/bin/env bash
# Compares what the walker's .gitignore rules leave of a real tree with what git leaves: the Linux
# source of bench/files_bench.sh (extracted there first), hard-linked into a scratch copy with build
# products scattered through it (objects, modules, command files, generated headers), so that the
# tree's 300 .gitignore files have something to ignore.
#
#   bench/gitignore_check.sh        (BUILD=<build dir, default build/bench>, TREES as files_bench.sh)
#
# Prints the counts on both sides and every path they disagree on; exits 1 when there is one.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${BUILD:-$repo/build/bench}"
trees="${TREES:-/tmp/quenra-bench-trees}"
source_tree="$trees/linux-source-6.1"
[ -f "$source_tree/.complete" ] || { echo "run bench/files_bench.sh linux first (it extracts the tree)" >&2; exit 1; }
walk_bench="$("$here/build_program.sh" "$build" walk_bench)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

copy="$work/linux"
cp -al "$source_tree" "$copy"
rm -f "$copy/.complete"
python3 - "$copy" <<'PY'
import os, sys
root = sys.argv[1]
made = 0
for top, dirs, names in os.walk(root):
    dirs[:] = [d for d in dirs if d != ".git"]
    for n in names:
        if not n.endswith(".c"):
            continue
        stem = n[:-2]
        for product in (stem + ".o", "." + stem + ".o.cmd", stem + ".mod", stem + ".ko", stem + ".lst",
                        stem + ".c~", stem + ".o.tmp", stem + ".dwo"):
            open(os.path.join(top, product), "w").close()
            made += 1
    if any(n.endswith(".c") for n in names):
        for product in ("modules.order", "built-in.a", ".tmp_versions", "Module.symvers"):
            open(os.path.join(top, product), "w").close()
            made += 1
os.makedirs(os.path.join(root, "include", "generated"), exist_ok=True)
open(os.path.join(root, "include", "generated", "autoconf.h"), "w").close()
print(f"scattered {made} build products", file=sys.stderr)
PY

"$walk_bench" "$copy" print | LC_ALL=C sort > "$work/walker.txt"
git -C "$copy" ls-files --others --exclude-standard | LC_ALL=C sort > "$work/git.txt"
git -C "$copy" ls-files --others --ignored --exclude-standard | LC_ALL=C sort > "$work/git-ignored.txt"
echo "walker keeps $(wc -l < "$work/walker.txt") files; git keeps $(wc -l < "$work/git.txt") and ignores $(wc -l < "$work/git-ignored.txt")"
if diff "$work/git.txt" "$work/walker.txt" > "$work/diff.txt"; then
  echo "the walker and git agree on every file"
else
  echo "they disagree ('<' only git keeps it, '>' only the walker does):"
  cat "$work/diff.txt"
  exit 1
fi
