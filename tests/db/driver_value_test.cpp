// Type classes, time texts, value conversion and connection strings, without a server.

#include <gtest/gtest.h>

#include <limits>

#include "db/driver/conn_string.h"
#include "db/driver/mysql.h"
#include "db/driver/scan.h"
#include "db/driver/value.h"
#include "core/base64.h"

namespace quenra::db {
namespace {

using config::DatabaseConfig;
using config::DatabaseKind;

TEST(TypeClass, EachEngineSortsItsTypeNames) {
  struct Case {
    DatabaseKind kind;
    const char* type;
    TypeClass want;
  };
  const Case cases[] = {
      {DatabaseKind::MySQL, "UNSIGNED INT", TypeClass::Integer},
      {DatabaseKind::MySQL, "UNSIGNED BIGINT", TypeClass::Generic},
      {DatabaseKind::MySQL, "BIGINT", TypeClass::Integer},
      {DatabaseKind::MySQL, "VARBINARY", TypeClass::Binary},
      {DatabaseKind::MySQL, "TEXT", TypeClass::Generic},
      {DatabaseKind::MySQL, "TIME", TypeClass::Generic},
      {DatabaseKind::MySQL, "DATETIME", TypeClass::Time},
      {DatabaseKind::Postgres, "BYTEA", TypeClass::Binary},
      {DatabaseKind::Postgres, "NUMERIC", TypeClass::Decimal},
      {DatabaseKind::Postgres, "BOOL", TypeClass::Boolean},
      {DatabaseKind::Postgres, "TIMESTAMPTZ", TypeClass::Time},
      {DatabaseKind::Postgres, "JSONB", TypeClass::Generic},
      {DatabaseKind::Postgres, "OID", TypeClass::Integer},
      {DatabaseKind::SQLite, "TIME", TypeClass::Time},
      {DatabaseKind::SQLite, "BOOLEAN", TypeClass::Boolean},
      {DatabaseKind::SQLite, "", TypeClass::Generic},
      {DatabaseKind::Unknown, "INT", TypeClass::Generic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyColumnType(c.kind, c.type), c.want) << c.type;
  }
}

TEST(FormatTime, DateTimeAndRFC3339WithTheDeliveredZone) {
  TimeValue t{2024, 3, 9, 14, 5, 0, 250000000, 3600};
  EXPECT_EQ(formatTime("DATE", t), "2024-03-09");
  EXPECT_EQ(formatTime("TIME", t), "14:05:00");
  EXPECT_EQ(formatTime("TIMESTAMPTZ", t), "2024-03-09T14:05:00.25+01:00");
  t.nanosecond = 0;
  t.offsetSeconds = 0;
  EXPECT_EQ(formatTime("DATETIME", t), "2024-03-09T14:05:00Z");
  t.offsetSeconds = -(5 * 3600 + 30 * 60);
  t.nanosecond = 123456789;
  EXPECT_EQ(formatTime("TIMESTAMP", t), "2024-03-09T14:05:00.123456789-05:30");
}

TEST(TimeTexts, EachEngineFormReadsBack) {
  struct Case {
    bool (*parse)(std::string_view, TimeValue&);
    const char* text;
    const char* type;
    const char* want;  // nullptr: must not parse
  };
  const Case cases[] = {
      {parsePostgresTime, "2024-03-09", "DATE", "2024-03-09"},
      {parsePostgresTime, "2024-03-09 14:05:00.25+01", "TIMESTAMPTZ", "2024-03-09T14:05:00.25+01:00"},
      {parsePostgresTime, "2024-03-09 14:05:00+05:30", "TIMESTAMPTZ", "2024-03-09T14:05:00+05:30"},
      {parsePostgresTime, "2024-03-09 14:05:00", "TIMESTAMP", "2024-03-09T14:05:00Z"},
      {parsePostgresTime, "0044-03-15 12:00:00 BC", "TIMESTAMP", "-0043-03-15T12:00:00Z"},
      {parsePostgresTime, "2024-02-30", "DATE", nullptr},
      {parseMySQLTime, "2024-03-09 14:05:00.250000", "DATETIME", "2024-03-09T14:05:00.25Z"},
      {parseMySQLTime, "0000-00-00 00:00:00", "DATETIME", "0001-01-01T00:00:00Z"},
      {parseMySQLTime, "2024-03-09", "DATE", "2024-03-09"},
      {parseSQLiteTime, "14:05:00", "TIME", "14:05:00"},
      {parseSQLiteTime, "2024-03-09T14:05:00.5Z", "DATETIME", "2024-03-09T14:05:00.5Z"},
      {parseSQLiteTime, "2024-03-09 14:05", "DATETIME", "2024-03-09T14:05:00Z"},
      {parseSQLiteTime, "2024-03-09 14:05:00-02:00", "TIMESTAMP", "2024-03-09T14:05:00-02:00"},
      {parseSQLiteTime, "yesterday", "DATE", nullptr},
  };
  for (const auto& c : cases) {
    TimeValue t;
    bool ok = c.parse(c.text, t);
    if (c.want == nullptr) {
      EXPECT_FALSE(ok) << c.text;
    } else {
      ASSERT_TRUE(ok) << c.text;
      EXPECT_EQ(formatTime(c.type, t), c.want) << c.text;
    }
  }
  EXPECT_EQ(formatTime("DATETIME", timeFromUnixSeconds(1710000000)), "2024-03-09T16:00:00Z");
  EXPECT_EQ(formatTime("DATETIME", timeFromUnixSeconds(-1)), "1969-12-31T23:59:59Z");
}

TEST(ConvertScanned, BinaryAlwaysBase64AndGenericBytesAsTextWhenUTF8) {
  ScannedValue bytes;
  bytes.kind = ScannedValue::Kind::Bytes;
  bytes.clientBytes = "abc";
  EXPECT_EQ(convertScanned(TypeClass::Binary, bytes, "BYTEA"), "YWJj");
  EXPECT_EQ(convertScanned(TypeClass::Generic, bytes, "JSONB"), "abc");
  bytes.clientBytes = std::string_view("\xff\x00\x01", 3);
  EXPECT_EQ(convertScanned(TypeClass::Generic, bytes, "BLOB"), "/wAB");
  EXPECT_TRUE(convertScanned(TypeClass::Integer, ScannedValue::null(), "INT").is_null());
  EXPECT_EQ(base64::encode(""), "");
  EXPECT_EQ(base64::encode("a"), "YQ==");
  EXPECT_EQ(base64::encode("ab"), "YWI=");
}

TEST(ScanCell, DestinationsRejectValuesTheyCannotHold) {
  ColumnInfo intCol = describeColumn(DatabaseKind::SQLite, "n", "INTEGER");
  EXPECT_FALSE(scanCell(DatabaseKind::SQLite, intCol, 0, Cell::text("abc")));
  EXPECT_FALSE(scanCell(DatabaseKind::SQLite, intCol, 0, Cell::real(1.5)));
  auto ok = scanCell(DatabaseKind::SQLite, intCol, 0, Cell::text("-42"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->intValue, -42);
  ColumnInfo dateCol = describeColumn(DatabaseKind::SQLite, "d", "DATE");
  auto bad = scanCell(DatabaseKind::SQLite, dateCol, 3, Cell::text("soon"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("column index 3, name \"d\""), std::string::npos) << bad.error().text();
  ColumnInfo decCol = describeColumn(DatabaseKind::SQLite, "x", "DECIMAL");
  EXPECT_EQ(scanCell(DatabaseKind::SQLite, decCol, 0, Cell::real(0.1))->text(), "0.1");
}

TEST(ScanCell, SQLiteBooleanColumnsHoldingOtherIntegers) {
  ColumnInfo boolCol = describeColumn(DatabaseKind::SQLite, "b", "BOOLEAN");
  EXPECT_EQ(convertScanned(boolCol.typeClass, *scanCell(DatabaseKind::SQLite, boolCol, 0, Cell::integer(1)), "BOOLEAN"), true);
  EXPECT_EQ(convertScanned(boolCol.typeClass, *scanCell(DatabaseKind::SQLite, boolCol, 0, Cell::integer(0)), "BOOLEAN"), false);
  EXPECT_EQ(convertScanned(boolCol.typeClass, *scanCell(DatabaseKind::SQLite, boolCol, 0, Cell::integer(2)), "BOOLEAN"), 2);
  EXPECT_EQ(convertScanned(boolCol.typeClass, *scanCell(DatabaseKind::SQLite, boolCol, 0, Cell::integer(-7)), "BOOLEAN"), -7);
}

TEST(ConvertScanned, FloatsWithoutAJSONNumber) {
  struct Case {
    double value;
    Json want;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {1.5, 1.5},
      {-0.0, -0.0},
  };
  for (const Case& c : cases) {
    ScannedValue v;
    v.kind = ScannedValue::Kind::Float;
    v.floatValue = c.value;
    EXPECT_EQ(convertScanned(TypeClass::Float, v, "FLOAT8"), c.want) << c.value;
  }
}

DatabaseConfig cfg(DatabaseKind kind, std::string host, int64_t port, std::string db) {
  DatabaseConfig c;
  c.name = "x";
  c.kind = kind;
  c.host = std::move(host);
  c.port = port;
  c.database = std::move(db);
  return c;
}

TEST(ConnectionString, PostgresURL) {
  auto c = cfg(DatabaseKind::Postgres, "db1", 5432, "app");
  c.user = "svc";
  c.password = "p@ss:w/rd";
  c.params = {{"sslmode", "disable"}, {"application_name", "a b"}};
  EXPECT_EQ(*buildConnectionString(c), "postgres://svc:p%40ss%3Aw%2Frd@db1:5432/app?application_name=a%20b&sslmode=disable");
  c.password.clear();
  c.params.clear();
  c.host = "::1";
  EXPECT_EQ(*buildConnectionString(c), "postgres://svc@[::1]:5432/app");
  c.user.clear();
  EXPECT_EQ(*buildConnectionString(c), "postgres://[::1]:5432/app");
}

TEST(ConnectionString, SQLitePragmasAndPrefix) {
  auto c = cfg(DatabaseKind::SQLite, "", 0, "C:/data/app.db");
  EXPECT_EQ(*buildConnectionString(c), "file:C:/data/app.db?_pragma=busy_timeout%2860000%29");
  c.database = "file:/tmp/a.db";
  c.params = {{"_pragma", "BUSY_TIMEOUT(5000)"}};
  EXPECT_EQ(*buildConnectionString(c), "file:/tmp/a.db?_pragma=BUSY_TIMEOUT%285000%29");
  c.params = {{"_pragma", "foreign_keys(1)"}, {"mode", "ro"}};
  EXPECT_EQ(*buildConnectionString(c), "file:/tmp/a.db?_pragma=foreign_keys%281%29&_pragma=busy_timeout%2860000%29&mode=ro");
}

// A file name opens exactly that file, whatever characters it holds; a value that already is a
// URI keeps its own parameters.
TEST(ConnectionString, SQLiteFileNamesAreURIPaths) {
  struct Case {
    std::string database;
    std::string want;
  };
  const Case cases[] = {
      {"/data/a?b#c%d e.db", "file:/data/a%3Fb%23c%25d%20e.db?_pragma=busy_timeout%2860000%29"},
      {"//server/share/x.db", "file:////server/share/x.db?_pragma=busy_timeout%2860000%29"},
      {"rel/d\u00e9j\u00e0.db", "file:rel/d\u00e9j\u00e0.db?_pragma=busy_timeout%2860000%29"},
      {"file:/tmp/a.db?mode=ro", "file:/tmp/a.db?mode=ro&_pragma=busy_timeout%2860000%29"},
      {"file:/tmp/a.db?_pragma=busy_timeout(10)#x", "file:/tmp/a.db?_pragma=busy_timeout(10)#x"},
      {":memory:", "file::memory:?_pragma=busy_timeout%2860000%29"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*buildConnectionString(cfg(DatabaseKind::SQLite, "", 0, c.database)), c.want) << c.database;
  }
}

TEST(ConnectionString, MySQLAndUnsupportedKind) {
  auto c = cfg(DatabaseKind::MySQL, "::1", 3306, "app");
  c.user = "u";
  c.params = {{"tls", "skip-verify"}};
  EXPECT_EQ(*buildConnectionString(c), "u@tcp([::1]:3306)/app?allowNativePasswords=true&parseTime=true&tls=skip-verify");
  auto unknown = buildConnectionString(cfg(DatabaseKind::Unknown, "h", 1, "d"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unsupported database kind: unknown");
}

TEST(ConnectionString, MemoryDetectionAndRedaction) {
  auto c = cfg(DatabaseKind::SQLite, "", 0, "file::memory:?cache=shared");
  EXPECT_TRUE(isSQLiteMemory(c));
  c.database = "/tmp/x.db";
  EXPECT_FALSE(isSQLiteMemory(c));
  c.params["mode"] = "memory";
  EXPECT_TRUE(isSQLiteMemory(c));
  c.params.clear();
  c.database = "file:/tmp/x.db?mode=memory&cache=shared";
  EXPECT_TRUE(isSQLiteMemory(c));
}

// Passwords are hidden where they stand as passwords, and nowhere else: a short password must not
// blank out (and so reveal itself in) the other words of a message.
TEST(RedactConnectionPasswords, OnlyWhereThePasswordStands) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"bad uri postgres://u:s%40cret@h:5432/db and s@cret", "bad uri postgres://u:***@h:5432/db and s@cret"},
      {"mysql://root:a@127.0.0.1/x: Access denied for user 'root'", "mysql://root:***@127.0.0.1/x: Access denied for user 'root'"},
      {"host=h password=a dbname=database", "host=h password=*** dbname=database"},
      {"PASSWORD = 'it\\'s secret' port=1", "PASSWORD = '***' port=1"},
      {"user_password=x", "user_password=x"},
      {"FATAL: password authentication failed for user \"a\"", "FATAL: password authentication failed for user \"a\""},
      {"ERROR: invalid input \"me@example.com\" (SQLSTATE 22P02)", "ERROR: invalid input \"me@example.com\" (SQLSTATE 22P02)"},
      {"postgres://u@h/db", "postgres://u@h/db"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactConnectionPasswords(c.text), c.want) << c.text;
  std::string long_(200000, '@');
  long_ += "x://a:b";
  EXPECT_EQ(redactConnectionPasswords(long_).size(), long_.size());
}

TEST(MySQLArgs, PlaceholdersOutsideQuotesAndComments) {
  auto escape = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  auto sql = interpolateMySQLArgs("SELECT ?, '?', `?` /* ? */, ? -- ?\n, ?", {Json("it's"), Json(7), nullptr}, escape);
  ASSERT_TRUE(sql) << sql.error().text();
  EXPECT_EQ(*sql, "SELECT 'it\\'s', '?', `?` /* ? */, 7 -- ?\n, NULL");
  auto mismatch = interpolateMySQLArgs("SELECT ?", {}, escape);
  EXPECT_FALSE(mismatch);
  EXPECT_FALSE(interpolateMySQLArgs("SELECT 1", {Json(1)}, escape));
}

}  // namespace
}  // namespace quenra::db
