# The tables the database benchmarks export: bench_export_<rows> with 100000 mixed-type rows
# (integer, bigint, decimal, text, boolean, timestamp, binary, JSON; a tenth of the text and JSON
# values NULL) on PostgreSQL, MariaDB and SQLite, created on first use and kept.
# Sourced by the benchmark scripts after pg_client, my_client and sqlite_file are set.

count_rows() {  # ENGINE TABLE: the table's row count, or nothing when it is missing
  local sql="SELECT count(*) FROM $2"
  case "$1" in
    pg) "${pg_client[@]}" -A -t -c "$sql" 2>/dev/null || true ;;
    mariadb) "${my_client[@]}" -N -B -e "$sql" 2>/dev/null || true ;;
    sqlite) sqlite3 "$sqlite_file" "$sql" 2>/dev/null || true ;;
  esac
}

create_pg() {
  "${pg_client[@]}" <<SQL
DROP TABLE IF EXISTS $1;
CREATE TABLE $1 (id integer PRIMARY KEY, big bigint, amount numeric(12,2), name text, flag boolean,
  created timestamp, payload bytea, doc jsonb);
INSERT INTO $1 SELECT g, g::bigint * 2654435761, round((g % 100000) / 7.0, 2),
  CASE WHEN g % 10 = 0 THEN NULL ELSE 'customer ' || md5(g::text) END, g % 3 = 0,
  timestamp '2024-01-01' + g * interval '1 second', decode(md5(g::text), 'hex'),
  CASE WHEN g % 10 = 5 THEN NULL ELSE jsonb_build_object('id', g, 'tag', 'tag' || g % 10, 'ok', g % 2 = 0) END
FROM generate_series(1, $2) g;
VACUUM ANALYZE $1;
SQL
}

create_mariadb() {
  "${my_client[@]}" <<SQL
DROP TABLE IF EXISTS $1;
CREATE TABLE $1 (id INT PRIMARY KEY, big BIGINT, amount DECIMAL(12,2), name VARCHAR(64), flag BOOLEAN,
  created DATETIME, payload VARBINARY(16), doc JSON) ENGINE=InnoDB;
INSERT INTO $1 SELECT seq, seq * 2654435761, ROUND((seq % 100000) / 7, 2),
  IF(seq % 10 = 0, NULL, CONCAT('customer ', MD5(seq))), seq % 3 = 0,
  TIMESTAMP'2024-01-01 00:00:00' + INTERVAL seq SECOND, UNHEX(MD5(seq)),
  IF(seq % 10 = 5, NULL, JSON_OBJECT('id', seq, 'tag', CONCAT('tag', seq % 10), 'ok', seq % 2 = 0))
FROM seq_1_to_$2;
ANALYZE TABLE $1;
SQL
}

create_sqlite() {
  sqlite3 "$sqlite_file" <<SQL
DROP TABLE IF EXISTS $1;
CREATE TABLE $1 (id INTEGER PRIMARY KEY, big BIGINT, amount DECIMAL(12,2), name TEXT, flag BOOLEAN,
  created TIMESTAMP, payload BLOB, doc JSON);
WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < $2)
INSERT INTO $1 SELECT g, g * 2654435761, round((g % 100000) / 7.0, 2),
  CASE WHEN g % 10 = 0 THEN NULL ELSE printf('customer %016x%016x', g * 2654435761, g * 40503) END, g % 3 = 0,
  datetime(1704067200 + g, 'unixepoch'), randomblob(16),
  CASE WHEN g % 10 = 5 THEN NULL
       ELSE json_object('id', g, 'tag', 'tag' || (g % 10), 'ok', json(iif(g % 2 = 0, 'true', 'false'))) END
FROM s;
SQL
}

ensure_table() {  # ENGINE ROWS
  local table="bench_export_$2"
  if [[ "$(count_rows "$1" "$table")" != "$2" ]]; then
    echo "creating $table ($2 rows) on $1" >&2
    "create_$1" "$table" "$2" >/dev/null
  fi
}

