#!/usr/bin/env bash
# Times list_dir, glob_files and grep_files against find, fd and ripgrep with hyperfine, warm cache,
# on generated trees of 10000, 100000 and 300000 files (node_modules/ and build/ ignored through a
# .gitignore), or on the trees given as arguments. Prints one table per tree and the peak memory of
# grep_files on each.
#
#   bench/search_bench.sh [TREE...]
#   BUILD=<build dir, configured and built as needed; default build/bench>  SIZES="10000 100000 300000"
#   RUNS=<hyperfine runs, default 10>  TREES=<where generated trees are kept, default /tmp/quenra-search-trees>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${BUILD:-$repo/build/bench}"
runs="${RUNS:-10}"
trees="${TREES:-/tmp/quenra-search-trees}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for tool in rg hyperfine; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
fd_bin="$(command -v fd || command -v fdfind || true)"
[ -n "$fd_bin" ] || { echo "missing fd: run scripts/install-deps.sh" >&2; exit 1; }

cli="$("$here/build_program.sh" "$build" search_cli)"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for n in ${SIZES:-10000 100000 300000}; do
    t="$trees/t$n"
    if [ ! -f "$t/.complete" ]; then
      rm -rf "$t"
      echo "generating $t ..." >&2
      python3 "$here/search_tree.py" "$t" "$n"
      touch "$t/.complete"
    fi
    targets+=("$t")
  done
fi

json() { printf "'%s'" "$1"; }

echo "cores: $(nproc)"
for t in "${targets[@]}"; do
  files=$(rg --files "$t" | wc -l)
  echo
  echo "## $t ($files files not ignored)"
  result="$work/result.json"
  # -i: rg exits 1 when nothing matches, as on real trees without the generated needle
  hyperfine -N -i -w 2 -r "$runs" --export-json "$result" --style none \
    -n "grep_files literal" "$cli grep_files $(json "{\"pattern\":\"rareNeedle42\",\"path\":\"$t\",\"limit\":2000}")" \
    -n "rg -l literal" "rg -l rareNeedle42 $t" \
    -n "grep_files alternation" "$cli grep_files $(json "{\"pattern\":\"rareNeedle42|zzqq[0-9]+\",\"path\":\"$t\",\"limit\":2000}")" \
    -n "rg -l alternation" "rg -l rareNeedle42|zzqq[0-9]+ $t" \
    -n "grep_files (?i)" "$cli grep_files $(json "{\"pattern\":\"(?i)RARENEEDLE42\",\"path\":\"$t\",\"limit\":2000}")" \
    -n "rg -l (?i)" "rg -l (?i)RARENEEDLE42 $t" \
    -n "grep_files include *.go" "$cli grep_files $(json "{\"pattern\":\"rareNeedle42\",\"path\":\"$t\",\"include\":\"*.go\",\"limit\":2000}")" \
    -n "rg -l -g *.go" "rg -l -g *.go rareNeedle42 $t" \
    -n "grep_files common token, default limit" "$cli grep_files $(json "{\"pattern\":\"mutex\",\"path\":\"$t\"}")" \
    -n "rg -l -j1 common token" "rg -l -j1 mutex $t" \
    -n "glob_files **/*.go" "$cli glob_files $(json "{\"pattern\":\"**/*.go\",\"path\":\"$t\",\"limit\":10000}")" \
    -n "fd -g *.go" "$fd_bin -g *.go $t" \
    -n "rg --files -g *.go" "rg --files -g *.go $t" \
    -n "list_dir depth 20" "$cli list_dir $(json "{\"path\":\"$t\",\"depth\":20,\"max_entries\":100000}")" \
    -n "find -printf" "find $t -printf %y\ %s\ %T@\ %p\n" \
    >/dev/null
  python3 - "$result" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
print(f"| {'command':42} | median ms | user+sys ms |")
print(f"|{'-' * 44}|----------:|------------:|")
for r in results:
    print(f"| {r['command']:42} | {r['median'] * 1000:9.1f} | {(r['user'] + r['system']) * 1000:11.1f} |")
PY
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f "grep_files literal: peak RSS %M KiB" "$cli" grep_files \
      "{\"pattern\":\"rareNeedle42\",\"path\":\"$t\",\"limit\":2000}" >/dev/null
  fi
  "$cli" grep_files "{\"pattern\":\"rareNeedle42\",\"path\":\"$t\",\"limit\":2000}" | \
    python3 -c 'import json,sys; print("grep_files message:", json.load(sys.stdin)["message"])'
done
