#!/usr/bin/env bash
# database_execute as users get it: a tool call to the real quenra binary that returns the 100000
# mixed-type rows of bench_export_100000 (bench/db_bench_tables.sh), timed with the raw JSON-RPC
# client of bench/files_client.py (the server's own cost: write the request, read the last byte of
# the reply line), side by side in one run with each engine's own client exporting the same rows
# as JSON or text: psql with json_agg, mariadb --batch, sqlite3 -json. Also the server's CPU time
# per call and its peak memory (VmHWM) against the size of the reply.
#
#   bench/db_tool_bench.sh
#   BUILD=<build dir, default build/bench>  RUNS=<calls per job, default 5>  ROWS=<default 100000>
#   BEFORE=<another quenra binary, measured in the same run for comparison>
#   SERVICES=<test service state dir, default build/services>; when QUENRA_TEST_PG_URL and
#   QUENRA_TEST_MYSQL_URL are already set, those servers are used and nothing is started.
#
# The default reply budget (8 MiB) would cut the rows to what fits; the server runs with
# QUENRA_MAX_REPLY_BYTES=$REPLY_BYTES (default 256 MiB) so that every row comes back.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="$(realpath -m "${BUILD:-$repo/build/bench}")"
runs="${RUNS:-5}"
rows="${ROWS:-100000}"
services="${SERVICES:-$repo/build/services}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for tool in psql mariadb sqlite3 python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
if [[ -z "${QUENRA_TEST_PG_URL:-}" || -z "${QUENRA_TEST_MYSQL_URL:-}" ]]; then
  "$repo/scripts/services/start.sh" "$services" >&2 || true
  # shellcheck disable=SC1091
  source "$services/env"
fi

"$repo/scripts/build.sh" "$build" -- -j"${JOBS:-4}" quenra >&2
quenra="$build/src/app/quenra"
mkdir -p "$build/bench-data"
sqlite_file="$build/bench-data/export.db"
export MYSQL_PWD="$QUENRA_TEST_MYSQL_PASSWORD"  # keeps the password off the mariadb command lines
my_client=(mariadb --no-defaults -h "$QUENRA_TEST_MYSQL_HOST" -P "$QUENRA_TEST_MYSQL_PORT"
  -u "$QUENRA_TEST_MYSQL_USER" "$QUENRA_TEST_MYSQL_DATABASE")
pg_client=(psql -X -q -v ON_ERROR_STOP=1 -d "$QUENRA_TEST_PG_URL")
# shellcheck source=bench/db_bench_tables.sh
source "$here/db_bench_tables.sh"
for engine in pg mariadb sqlite; do ensure_table "$engine" "$rows"; done

export QUENRA_DATABASES="${QUENRA_TEST_PG_URL}&name=pg;${QUENRA_TEST_MYSQL_URL}?name=mariadb;sqlite://${sqlite_file}?name=sqlite"
export QUENRA_MAX_REPLY_BYTES="${REPLY_BYTES:-268435456}"
table="bench_export_$rows"
python3 - "$table" "$rows" "$sqlite_file" "$QUENRA_TEST_PG_URL" "${my_client[@]}" > "$work/jobs.json" <<'PY'
import json, sys
table, rows, sqlite_file, pg_url, *my_client = sys.argv[1:]
sql = f"SELECT * FROM {table}"
call = lambda c: {"connection": c, "sql": sql, "max_rows": int(rows)}
print(json.dumps([
    {"name": f"PostgreSQL {rows} rows", "tool": "database_execute", "arguments": call("pg"),
     "anchor": ["psql", "-X", "-q", "-A", "-t", "-d", pg_url, "-c", f"SELECT json_agg(t) FROM {table} t"]},
    {"name": f"MariaDB {rows} rows", "tool": "database_execute", "arguments": call("mariadb"),
     "anchor": [*my_client, "--batch", "-e", sql]},
    {"name": f"SQLite {rows} rows", "tool": "database_execute", "arguments": call("sqlite"),
     "anchor": ["sqlite3", "-json", sqlite_file, sql]},
]))
PY

measure() {  # LABEL BINARY
  python3 "$here/files_client.py" "$2" "$work/jobs.json" "$runs" | sed "s/^{/{\"binary\": \"$1\", /"
}
{
  [[ -n "${BEFORE:-}" ]] && measure before "$BEFORE"
  measure quenra "$quenra"
} > "$work/results.jsonl"

echo "quenra $("$quenra" --version), $(psql --version), $(mariadb --version | cut -d, -f1), sqlite3 $(sqlite3 --version | cut -d' ' -f1), $(nproc) cores, runs $runs, QUENRA_MAX_REPLY_BYTES=$QUENRA_MAX_REPLY_BYTES"
echo
python3 - "$work/results.jsonl" <<'PY'
import json, sys
results = [json.loads(l) for l in open(sys.argv[1])]
print("| job | binary | quenra raw ms | anchor ms | x | quenra CPU ms | anchor CPU ms | quenra peak MiB "
      "| reply MiB | peak / reply | anchor output MiB | anchor |")
print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
for r in results:
    mib = lambda b: b / 1048576
    anchor = r["anchor"].split(" -d ")[0] if r["anchor"].startswith("psql") else r["anchor"]
    anchor = anchor if len(anchor) < 50 else anchor[:47] + "..."
    print(f"| {r['name']} | {r['binary']} | {r['quenra_ms']:.0f} | {r['anchor_ms']:.0f} | "
          f"{r['quenra_ms'] / r['anchor_ms']:.2f} | {r['quenra_cpu_ms']:.0f} | {r['anchor_cpu_ms']:.0f} | "
          f"{r['quenra_peak_kib'] / 1024:.0f} | {mib(r['reply_bytes']):.1f} | "
          f"{r['quenra_peak_kib'] * 1024 / r['reply_bytes']:.2f} | {mib(r['anchor_output_bytes']):.1f} | `{anchor}` |")
for r in results:
    print(f"- {r['binary']}, {r['name']}: {r['message']}")
PY
