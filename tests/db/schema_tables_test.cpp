// Schema introspection against the real PostgreSQL, MariaDB and SQLite: which tables are listed,
// columns, secondary indexes and foreign keys, odd names, and tables that do not exist.

#include "db/schema/tables.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/database_test_support.h"
#include "db/schema/engines.h"
#include "mcp/schema_validator.h"

namespace quenra::db {
namespace {

using catalog::ColumnInfo;
using catalog::ForeignKeyInfo;
using catalog::IndexInfo;
using catalog::TableInfo;
using catalog::TableSchema;
using config::DatabaseKind;
using Names = std::vector<std::string>;

// ------------------------------------------------------------------------------ pure helpers

TEST(ParsePgArray, Table) {
  struct Case {
    std::string text;
    Names want;
  };
  // A comma separates names only outside double quotes, and inside them a backslash keeps the next
  // character as it is. So the quoted a,b stays one name. Empty braces and an empty string give no
  // names, but a lone comma in braces separates two empty ones.
  const Case cases[] = {
      {"{a,b}", {"a", "b"}},
      {"{}", {}},
      {"", {}},
      {"{email}", {"email"}},
      {R"({"first name",id})", {"first name", "id"}},
      {R"({"a,b","c d"})", {"a,b", "c d"}},
      {R"({"say \"hi\"",x})", {"say \"hi\"", "x"}},
      {R"({"back\\slash"})", {"back\\slash"}},
      {"a,b", {"a", "b"}},  // braces are optional
      {"{,}", {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePgArray(c.text), c.want) << c.text;
}

TEST(QuoteSQLiteIdentifier, DoublesInnerQuotes) {
  EXPECT_EQ(quoteSQLiteIdentifier("users"), "\"users\"");
  EXPECT_EQ(quoteSQLiteIdentifier("we\"ird"), "\"we\"\"ird\"");
  // Each inner quote is doubled and one pair is put around the result: two quotes become four,
  // plus two makes six.
  EXPECT_EQ(quoteSQLiteIdentifier("\"\""), "\"\"\"\"\"\"");
  // Spaces and semicolons need no escape, because inside a quoted identifier only the quote itself
  // is special.
  EXPECT_EQ(quoteSQLiteIdentifier("a b;DROP"), "\"a b;DROP\"");
}

TEST(SplitMySQLColumnList, NullAndEmptyGiveAnEmptyList) {
  EXPECT_EQ(catalog::splitMySQLColumnList(std::nullopt), Names{});
  // Splitting an empty string in the plain way would give one empty name. The result must be no
  // names, the same as for a missing value.
  EXPECT_EQ(catalog::splitMySQLColumnList(std::string()), Names{});
  EXPECT_EQ(catalog::splitMySQLColumnList(std::string("a,b,c")), (Names{"a", "b", "c"}));
  EXPECT_EQ(catalog::splitMySQLColumnList(std::string("email")), Names{"email"});
}

TEST(SchemaRecords, KeysOmissionsAndNoNullWhereTheSchemaSaysArray) {
  TableSchema s;
  // The fields are filled by position: name, type, nullable, default, primary key. The two flags
  // are both bool, so swapping them would still compile and only the comparison below would show
  // it.
  s.columns.push_back({"id", "integer", false, std::nullopt, true});
  s.columns.push_back({"name", "text", true, std::string("'x'::text"), false});
  // Encoded before any index or foreign key is added: both lists are left out while empty, and so
  // is the default of a column that has none.
  Json j = record::toJson(s);
  EXPECT_EQ(j, Json::parse(R"({"columns":[
      {"name":"id","data_type":"integer","is_nullable":false,"is_primary_key":true},
      {"name":"name","data_type":"text","is_nullable":true,"default":"'x'::text","is_primary_key":false}]})"));

  // An index on an expression has no column names. Once the index is listed, its columns must be
  // an empty array and not null or absent, or the schema check below would fail.
  s.indexes.push_back({"expr_idx", {}, false});
  s.foreignKeys.push_back({"parent_id", "parent", ""});
  j = record::toJson(s);
  EXPECT_EQ(j["indexes"][0]["columns"], Json::array());
  EXPECT_EQ(j["foreign_keys"][0], Json::parse(R"({"column":"parent_id","referenced_table":"parent",
      "referenced_column":""})"));
  // Checks the encoder against the generated schema, so the two cannot drift apart unnoticed. The
  // validator returns a message on a mismatch and nullopt on success.
  EXPECT_EQ(mcp::validateAgainstSchema(record::schemaFor<TableSchema>(), j), std::nullopt);

  EXPECT_EQ(record::toJson(TableInfo{"t", std::nullopt}), Json::parse(R"({"name":"t"})"));
  // A count of zero is a known value and is written, while an unset count drops the key.
  EXPECT_EQ(record::toJson(TableInfo{"t", 0}), Json::parse(R"({"name":"t","row_count":0})"));
  Json schema = record::schemaFor<TableSchema>();
  // Only columns is required, which is what allows the encoder to leave out empty index and
  // foreign key lists.
  EXPECT_EQ(schema["required"], Json::array({"columns"}));
  EXPECT_EQ(schema["properties"]["indexes"]["items"]["properties"]["columns"]["type"], "array");
}

// ----------------------------------------------------------------------------------- helpers

const ColumnInfo* findColumn(const TableSchema& s, const std::string& name) {
  // The result points into the schema passed in, so that object must stay alive and unchanged
  // while the pointer is used. Null means no column has the name; findIndex and findTable work the
  // same way.
  for (const auto& c : s.columns)
    if (c.name == name) return &c;
  return nullptr;
}
const IndexInfo* findIndex(const TableSchema& s, const std::string& name) {
  for (const auto& i : s.indexes)
    if (i.name == name) return &i;
  return nullptr;
}
const TableInfo* findTable(const std::vector<TableInfo>& tables, const std::string& name) {
  for (const auto& t : tables)
    if (t.name == name) return &t;
  return nullptr;
}
// Keeps the order the introspection returned, so comparing the result checks column order as well
// as the names.
Names columnNames(const TableSchema& s) {
  Names n;
  for (const auto& c : s.columns) n.push_back(c.name);
  return n;
}

// Records a failure and then returns an empty schema, because ASSERT cannot be used in a function
// with a return value. The test goes on, so a later lookup may be null. For a missing table, this
// also checks that introspection succeeds with an empty result and does not report an error.
TableSchema mustDescribe(DatabaseDriver& d, const std::string& table, const std::string& schema) {
  auto s = introspectTableSchema(test::testContext(), d.db(), d.kind(), table, schema);
  EXPECT_TRUE(s) << table << ": " << (s ? "" : s.error().text());
  return s ? *s : TableSchema{};
}
// Works like mustDescribe: an error is recorded and becomes an empty list. An expected empty list
// therefore passes only if the call itself succeeded.
std::vector<TableInfo> mustList(DatabaseDriver& d, const std::string& schema) {
  auto t = introspectTables(test::testContext(), d.db(), d.kind(), schema);
  EXPECT_TRUE(t) << (t ? "" : t.error().text());
  return t ? *t : std::vector<TableInfo>{};
}

// -------------------------------------------------------------------------------- PostgreSQL

class PostgresIntrospectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUENRA_REQUIRE_SERVICE("QUENRA_TEST_PG_URL");
    cfg = test::configWith(test::serviceConfig(DatabaseKind::Postgres, "pg"));
    driver = test::mustGet(pool, cfg, "pg");
    ASSERT_TRUE(driver);
    // Each test gets a schema of its own, so it can compare the whole table list without seeing
    // tables from other tests.
    schema = test::uniqueTable("dbtools_schema");
    test::mustExec(*driver, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    test::mustExec(*driver, "CREATE SCHEMA " + schema);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, and then there may be no driver to clean up
    // with. CASCADE also removes the tables and views the test created inside the schema.
    if (driver) test::mustExec(*driver, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  }
  void exec(const std::string& sql) { test::mustExec(*driver, sql); }

  config::Config cfg;
  DatabasePool pool;
  std::shared_ptr<DatabaseDriver> driver;
  std::string schema;
};

TEST_F(PostgresIntrospectionTest, ListsOrdinaryAndPartitionedTablesOnly) {
  const std::string s = schema + ".";
  exec("CREATE TABLE " + s + "plain (id int)");
  exec("CREATE TABLE " + s + "analysed (id int)");
  exec("INSERT INTO " + s + "analysed SELECT g FROM generate_series(1, 25) g");
  // PostgreSQL keeps a row estimate that ANALYZE refreshes. For a table this small it reads all
  // the rows, so the estimate is exactly 25 below.
  exec("ANALYZE " + s + "analysed");
  exec("CREATE TABLE " + s + "parted (id int, at date) PARTITION BY RANGE (at)");
  // A partition is a table in its own right, so both the parent and this one are expected in the
  // list.
  exec("CREATE TABLE " + s + "parted_2024 PARTITION OF " + s +
       "parted FOR VALUES FROM ('2024-01-01') TO ('2025-01-01')");
  exec("CREATE VIEW " + s + "a_view AS SELECT 1 AS one");
  exec("CREATE MATERIALIZED VIEW " + s + "a_matview AS SELECT 1 AS one");

  auto tables = mustList(*driver, schema);
  Names names;
  for (const auto& t : tables) names.push_back(t.name);
  // Six relations were created and four are expected: the view and the materialized view are left
  // out. The comparison also fixes the order by name.
  EXPECT_EQ(names, (Names{"analysed", "parted", "parted_2024", "plain"}));
  ASSERT_NE(findTable(tables, "plain"), nullptr);
  EXPECT_EQ(findTable(tables, "plain")->rowCount, 0);  // never analysed: -1 becomes 0
  EXPECT_EQ(findTable(tables, "analysed")->rowCount, 25);
  for (const auto& t : tables) EXPECT_TRUE(t.rowCount.has_value()) << t.name;

  // An unknown schema is not an error; it just has no tables.
  EXPECT_TRUE(mustList(*driver, schema + "_missing").empty());
}

TEST_F(PostgresIntrospectionTest, ColumnsIndexesAndCompositeForeignKeys) {
  const std::string s = schema + ".";
  // The two-column key gives the composite foreign key below something to refer to, so this table
  // must be created first.
  exec("CREATE TABLE " + s + "parent (x int, y int, PRIMARY KEY (x, y))");
  exec("CREATE TABLE " + s +
       "users (id serial PRIMARY KEY, email varchar(200) NOT NULL, \"first name\" text "
       "DEFAULT 'anon', a int, b int, mood text, FOREIGN KEY (a, b) REFERENCES " +
       s + "parent (x, y))");
  exec("CREATE UNIQUE INDEX users_email_key ON " + s + "users (email)");
  exec("CREATE INDEX users_name_id ON " + s + "users (\"first name\", id)");
  exec("CREATE INDEX users_lower_email ON " + s + "users (lower(email))");

  TableSchema t = mustDescribe(*driver, "users", schema);
  EXPECT_EQ(columnNames(t), (Names{"id", "email", "first name", "a", "b", "mood"}));
  const ColumnInfo* id = findColumn(t, "id");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->dataType, "integer");
  EXPECT_FALSE(id->isNullable);
  EXPECT_TRUE(id->isPrimaryKey);
  ASSERT_TRUE(id->defaultValue);
  // A serial column gets its default from a sequence. Only the start is compared, because the rest
  // names the sequence, which depends on the generated schema name.
  EXPECT_EQ(id->defaultValue->rfind("nextval(", 0), 0u) << *id->defaultValue;
  const ColumnInfo* email = findColumn(t, "email");
  // The type is PostgreSQL's long name without the declared length of 200.
  EXPECT_EQ(email->dataType, "character varying");
  EXPECT_FALSE(email->isNullable);
  EXPECT_FALSE(email->isPrimaryKey);
  EXPECT_FALSE(email->defaultValue);
  const ColumnInfo* first = findColumn(t, "first name");
  EXPECT_TRUE(first->isNullable);
  // PostgreSQL returns the default as an expression with its cast added, and the text is passed on
  // in that form.
  EXPECT_EQ(first->defaultValue, "'anon'::text");

  EXPECT_EQ(findIndex(t, "users_pkey"), nullptr);  // the primary key's own index
  const IndexInfo* unique = findIndex(t, "users_email_key");
  ASSERT_NE(unique, nullptr);
  EXPECT_EQ(unique->columns, Names{"email"});
  EXPECT_TRUE(unique->isUnique);
  const IndexInfo* multi = findIndex(t, "users_name_id");
  ASSERT_NE(multi, nullptr);
  // The columns follow the index definition and not the table, where id comes first. The name with
  // a space arrives without quotes.
  EXPECT_EQ(multi->columns, (Names{"first name", "id"}));
  EXPECT_FALSE(multi->isUnique);

  // A composite key becomes one record per column, paired by position: a with x and b with y. The
  // referenced table is given without its schema.
  EXPECT_EQ(t.foreignKeys, (std::vector<ForeignKeyInfo>{{"a", "parent", "x"}, {"b", "parent", "y"}}));

  TableSchema parent = mustDescribe(*driver, "parent", schema);
  EXPECT_TRUE(findColumn(parent, "x")->isPrimaryKey);
  EXPECT_TRUE(findColumn(parent, "y")->isPrimaryKey);
  // The table has one index, the one behind its primary key, and that one is left out, so the list
  // is empty.
  EXPECT_TRUE(parent.indexes.empty());
  EXPECT_TRUE(parent.foreignKeys.empty());
}

TEST_F(PostgresIntrospectionTest, MissingTableOrWrongSchemaHasNoColumns) {
  exec("CREATE TABLE " + schema + ".here (id int)");
  EXPECT_TRUE(mustDescribe(*driver, "nope", schema).columns.empty());
  // The table exists, but in the generated schema, so this fails if the schema argument is not
  // used as a filter. The next line proves that the table can be found at all.
  EXPECT_TRUE(mustDescribe(*driver, "here", "public").columns.empty());
  EXPECT_EQ(mustDescribe(*driver, "here", schema).columns.size(), 1u);
}

// ------------------------------------------------------------------------------------- MySQL

class MySQLIntrospectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUENRA_REQUIRE_SERVICE("QUENRA_TEST_MYSQL_URL");
    auto c = test::serviceConfig(DatabaseKind::MySQL, "my");
    // For MySQL the database name plays the part of the schema. The database is shared, so these
    // tests look for their own generated names and do not compare the whole table list.
    database = c.database;
    cfg = test::configWith(c);
    driver = test::mustGet(pool, cfg, "my");
    ASSERT_TRUE(driver);
    parent = test::uniqueTable("dbtools_parent");
    child = test::uniqueTable("dbtools_child");
    view = test::uniqueTable("dbtools_view");
    // Clears leftovers under the same names. It builds its statements from the three names, so it
    // must run after they are set.
    dropAll();
  }
  void TearDown() override {
    if (driver) dropAll();
  }
  // The child goes before the parent, because InnoDB refuses to drop a table that a foreign key
  // still refers to. IF EXISTS lets this run before anything is created and after tests that
  // create only some of the three.
  void dropAll() {
    exec("DROP VIEW IF EXISTS " + view);
    exec("DROP TABLE IF EXISTS " + child);
    exec("DROP TABLE IF EXISTS " + parent);
  }
  void exec(const std::string& sql) { test::mustExec(*driver, sql); }

  config::Config cfg;
  DatabasePool pool;
  std::shared_ptr<DatabaseDriver> driver;
  std::string database, parent, child, view;
};

TEST_F(MySQLIntrospectionTest, ListsBaseTablesOfTheNamedSchemaOnly) {
  exec("CREATE TABLE " + parent + " (id INT PRIMARY KEY) ENGINE=InnoDB");
  exec("CREATE VIEW " + view + " AS SELECT 1 AS one");
  auto tables = mustList(*driver, database);
  EXPECT_NE(findTable(tables, parent), nullptr);
  EXPECT_EQ(findTable(tables, view), nullptr);
  // Only the order is checked here, as other tables may be present. The comparison is by byte, the
  // normal order of std::string.
  EXPECT_TRUE(std::is_sorted(tables.begin(), tables.end(),
                             [](const TableInfo& a, const TableInfo& b) { return a.name < b.name; }));
  ASSERT_NE(findTable(tables, parent), nullptr);
  // Only the presence of a count is checked, since InnoDB reports an estimate that need not match
  // the real number of rows.
  EXPECT_TRUE(findTable(tables, parent)->rowCount.has_value());
  EXPECT_EQ(findTable(mustList(*driver, database + "_elsewhere"), parent), nullptr);
}

TEST_F(MySQLIntrospectionTest, ColumnsIndexesAndForeignKeys) {
  exec("CREATE TABLE " + parent + " (id INT PRIMARY KEY) ENGINE=InnoDB");
  exec("CREATE TABLE " + child +
       " (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
       "email VARCHAR(255) NOT NULL, qty INT DEFAULT 5, kind ENUM('a','b'), parent_id INT, "
       "UNIQUE KEY email_key (email), KEY qty_kind (qty, kind), "
       "CONSTRAINT fk_parent FOREIGN KEY (parent_id) REFERENCES " +
       parent + " (id)) ENGINE=InnoDB");

  TableSchema t = mustDescribe(*driver, child, database);
  EXPECT_EQ(columnNames(t), (Names{"id", "email", "qty", "kind", "parent_id"}));
  const ColumnInfo* id = findColumn(t, "id");
  ASSERT_NE(id, nullptr);
  EXPECT_NE(id->dataType.find("int"), std::string::npos) << id->dataType;
  // The type text may include a display width, such as int(10) unsigned, depending on the server.
  // Looking for the two words accepts both forms.
  EXPECT_NE(id->dataType.find("unsigned"), std::string::npos) << id->dataType;
  EXPECT_FALSE(id->isNullable);
  EXPECT_TRUE(id->isPrimaryKey);
  // Here the full column type is reported, with the length, unlike the PostgreSQL type name. The
  // enum below likewise keeps its list of values.
  EXPECT_EQ(findColumn(t, "email")->dataType, "varchar(255)");
  EXPECT_FALSE(findColumn(t, "email")->defaultValue);
  EXPECT_EQ(findColumn(t, "qty")->defaultValue, "5");
  EXPECT_TRUE(findColumn(t, "qty")->isNullable);
  EXPECT_EQ(findColumn(t, "kind")->dataType, "enum('a','b')");

  // MySQL gives the index of a primary key the fixed name PRIMARY, and it is left out of the
  // secondary indexes.
  EXPECT_EQ(findIndex(t, "PRIMARY"), nullptr);
  ASSERT_NE(findIndex(t, "email_key"), nullptr);
  EXPECT_EQ(findIndex(t, "email_key")->columns, Names{"email"});
  EXPECT_TRUE(findIndex(t, "email_key")->isUnique);
  ASSERT_NE(findIndex(t, "qty_kind"), nullptr);
  // Both columns belong to one index and must come back as one entry in key order, not as two.
  EXPECT_EQ(findIndex(t, "qty_kind")->columns, (Names{"qty", "kind"}));
  EXPECT_FALSE(findIndex(t, "qty_kind")->isUnique);

  EXPECT_EQ(t.foreignKeys, (std::vector<ForeignKeyInfo>{{"parent_id", parent, "id"}}));
}

// MariaDB's catalogue writes defaults as SQL (NULL for none, literals quoted); MySQL's as values.
TEST_F(MySQLIntrospectionTest, DefaultsReadAsMySQLWritesThem) {
  // Two levels of escaping meet here. Four backslashes in the C++ source are two in the SQL and
  // one in the stored value, and the doubled quote is a single one, so d holds x'y\z. In j, the
  // SQL sees backslash n and stores a newline.
  exec("CREATE TABLE " + parent +
       " (a INT, b INT NOT NULL, c INT DEFAULT 5, d VARCHAR(20) DEFAULT 'x''y\\\\z', e VARCHAR(10) DEFAULT NULL, "
       "f VARCHAR(10) DEFAULT 'NULL', g TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP, h DATE DEFAULT '2024-01-01', "
       "i VARCHAR(10) DEFAULT '', j VARCHAR(10) DEFAULT 'a\\nb', k DOUBLE DEFAULT 1.5)");
  TableSchema t = mustDescribe(*driver, parent, database);
  struct Case {
    const char* column;
    std::optional<std::string> want;
  };
  // The pairs that are easy to confuse are e and f, no default against the four-letter text NULL,
  // and a and i, no default against an empty string. An expression such as the one for g stays as
  // the catalogue writes it, while literals lose their quotes.
  const Case cases[] = {
      {"a", std::nullopt},   {"b", std::nullopt}, {"c", "5"},          {"d", "x'y\\z"},
      {"e", std::nullopt},   {"f", "NULL"},       {"g", "current_timestamp()"}, {"h", "2024-01-01"},
      {"i", ""},             {"j", "a\nb"},      {"k", "1.5"},
  };
  for (const Case& c : cases) {
    const ColumnInfo* column = findColumn(t, c.column);
    // Checked for each row, because the next line reads through the pointer.
    ASSERT_NE(column, nullptr) << c.column;
    EXPECT_EQ(column->defaultValue, c.want) << c.column;
  }
}

TEST_F(MySQLIntrospectionTest, MissingTableOrWrongSchemaHasNoColumns) {
  exec("CREATE TABLE " + parent + " (id INT PRIMARY KEY)");
  EXPECT_TRUE(mustDescribe(*driver, "no_such_table_dbtools", database).columns.empty());
  // The table exists in the other database, so an empty result shows that the name given is really
  // used as a filter. The last check confirms that the table is visible where it belongs.
  EXPECT_TRUE(mustDescribe(*driver, parent, database + "_elsewhere").columns.empty());
  EXPECT_EQ(mustDescribe(*driver, parent, database).columns.size(), 1u);
}

// ------------------------------------------------------------------------------------ SQLite

struct SQLiteCase {
  // Becomes the last part of the test name, so it must be unique and contain only characters that
  // are allowed there.
  const char* label;
  bool inMemory;
};

class SQLiteIntrospectionTest : public ::testing::TestWithParam<SQLiteCase> {
 protected:
  void SetUp() override {
    // Every test of this suite runs once on a file and once in memory. In memory, the tables
    // survive from one statement to the next only because the pool keeps using the same
    // connection.
    const std::string db = GetParam().inMemory ? ":memory:" : dir.file("schema.db");
    cfg = test::configWith(test::sqliteConfig("lite", db));
    driver = test::mustGet(pool, cfg, "lite");
    ASSERT_TRUE(driver);
  }
  void exec(const std::string& sql) { test::mustExec(*driver, sql); }

  // Declared first and so destroyed last, after the driver and the pool have been destroyed and
  // have let go of the database file in it.
  test::TempDir dir;
  config::Config cfg;
  DatabasePool pool;
  std::shared_ptr<DatabaseDriver> driver;
};

TEST_P(SQLiteIntrospectionTest, ListsTablesWithExactCountsAndOddNames) {
  // AUTOINCREMENT makes SQLite create its internal table sqlite_sequence in the same database,
  // which gives the list something to leave out.
  exec("CREATE TABLE counted (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)");
  exec("INSERT INTO counted (v) VALUES ('a'), ('b'), ('c')");
  // In SQL the inner quote is doubled, so the table is really called we"ird name, with one quote
  // and a space.
  exec("CREATE TABLE \"we\"\"ird name\" (x)");
  exec("INSERT INTO \"we\"\"ird name\" VALUES (1)");
  exec("CREATE VIEW v AS SELECT 1");

  // SQLite has no use for the schema argument here: a name that does not exist still gives the
  // full list.
  auto tables = mustList(*driver, "ignored");
  Names names;
  for (const auto& t : tables) names.push_back(t.name);
  EXPECT_EQ(names, (Names{"counted", "we\"ird name"}));  // no sqlite_sequence, no view
  EXPECT_EQ(findTable(tables, "counted")->rowCount, 3);
  // Reading this count works only if the table name is quoted with its inner quote doubled.
  EXPECT_EQ(findTable(tables, "we\"ird name")->rowCount, 1);
}

TEST_P(SQLiteIntrospectionTest, ColumnsIndexesAndForeignKeys) {
  exec("CREATE TABLE parent (id INTEGER PRIMARY KEY, code TEXT)");
  // A text primary key makes SQLite build an automatic index, which an integer one would not, and
  // UNIQUE builds another. The parent_id reference names no column, while the code reference does.
  exec(
      "CREATE TABLE \"ch\"\"ild\" (key TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, untyped, "
      "qty INTEGER DEFAULT 7, parent_id INTEGER REFERENCES parent, code TEXT REFERENCES parent(code))");
  // With the doubled quotes undone, the index is called idx "q" and the table ch"ild. Both names
  // must pass through the introspection unchanged.
  exec("CREATE INDEX \"idx \"\"q\"\"\" ON \"ch\"\"ild\" (qty, email)");
  exec("CREATE INDEX expr_only ON \"ch\"\"ild\" (lower(email))");

  TableSchema t = mustDescribe(*driver, "ch\"ild", "ignored");
  EXPECT_EQ(columnNames(t), (Names{"key", "email", "untyped", "qty", "parent_id", "code"}));
  EXPECT_TRUE(findColumn(t, "key")->isPrimaryKey);
  EXPECT_EQ(findColumn(t, "key")->dataType, "TEXT");
  EXPECT_FALSE(findColumn(t, "email")->isNullable);
  // SQLite allows a column without a type. It is reported as an empty string, not as a missing
  // value.
  EXPECT_EQ(findColumn(t, "untyped")->dataType, "");
  EXPECT_TRUE(findColumn(t, "untyped")->isNullable);
  EXPECT_EQ(findColumn(t, "qty")->defaultValue, "7");
  EXPECT_FALSE(findColumn(t, "email")->defaultValue);

  // the primary key's index (origin "pk") is left out; the UNIQUE constraint's is listed
  Names indexNames;
  // Collected only for the failure message of the size check below.
  for (const auto& i : t.indexes) indexNames.push_back(i.name);
  EXPECT_EQ(std::count_if(t.indexes.begin(), t.indexes.end(), [](const IndexInfo& i) { return i.isUnique; }), 1);
  const IndexInfo* unique = nullptr;
  // The index is found by its flag because SQLite chose its name. The count just above makes sure
  // that there is exactly one to find.
  for (const auto& i : t.indexes)
    if (i.isUnique) unique = &i;
  ASSERT_NE(unique, nullptr);
  EXPECT_EQ(unique->columns, Names{"email"});
  // Four indexes exist on this table. Leaving out the primary key's gives three: the one for
  // UNIQUE and the two created by name.
  EXPECT_EQ(t.indexes.size(), 3u) << ::testing::PrintToString(indexNames);
  ASSERT_NE(findIndex(t, "idx \"q\""), nullptr);
  EXPECT_EQ(findIndex(t, "idx \"q\"")->columns, (Names{"qty", "email"}));
  ASSERT_NE(findIndex(t, "expr_only"), nullptr);
  // The only entry of this index is an expression, which has no column name, so the index is
  // listed with no columns.
  EXPECT_EQ(findIndex(t, "expr_only")->columns, Names{});

  std::vector<ForeignKeyInfo> keys = t.foreignKeys;
  // The order of foreign keys is not part of the check, so a copy is sorted by column before
  // comparing.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.column < b.column; });
  // The reference without a column keeps an empty name; it is not resolved to the parent's primary
  // key id.
  EXPECT_EQ(keys, (std::vector<ForeignKeyInfo>{{"code", "parent", "code"}, {"parent_id", "parent", ""}}));

  Json encoded = record::toJson(t);
  // Encodes a real result that contains both special cases, an index without columns and an empty
  // referenced column, and both must satisfy the schema.
  EXPECT_EQ(mcp::validateAgainstSchema(record::schemaFor<TableSchema>(), encoded), std::nullopt) << encoded.dump();
}

TEST_P(SQLiteIntrospectionTest, MissingTableHasNoColumns) {
  TableSchema t = mustDescribe(*driver, "nope", "");
  EXPECT_TRUE(t.columns.empty());
  EXPECT_TRUE(t.indexes.empty());
  EXPECT_TRUE(t.foreignKeys.empty());
}

// Runs each test above twice, with File or Memory at the end of its name. An in-memory case and a
// file case can then be selected separately.
INSTANTIATE_TEST_SUITE_P(Engines, SQLiteIntrospectionTest,
                         ::testing::Values(SQLiteCase{"File", false}, SQLiteCase{"Memory", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Introspection, UnsupportedKind) {
  test::TempDir dir;
  auto cfg = test::configWith(test::sqliteConfig("lite", dir.file("k.db")));
  DatabasePool pool;
  auto driver = test::mustGet(pool, cfg, "lite");
  ASSERT_TRUE(driver);
  // The database behind the driver is a working SQLite one, so the error can come only from the
  // kind passed in. The choice of engine follows that argument and not the driver. Both functions
  // must give the same text.
  auto tables = introspectTables(test::testContext(), driver->db(), DatabaseKind::Unknown, "");
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().text(), "unsupported database kind: unknown");
  auto schema = introspectTableSchema(test::testContext(), driver->db(), DatabaseKind::Unknown, "t", "");
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().text(), "unsupported database kind: unknown");
}

}  // namespace
}  // namespace quenra::db
