#!/usr/bin/env bash
# What the row limit of database_execute costs on a 1000000-row table. A plain SELECT is cancelled
# once the limit is reached; a statement that may have side effects (here a SELECT calling a
# function) is read to its end with the rows past the limit dropped, because cancelling it would
# roll back what it did. Each engine, best of 5, through the pool and driver as the tool uses them:
#   - plain:  SELECT i, v FROM t            limit 1001 (the tool asks one row over max_rows 1000)
#   - drain:  SELECT i, lower(v) AS v FROM t limit 1001
#   - all:    SELECT i, lower(v) AS v FROM t no limit (every row kept, for comparison)
#
#   bench/db_rowlimit_bench.sh
#   BUILD=<build dir, default build/bench>  ROWS=<table rows, default 1000000>
#   SERVICES=<test service state dir, default build/services> (used when QUENRA_TEST_PG_URL and
#   QUENRA_TEST_MYSQL_URL are not set)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${BUILD:-$repo/build/bench}"
rows="${ROWS:-1000000}"
services="${SERVICES:-$repo/build/services}"

if [[ -z "${QUENRA_TEST_PG_URL:-}" || -z "${QUENRA_TEST_MYSQL_URL:-}" ]]; then
  "$repo/scripts/services/start.sh" "$services" >&2 || true
  # shellcheck disable=SC1091
  source "$services/env"
fi

bench="$("$here/build_program.sh" "$build" db_export_bench)"
data="$build/bench-data"
mkdir -p "$data"
sqlite_file="$data/rowlimit.db"
table="bench_rowlimit_$rows"
export MYSQL_PWD="$QUENRA_TEST_MYSQL_PASSWORD"
my_client=(mariadb --no-defaults -h "$QUENRA_TEST_MYSQL_HOST" -P "$QUENRA_TEST_MYSQL_PORT"
  -u "$QUENRA_TEST_MYSQL_USER" "$QUENRA_TEST_MYSQL_DATABASE")
pg_client=(psql -X -q -v ON_ERROR_STOP=1 -d "$QUENRA_TEST_PG_URL")

count() {
  case "$1" in
    pg) "${pg_client[@]}" -A -t -c "SELECT count(*) FROM $table" 2>/dev/null || true ;;
    mariadb) "${my_client[@]}" -N -B -e "SELECT count(*) FROM $table" 2>/dev/null || true ;;
    sqlite) sqlite3 "$sqlite_file" "SELECT count(*) FROM $table" 2>/dev/null || true ;;
  esac
}
create() {
  echo "creating $table on $1" >&2
  case "$1" in
    pg) "${pg_client[@]}" -c "DROP TABLE IF EXISTS $table" -c "CREATE TABLE $table AS SELECT g AS i, 'Row ' || md5(g::text) AS v FROM generate_series(1, $rows) g" ;;
    mariadb) "${my_client[@]}" -e "DROP TABLE IF EXISTS $table; CREATE TABLE $table ENGINE=InnoDB AS SELECT seq AS i, CONCAT('Row ', MD5(seq)) AS v FROM seq_1_to_$rows" ;;
    sqlite) sqlite3 "$sqlite_file" "DROP TABLE IF EXISTS $table; CREATE TABLE $table AS WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < $rows) SELECT g AS i, printf('Row %032x', g * 2654435761) AS v FROM s" ;;
  esac
}

declare -A dsn=([pg]="${QUENRA_TEST_PG_URL}&name=pg" [mariadb]="${QUENRA_TEST_MYSQL_URL}?name=mariadb"
  [sqlite]="sqlite://${sqlite_file}?name=sqlite")
query_ms() {  # ENGINE SQL LIMIT
  "$bench" "${dsn[$1]}" "$2" "$3" 5 --no-print --as-tool 2>&1 >/dev/null | sed -E 's/.*query ([0-9.]+) ms.*/\1/'
}

printf '| engine | plain, cancelled at 1001 rows | drained after 1001 rows | all %s rows kept |\n|---|---|---|---|\n' "$rows"
for engine in pg mariadb sqlite; do
  [[ "$(count "$engine")" == "$rows" ]] || create "$engine" >/dev/null
  plain="$(query_ms "$engine" "SELECT i, v FROM $table" 1001)"
  drain="$(query_ms "$engine" "SELECT i, lower(v) AS v FROM $table" 1001)"
  all="$(query_ms "$engine" "SELECT i, lower(v) AS v FROM $table" 0)"
  printf '| %s | %s ms | %s ms | %s ms |\n' "$engine" "$plain" "$drain" "$all"
done
