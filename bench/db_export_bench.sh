#!/usr/bin/env bash
# Exports 100000 mixed-type rows (integer, bigint, decimal, text, boolean, timestamp, binary, JSON;
# a tenth of the text and JSON values NULL) from PostgreSQL, MariaDB and SQLite as JSON, once through
# the project's database pool and driver (db_export_bench) and once with the engine's own client in
# one run (psql with json_agg, mariadb --batch, sqlite3 -json), timed with hyperfine. Then the peak
# resident set size of each side, and of the driver with a row limit of 1000 on the 100000-row and
# on a 1000000-row table: the limit, not the table, must bound the driver's memory.
#
#   bench/db_export_bench.sh
#   BUILD=<build dir, configured and built as needed; default build/bench>
#   RUNS=<hyperfine runs, default 10>  ROWS=<rows of the export table, default 100000>
#   BIG_ROWS=<rows of the large table, default 1000000>  LIMIT=<row limit on the large table, 1000>
#   SERVICES=<test service state dir, default build/services>; when QUENRA_TEST_PG_URL and
#   QUENRA_TEST_MYSQL_URL are already set, those servers are used and nothing is started.
#
# The tables (bench_export_<rows>) are created on first use and kept; the SQLite file lives in
# $BUILD/bench-data.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${BUILD:-$repo/build/bench}"
runs="${RUNS:-10}"
rows="${ROWS:-100000}"
big_rows="${BIG_ROWS:-1000000}"
limit="${LIMIT:-1000}"
services="${SERVICES:-$repo/build/services}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for tool in hyperfine psql mariadb sqlite3 python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done

if [[ -z "${QUENRA_TEST_PG_URL:-}" || -z "${QUENRA_TEST_MYSQL_URL:-}" ]]; then
  "$repo/scripts/services/start.sh" "$services" >&2 || true
  # shellcheck disable=SC1091
  source "$services/env"
fi
if [[ -z "${QUENRA_TEST_PG_URL:-}" || -z "${QUENRA_TEST_MYSQL_URL:-}" ]]; then
  echo "PostgreSQL or MariaDB test service missing (see the messages above)" >&2
  exit 1
fi

bench="$("$here/build_program.sh" "$build" db_export_bench)"
data="$build/bench-data"
mkdir -p "$data"
sqlite_file="$data/export.db"

pg_dsn="${QUENRA_TEST_PG_URL}&name=pg"
my_dsn="${QUENRA_TEST_MYSQL_URL}?name=mariadb"
sqlite_dsn="sqlite://${sqlite_file}?name=sqlite"
export MYSQL_PWD="$QUENRA_TEST_MYSQL_PASSWORD"  # keeps the password off the mariadb command lines
my_client=(mariadb --no-defaults -h "$QUENRA_TEST_MYSQL_HOST" -P "$QUENRA_TEST_MYSQL_PORT"
  -u "$QUENRA_TEST_MYSQL_USER" "$QUENRA_TEST_MYSQL_DATABASE")
pg_client=(psql -X -q -v ON_ERROR_STOP=1 -d "$QUENRA_TEST_PG_URL")

# shellcheck source=bench/db_bench_tables.sh
source "$here/db_bench_tables.sh"

engines=(pg mariadb sqlite)
for engine in "${engines[@]}"; do
  ensure_table "$engine" "$rows"
  ensure_table "$engine" "$big_rows"
done

dsn_of() {
  case "$1" in pg) echo "$pg_dsn" ;; mariadb) echo "$my_dsn" ;; sqlite) echo "$sqlite_dsn" ;; esac
}

# The engine's own client exporting the whole table in one run, as a command line for hyperfine.
client_command() {  # ENGINE TABLE
  local q
  case "$1" in
    pg) printf -v q '%q ' "${pg_client[@]}" -A -t -c "SELECT json_agg(t) FROM $2 t" ;;
    mariadb) printf -v q '%q ' "${my_client[@]}" --batch -e "SELECT * FROM $2" ;;
    sqlite) printf -v q '%q ' sqlite3 -json "$sqlite_file" "SELECT * FROM $2" ;;
  esac
  echo "$q"
}

ours_command() {  # ENGINE TABLE MAX_ROWS
  local q
  printf -v q '%q ' "$bench" "$(dsn_of "$1")" "SELECT * FROM $2" "$3"
  echo "$q"
}

peak_rss_kib() {  # COMMAND...: the command's peak RSS in KiB, its output discarded
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; return 1; }
  cat "$work/rss"
}

table="bench_export_$rows"
big_table="bench_export_$big_rows"
echo "== $rows rows of mixed types, $(nproc) cores, hyperfine $runs runs after 1 warm-up, output to /dev/null" >&2
results=()
for engine in "${engines[@]}"; do
  ours="$(ours_command "$engine" "$table" "$rows")"
  client="$(client_command "$engine" "$table")"
  # the driver's export must be one valid JSON array holding every row
  eval "$ours" 2>/dev/null | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))' >"$work/our_count"
  [[ "$(cat "$work/our_count")" == "$rows" ]] || { echo "$engine: driver exported $(cat "$work/our_count") rows" >&2; exit 1; }

  hyperfine -N --warmup 1 --runs "$runs" --style basic --export-json "$work/$engine.json" \
    -n "$engine driver" "$ours" -n "$engine client" "$client" >&2

  # in-process figures, best of 5: Query (rows to JSON values), writing the JSON text, freeing the
  # rows; and what the database tool adds: the rows as JSON objects, written as text
  eval "$ours" 5 --no-print --objects 2>"$work/inproc" >/dev/null
  inproc="$(sed -E 's/.*query ([0-9.]+) ms \(([0-9]+) rows\/s\), write ([0-9.]+) ms.*free ([0-9.]+) ms.*objects ([0-9.]+) ms.*/\1 \2 \3 \4 \5/' "$work/inproc")"
  # the row limit stops reading: the first $limit rows of the large table
  eval "$(ours_command "$engine" "$big_table" "$limit")" 5 --no-print 2>"$work/limit" >/dev/null
  limit_ms="$(sed -E 's/.*query ([0-9.]+) ms.*/\1/' "$work/limit")"

  eval "set -- $ours";   rss_ours="$(peak_rss_kib "$@")"
  eval "set -- $client"; rss_client="$(peak_rss_kib "$@")"
  eval "set -- $(ours_command "$engine" "$table" "$limit")";     rss_limit_small="$(peak_rss_kib "$@")"
  eval "set -- $(ours_command "$engine" "$big_table" "$limit")"; rss_limit_big="$(peak_rss_kib "$@")"
  results+=("$engine $inproc $limit_ms $rss_ours $rss_client $rss_limit_small $rss_limit_big")
done

python3 - "$work" "$rows" "$limit" "$big_rows" "${results[@]}" <<'PY'
import json, sys
work, rows, limit, big = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

def show(head, table):
    widths = [max(len(str(r[i])) for r in [head] + table) for i in range(len(head))]
    line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
    print(line(head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in table:
        print(line(r))
    print()

mib = lambda kib: f"{int(kib) / 1024:.0f} MiB"
whole, inproc = [], []
for entry in sys.argv[5:]:
    engine, query_ms, query_rate, write_ms, free_ms, objects_ms, limit_ms, rss_ours, rss_client, rss_small, rss_big = entry.split()
    ours, client = json.load(open(f"{work}/{engine}.json"))["results"]
    whole.append([engine, f"{rows / ours['mean']:,.0f}", f"{rows / client['mean']:,.0f}",
                  f"{ours['mean'] / client['mean']:.2f}x",
                  f"{ours['mean'] * 1000:.0f} ± {ours['stddev'] * 1000:.0f}",
                  f"{client['mean'] * 1000:.0f} ± {client['stddev'] * 1000:.0f}",
                  mib(rss_ours), mib(rss_client), mib(rss_small), mib(rss_big)])
    inproc.append([engine, f"{float(query_ms):.0f}", f"{int(query_rate):,}", f"{float(write_ms):.0f}",
                   f"{float(free_ms):.0f}", f"{float(objects_ms):.0f}", limit_ms])

print(f"\nExport of {rows} rows as JSON, whole process (start, connect, read, write to /dev/null, exit);")
print("time: hyperfine mean ± stddev in ms; ratio: driver / client time (target 1.50x at most);")
print(f"RSS: peak resident set of the process; 'limit {limit}': Query with that row limit.\n")
show(["engine", "driver rows/s", "client rows/s", "ratio", "driver ms", "client ms", "RSS driver",
      "RSS client", f"RSS limit {limit}, {rows} rows", f"RSS limit {limit}, {big} rows"], whole)
print("Inside the driver process, best of 5 (ms): Query turning the rows into JSON values, writing them")
print("as JSON text, freeing them; the database tool's extra step of turning them into JSON objects and")
print(f"writing those; and Query with a row limit of {limit} on the {big}-row table.\n")
show(["engine", "Query", "Query rows/s", "write", "free", "as objects", f"limit {limit}, {big} rows"], inproc)
PY
