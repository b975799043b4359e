#!/usr/bin/env bash
# The file tools as users get them: each job is a tool call to the real quenra binary, timed with a
# raw JSON-RPC client (bench/files_client.py: the server's own cost) and with the official
# TypeScript client (bench/files_ts_client.mjs: what an agent host pays, schema checks included),
# side by side with the command-line tool it is measured against, in one run, with peak memory.
#
#   bench/files_bench.sh [linux] [generated]      (default: both)
#   BUILD=<build dir, default build/bench>  RUNS=<calls per job, default 5>  JOBS=<build jobs, default 4>
#   TREES=<where the trees are kept, default /tmp/quenra-bench-trees>  GREP_SIZES="100000 300000"
#
# Trees:
#   linux      the Linux source of Debian's linux-source-6.1 (scripts/install-deps.sh --bench),
#              extracted once and `git init`ed; the Debian block at the end of its root .gitignore
#              ("/*" then "!/debian/", which would ignore the whole tree) is removed.
#   generated  bench/search_tree.py trees of 100000 files (and 300000 for grep's peak memory), with
#              a quarter as many again in ignored node_modules/ and build/.
# Prints one Markdown table per tree; "x" is quenra's raw-client median over the anchor's median.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="$(realpath -m "${BUILD:-$repo/build/bench}")"
runs="${RUNS:-5}"
trees="${TREES:-/tmp/quenra-bench-trees}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
[ $# -gt 0 ] || set -- linux generated

for tool in rg find nl python3 node git; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done

"$repo/scripts/build.sh" "$build" -- -j"${JOBS:-4}" quenra >&2
quenra="$build/src/app/quenra"
"$repo/scripts/e2e-node.sh" "$build" >&2
mkdir -p "$build/e2e-node/bench"
cp "$here/files_ts_client.mjs" "$build/e2e-node/bench/"
mkdir -p "$trees"

linux_tree() {
  local t="$trees/linux-source-6.1"
  if [ ! -f "$t/.complete" ]; then
    local tarball=/usr/src/linux-source-6.1.tar.xz
    [ -f "$tarball" ] || { echo "missing $tarball: run scripts/install-deps.sh --bench" >&2; exit 1; }
    rm -rf "$t"
    echo "extracting $tarball ..." >&2
    tar -xf "$tarball" -C "$trees"
    python3 - "$t/.gitignore" <<'PY'
import sys
path = sys.argv[1]
text = open(path).read()
cut = text.find("#\n# Debian packaging")
if cut >= 0:
    open(path, "w").write(text[:cut])
PY
    git -C "$t" init -q
    touch "$t/.complete"
  fi
  echo "$t"
}

generated_tree() {  # N
  local t="$trees/generated-$1"
  if [ ! -f "$t/.complete" ]; then
    rm -rf "$t"
    echo "generating $t ..." >&2
    python3 "$here/search_tree.py" "$t" "$1"
    touch "$t/.complete"
  fi
  echo "$t"
}

# Writes the jobs of one tree: TREE LITERAL ALTERNATION INCLUDE GLOB SMALL_FILES_DIR
write_jobs() {
  python3 - "$@" > "$work/jobs.json" <<'PY'
import json, os, sys
tree, literal, alternation, include, glob, small_dir = sys.argv[1:]
small = []
for top, dirs, names in os.walk(small_dir):
    dirs.sort()
    small += [os.path.join(top, n) for n in sorted(names)
              if not n.startswith(".") and os.path.getsize(os.path.join(top, n)) < 16384]
small = small[:50]
jobs = [
    {"name": "list_dir whole tree", "tool": "list_dir",
     "arguments": {"path": tree, "depth": 20, "max_entries": 100000},
     "anchor": ["find", tree, "-printf", "%y %s %T@ %p\n"]},
    {"name": "grep_files literal", "tool": "grep_files",
     "arguments": {"pattern": literal, "path": tree, "limit": 2000}, "anchor": ["rg", "-l", literal, tree]},
    {"name": "grep_files (?i)", "tool": "grep_files",
     "arguments": {"pattern": "(?i)" + literal.upper(), "path": tree, "limit": 2000},
     "anchor": ["rg", "-l", "(?i)" + literal.upper(), tree]},
    {"name": "grep_files 3-word alternation", "tool": "grep_files",
     "arguments": {"pattern": alternation, "path": tree, "limit": 2000}, "anchor": ["rg", "-l", alternation, tree]},
    {"name": f"grep_files include {include}", "tool": "grep_files",
     "arguments": {"pattern": literal, "path": tree, "include": include, "limit": 2000},
     "anchor": ["rg", "-l", "-g", include, literal, tree]},
    {"name": f"glob_files {glob}", "tool": "glob_files",
     "arguments": {"pattern": glob, "path": tree, "limit": 10000},
     "anchor": ["rg", "--files", "-g", glob.replace("**/", ""), tree]},
    {"name": f"read_files {len(small)} small files", "tool": "read_files",
     "arguments": {"files": [{"path": p} for p in small]}, "anchor": ["nl", "-ba", *small]},
    {"name": f"(cat of the same {len(small)} files)", "tool": "read_files",
     "arguments": {"files": [{"path": p} for p in small]}, "anchor": ["cat", *small]},
]
print(json.dumps(jobs))
PY
}

table() {  # RAW.jsonl TS.jsonl
  python3 - "$1" "$2" <<'PY'
import json, sys
raw = [json.loads(l) for l in open(sys.argv[1])]
ts = {j["name"]: j for j in map(json.loads, open(sys.argv[2]))}
print("| job | quenra raw ms | quenra TS-client ms | anchor ms | x | quenra CPU ms | anchor CPU ms "
      "| quenra peak MiB | anchor peak MiB | anchor |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
for r in raw:
    t = ts.get(r["name"], {})
    anchor = r["anchor"] if len(r["anchor"]) < 60 else r["anchor"][:57] + "..."
    anchor = anchor.replace("|", "\\|")  # not a column break
    print(f"| {r['name']} | {r['quenra_ms']:.1f} | {t.get('ts_ms', float('nan')):.1f} | {r['anchor_ms']:.1f} | "
          f"{r['quenra_ms'] / r['anchor_ms']:.2f} | {r['quenra_cpu_ms']:.0f} | {r['anchor_cpu_ms']:.0f} | "
          f"{r['quenra_peak_kib'] / 1024:.1f} | {r['anchor_peak_kib'] / 1024:.1f} | `{anchor}` |")
for r in raw:
    print(f"- {r['name']}: {r['message']} (reply {r['reply_bytes']} bytes)")
PY
}

run_tree() {  # LABEL TREE LITERAL ALTERNATION INCLUDE GLOB SMALL_FILES_DIR
  local label="$1"
  shift
  write_jobs "$@"
  python3 "$here/files_client.py" "$quenra" "$work/jobs.json" "$runs" > "$work/raw.jsonl"
  (cd "$build/e2e-node" && node bench/files_ts_client.mjs "$quenra" "$work/jobs.json" "$runs") > "$work/ts.jsonl"
  echo
  echo "## $label: $1 ($(rg --files "$1" | wc -l) files not ignored, $(nproc) cores)"
  echo
  table "$work/raw.jsonl" "$work/ts.jsonl"
}

# grep_files' peak memory must not grow with the tree.
grep_memory() {
  echo
  echo "## grep_files peak memory by tree size"
  echo
  echo "| files | quenra peak MiB | rg -l peak MiB |"
  echo "|---:|---:|---:|"
  for n in ${GREP_SIZES:-100000 300000}; do
    local t
    t="$(generated_tree "$n")"
    python3 - "$t" > "$work/jobs.json" <<'PY'
import json, sys
t = sys.argv[1]
print(json.dumps([{"name": "grep", "tool": "grep_files", "arguments": {"pattern": "rareNeedle42", "path": t, "limit": 2000},
                   "anchor": ["rg", "-l", "rareNeedle42", t]}]))
PY
    python3 "$here/files_client.py" "$quenra" "$work/jobs.json" 1 |
      python3 -c "import json,sys; r=json.load(sys.stdin); print(f\"| $n | {r['quenra_peak_kib']/1024:.1f} | {r['anchor_peak_kib']/1024:.1f} |\")"
  done
}

echo "quenra $("$quenra" --version 2>/dev/null || true), $(rg --version 2>/dev/null | head -1), $(nproc) cores, runs $runs"
for what in "$@"; do
  case "$what" in
    linux)
      t="$(linux_tree)"
      run_tree "Linux 6.1 source" "$t" kmemdup_nul "kmemdup_nul|strscpy_pad|memdup_user_nul" "*.c" "**/*.h" "$t/kernel"
      ;;
    generated)
      t="$(generated_tree 100000)"
      run_tree "generated tree" "$t" rareNeedle42 "rareNeedle42|zzqq[0-9]+|mutexGuard" "*.go" "**/*.go" "$t/src/d0"
      grep_memory
      ;;
    *) echo "unknown tree $what (linux or generated)" >&2; exit 2 ;;
  esac
done
