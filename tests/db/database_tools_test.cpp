// The database tools' shared pieces: status lines, elapsed times, the connection list (never a
// user name or password), the confirmation prompt, its requested schema and the 4096-byte cut, and
// the generated schemas of the records.

#include <gtest/gtest.h>

#include <chrono>

#include "core/utf8.h"
#include "db/database_confirm.h"
#include "db/database_execute.h"
#include "db/database_list_connections.h"
#include "db/database_schema.h"
#include "db/tools_common.h"
#include "mcp/schema_validator.h"

namespace quenra::db {
namespace {

using namespace std::chrono_literals;
using config::DatabaseKind;

// Checks the text and JSON the database tools produce, with no driver or pool created here.
// Helpers get fixed inputs and are compared with literal strings, while records go through
// record::toJson and are held against record::schemaFor. `entry` builds connection configs with
// searchable credentials, and `stmt` builds statements that are already classified, so the
// confirmation tests need no SQL parsing. Those tests put a lambda in Reporter::confirm that
// counts its calls and returns a canned reply. The tests share no mutable state and can run in any
// order.
TEST(ConnectionListMessage, Table) {
  struct Case {
    std::string noun;
    int64_t count;
    std::string want;
  };
  const Case cases[] = {
      {"database", 0, "No database connections configured"},
      {"database", 1, "Found 1 database connection"},
      {"database", 3, "Found 3 database connections"},
      {"Redis", 0, "No Redis connections configured"},
      {"Redis", 2, "Found 2 Redis connections"},
      {"SSH", 1, "Found 1 SSH connection"},
  };
  for (const Case& c : cases) EXPECT_EQ(connectionListMessage(c.noun, c.count), c.want) << c.noun << c.count;
}

// The rounding works on milliseconds: 12346us is 12.346ms and becomes 12.35, while 12344us is
// 12.344ms and becomes 12.34. A full second stays in milliseconds instead of switching unit.
TEST(FormatElapsed, WholeMicrosecondsAsMillisecondsWithTwoDecimals) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0.00ms"},      {999ns, "0.00ms"},  // below a microsecond
      {12346us, "12.35ms"}, {12344us, "12.34ms"},
      {1s, "1000.00ms"},    {1500us + 900ns, "1.50ms"},  // the fraction of a microsecond is dropped before rounding
  };
  for (const Case& c : cases) EXPECT_EQ(formatElapsedMillis(c.elapsed), c.want) << c.elapsed.count();
  // This overload reads the clock itself, so the number varies from run to run and just the unit
  // can be checked. A result shorter than two characters would make substr throw.
  const std::string since = formatElapsed(std::chrono::steady_clock::now());
  EXPECT_EQ(since.substr(since.size() - 2), "ms");
}

// User and password are built from the name with the prefix "secret_", which the listing test
// searches for in the output. Keep that prefix in both fields, or the search proves nothing. The
// empty default description lets the same test cover entries that have none.
config::DatabaseConfig entry(std::string name, DatabaseKind kind, std::string host, int64_t port, std::string db,
                             std::string description = "") {
  config::DatabaseConfig c;
  c.name = std::move(name);
  c.kind = kind;
  c.host = std::move(host);
  c.port = port;
  c.database = std::move(db);
  c.description = std::move(description);
  c.user = "secret_user_" + c.name;
  c.password = "secret_pw_" + c.name;
  return c;
}

// The entries go in as b, a, c, Z and must come out as Z, a, b, c. Comparison is by byte, so upper
// case 'Z' (0x5A) sorts before lower case 'a' (0x61).
TEST(DatabaseListConnections, SortedByNameWithoutUsersOrPasswords) {
  config::Config cfg;
  for (auto c :
       {entry("b", DatabaseKind::MySQL, "db2", 3306, "shop", "orders"),
        entry("a", DatabaseKind::Postgres, "::1", 5432, "app"), entry("c", DatabaseKind::SQLite, "", 0, "/data/app.db"),
        entry("Z", DatabaseKind::Unknown, "h", 1, "x")}) {
    cfg.databases.emplace(c.name, c);
  }
  auto r = databaseListConnections(cfg);
  ASSERT_TRUE(r.output);
  EXPECT_FALSE(r.error);
  Json j = record::toJson(*r.output);
  // Array order counts in this comparison, so it also checks the sorting. An empty description is
  // left out of the object, but an empty host and port 0 stay, as the SQLite entry shows. An
  // unknown kind is listed as "unknown" and does not fail the call.
  EXPECT_EQ(j, Json::parse(R"({"message":"Found 4 database connections","total":4,"connections":[
      {"name":"Z","kind":"unknown","host":"h","port":1,"database":"x"},
      {"name":"a","kind":"postgres","host":"::1","port":5432,"database":"app"},
      {"name":"b","description":"orders","kind":"mysql","host":"db2","port":3306,"database":"shop"},
      {"name":"c","kind":"sqlite","host":"","port":0,"database":"/data/app.db"}]})"));
  const std::string text = j.dump();
  // Searching the whole serialized text finds a leaked credential under any key, including one
  // added to the record later.
  EXPECT_EQ(text.find("secret_"), std::string::npos) << text;
  // The output must also fit the schema generated from its own record type; nullopt means no
  // violation was found.
  EXPECT_EQ(mcp::validateAgainstSchema(record::schemaFor<DatabaseListConnectionsOutput>(), j), std::nullopt);
}

// An empty configuration is a normal result, not an error, and `connections` stays present as an
// empty array so a reader can iterate it without checking for the key.
TEST(DatabaseListConnections, OneAndNone) {
  config::Config cfg;
  auto none = databaseListConnections(cfg);
  ASSERT_TRUE(none.output);
  EXPECT_EQ(record::toJson(*none.output),
            Json::parse(R"({"message":"No database connections configured","connections":[],"total":0})"));
  cfg.databases.emplace("only", entry("only", DatabaseKind::SQLite, "", 0, ":memory:"));
  EXPECT_EQ(databaseListConnections(cfg).output->message, "Found 1 database connection");
}

// ------------------------------------------------------------------------------ confirmation

ClassifiedStatement stmt(std::string sql, bool risky) { return {std::move(sql), risky ? "mutation" : "query", risky}; }

// The second prompt check compares 37 bytes: 27 for the lead-in up to the space before the name,
// and 10 for the escaped name with its quotes and the question mark. A raw newline in the name
// would show up inside that range.
TEST(DestructiveSQLPrompt, TextAndRequestedSchema) {
  EXPECT_EQ(destructiveSQLPrompt("prod", "DELETE FROM t\nDROP TABLE u"),
            "Confirm destructive SQL on \"prod\"?\n\nDELETE FROM t\nDROP TABLE u\n\nApprove to execute. Decline or "
            "cancel to abort without running any of the supplied statements.");
  // the name is quoted with escapes, so it cannot forge lines of the prompt
  EXPECT_EQ(destructiveSQLPrompt("a\"b\nc", "x").substr(0, 37), "Confirm destructive SQL on \"a\\\"b\\nc\"?");
  // The connection name is quoted in the schema description as well, and `confirm` is required, so
  // a reply that leaves it out does not satisfy the schema.
  EXPECT_EQ(destructiveSQLRequestedSchema("prod"), Json::parse(R"({"type":"object","properties":{"confirm":{
      "type":"boolean","description":"Set to true to run the destructive SQL on \"prod\"."}},"required":["confirm"]})"));
}

// Skipped statements leave no blank line behind: the two risky texts are separated by a single
// newline. With nothing risky the text is empty.
TEST(RiskySQLText, OnlyRiskyStatementsJoinedInOrder) {
  EXPECT_EQ(riskySQLText({stmt("SELECT 1", false), stmt("DELETE FROM a", true), stmt("SELECT 2", false),
                          stmt("DROP TABLE b", true)}),
            "DELETE FROM a\nDROP TABLE b");
  EXPECT_EQ(riskySQLText({stmt("SELECT 1", false)}), "");
}

TEST(RiskySQLText, CutAt4096BytesOnACharacterBoundary) {
  // The marker is added after the cut and does not count towards the 4096 bytes. In UTF-8 it takes
  // 15 bytes, so the longest possible text is 4111 bytes.
  const std::string marker = "\n…(truncated)";
  // exactly 4096 bytes: kept whole
  std::string exact(4096, 'x');
  EXPECT_EQ(riskySQLText({stmt(exact, true)}), exact);
  // one more byte: cut to 4096 and marked
  EXPECT_EQ(riskySQLText({stmt(exact + "y", true)}), exact + marker);
  // a two-byte character straddling byte 4096 is dropped whole
  for (size_t pad : {4095u, 4094u}) {
    // With 4095 bytes of padding the two bytes of "é" fall on either side of the limit, so the
    // head shrinks to 4095. With 4094 they are bytes 4095 and 4096, fit exactly and are kept. The
    // ten z's push both texts over the limit.
    std::string text = std::string(pad, 'x') + "é" + std::string(10, 'z');
    std::string got = riskySQLText({stmt(text, true)});
    // Stops the test before the subtraction below, which would wrap around to a huge size if the
    // result were shorter than the marker.
    ASSERT_GE(got.size(), marker.size());
    std::string head = got.substr(0, got.size() - marker.size());
    EXPECT_EQ(got.substr(head.size()), marker);
    EXPECT_TRUE(utf8::isValid(head));
    EXPECT_EQ(head.size(), pad == 4095 ? 4095u : 4096u) << pad;
  }
  // joined texts count their separators
  std::string half(2048, 'h');
  // Two halves of 2048 and the newline make 4097 bytes, one too many. The cut therefore keeps 2048
  // + 1 + 2047 and drops a single 'h'.
  std::string got = riskySQLText({stmt(half, true), stmt(half, true)});
  EXPECT_EQ(got, half + "\n" + std::string(2047, 'h') + marker);
}

// One row of the confirmation table. The reply is a Result, so a callback that fails outright can
// be a row next to the ordinary answers.
struct Answer {
  const char* label;
  Result<ConfirmResult> reply;
  std::string wantError;  // empty: the statements may run
};

// Acceptance needs both the "accept" action and a `confirm` that is the JSON boolean true; the
// string "true", the number 1 and missing content are refused. A reply whose first field is false,
// the "unsupported" row, lets the statements run whatever its action says. A failed callback
// blocks them and its text is appended to the validation error.
TEST(ConfirmDestructiveSQL, EveryAnswer) {
  const std::vector<Answer> answers = {
      {"accept true", ConfirmResult{true, "accept", Json{{"confirm", true}}}, ""},
      {"accept false", ConfirmResult{true, "accept", Json{{"confirm", false}}},
       "Validation error: destructive SQL not confirmed: confirm must be boolean true"},
      {"accept text", ConfirmResult{true, "accept", Json{{"confirm", "true"}}},
       "Validation error: destructive SQL not confirmed: confirm must be boolean true"},
      {"accept one", ConfirmResult{true, "accept", Json{{"confirm", 1}}},
       "Validation error: destructive SQL not confirmed: confirm must be boolean true"},
      {"accept no content", ConfirmResult{true, "accept", std::nullopt},
       "Validation error: destructive SQL not confirmed: confirm must be boolean true"},
      {"decline", ConfirmResult{true, "decline", std::nullopt}, "Validation error: destructive SQL declined by user"},
      {"cancel", ConfirmResult{true, "cancel", std::nullopt}, "Validation error: destructive SQL cancelled by user"},
      {"other", ConfirmResult{true, "later", std::nullopt},
       "Validation error: unrecognised elicitation action \"later\""},
      {"unsupported", ConfirmResult{false, "accept", std::nullopt}, ""},
      {"failed", fail(Error::plain("elicitation timed out")),
       "Validation error: destructive-SQL confirmation failed: elicitation timed out"},
  };
  // The harmless SELECT is there so that the message check in the callback proves the prompt
  // quotes the DELETE alone.
  const std::vector<ClassifiedStatement> script = {stmt("SELECT 1", false), stmt("DELETE FROM t", true)};
  for (const Answer& a : answers) {
    int asked = 0;
    Reporter reporter;
    // The lambda refers to `asked` and `a` by reference, which works because the reporter lives no
    // longer than this loop pass.
    reporter.confirm = [&](const Context&, const std::string& message, const Json& schema) -> Result<ConfirmResult> {
      ++asked;
      EXPECT_EQ(message, destructiveSQLPrompt("prod", "DELETE FROM t"));
      EXPECT_EQ(schema, destructiveSQLRequestedSchema("prod"));
      return a.reply;
    };
    auto err = confirmDestructiveSQL(Context::background(), reporter, "prod", script);
    // One question per call: a refused or failed answer must not lead to a second prompt.
    EXPECT_EQ(asked, 1) << a.label;
    if (a.wantError.empty()) {
      // The streamed text is evaluated only when the expectation fails, that is when `err` holds a
      // value, so dereferencing it here is valid.
      EXPECT_FALSE(err) << a.label << ": " << err->text();
    } else {
      ASSERT_TRUE(err) << a.label;
      EXPECT_EQ(err->text(), a.wantError) << a.label;
      EXPECT_TRUE(err->hasKind(ErrorKind::Validation)) << a.label;
    }
  }
}

// The callback would decline, so an unwanted question shows twice: in the counter and as a
// returned error. With no callback set, the risky DROP is let through without an error.
TEST(ConfirmDestructiveSQL, NoRiskyStatementOrNoCallbackDoesNotAsk) {
  int asked = 0;
  Reporter reporter;
  reporter.confirm = [&](const Context&, const std::string&, const Json&) -> Result<ConfirmResult> {
    ++asked;
    return ConfirmResult{true, "decline", std::nullopt};
  };
  EXPECT_FALSE(confirmDestructiveSQL(Context::background(), reporter, "p", {stmt("SELECT 1", false)}));
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(confirmDestructiveSQL(Context::background(), Reporter{}, "p", {stmt("DROP TABLE t", true)}));
}

// ------------------------------------------------------------------------------------ schemas

TEST(DatabaseToolSchemas, RequiredFieldsRangesAndOmissions) {
  // additionalProperties is false, so a misspelt argument breaks the schema and is not silently
  // ignored. Only the connection and the SQL are required; the row and time limits are optional.
  Json exec = record::schemaFor<DatabaseExecuteInput>();
  EXPECT_EQ(exec["required"], Json::array({"connection", "sql"}));
  EXPECT_EQ(exec["additionalProperties"], false);
  // The numeric bounds are kept apart from the generated schema. The size check makes this test
  // fail when a range is added, so that its bounds get checked here too.
  auto ranges = databaseExecuteRanges();
  EXPECT_EQ(ranges.at("timeout_secs").minimum, 1);
  EXPECT_EQ(ranges.at("timeout_secs").maximum, 3600);
  EXPECT_EQ(ranges.at("max_rows").minimum, 1);
  EXPECT_EQ(ranges.at("max_rows").maximum, 100000);
  EXPECT_EQ(ranges.size(), 2u);

  Json result = record::schemaFor<DatabaseStatementResult>();
  EXPECT_EQ(result["required"], Json::array({"statement", "statement_kind"}));
  EXPECT_EQ(result["properties"]["rows"]["items"]["type"], "object");
  EXPECT_EQ(record::schemaFor<DatabaseExecuteOutput>()["required"],
            Json::array({"message", "statement_count", "results", "elapsed"}));

  EXPECT_EQ(record::schemaFor<DatabaseSchemaInput>()["required"], Json::array({"connection"}));
  EXPECT_EQ(record::schemaFor<DatabaseSchemaOutput>()["required"], Json::array({"message"}));
  EXPECT_EQ(record::schemaFor<TableSchemaEntry>()["required"], Json::array({"name"}));

  // The values are positional: the fourth is row_count and the fifth affected_rows. Both are
  // optional integers, so swapping the fields in the struct would still compile and only this
  // comparison would notice.
  DatabaseStatementResult mutation{"DELETE FROM t", "mutation", {}, std::nullopt, 2, std::nullopt, std::nullopt};
  EXPECT_EQ(record::toJson(mutation),
            Json::parse(R"({"statement":"DELETE FROM t","statement_kind":"mutation","affected_rows":2})"));
  // A count of 0 is written while an unset one is omitted, so a query that found nothing still
  // differs from a statement that returns no rows. The empty `rows` list is left out in both
  // cases.
  DatabaseStatementResult empty{"SELECT 1 WHERE false", "query", {}, 0, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(record::toJson(empty),
            Json::parse(R"({"statement":"SELECT 1 WHERE false","statement_kind":"query","row_count":0})"));
}

// Callers of the tools read these texts, so a change of wording has to be made here and in the
// constant together.
TEST(DatabaseToolDescriptions, Verbatim) {
  EXPECT_EQ(kDatabaseListConnectionsDescription,
            "List all configured database connections. The returned names are what `database_execute` and "
            "`database_schema` take as their `connection`. Returns connection details: name, type "
            "(PostgreSQL/MySQL/SQLite), host, port, and database name.");
  EXPECT_EQ(kDatabaseExecuteDescription,
            "Execute one or more semicolon-separated SQL statements on PostgreSQL, MySQL, or SQLite. No transaction "
            "wrapper: each statement commits independently and earlier statements remain committed even when a later "
            "one fails, so partial success is possible. Supports SELECT, INSERT, UPDATE, DELETE, DDL, and other SQL "
            "operations. Returns ordered per-statement results with rows for queries, or affected row counts and "
            "insert IDs for modification statements. Mutations and DDL execute immediately and may be irreversible; "
            "prefer SELECT for exploration. Connection names come from `database_list_connections`. Transaction "
            "control statements (BEGIN, START TRANSACTION, COMMIT, ROLLBACK, SAVEPOINT, RELEASE, END) are rejected: "
            "statements may run on different pooled connections, so transaction and session state cannot span "
            "statements — run atomic work as a single statement or use the database's native client for "
            "interactive transactions.");
  EXPECT_EQ(kDatabaseSchemaDescription,
            "Inspect a database's structure. Omit the 'tables' parameter to list all tables with row counts; pass "
            "'tables' to get detailed columns, primary keys, indexes, and foreign keys for specific tables. Read-only "
            "— use `database_execute` to run SQL; inspect the model here before authoring queries. Connection "
            "names come from `database_list_connections`. Each requested table succeeds or fails independently: a "
            "table's entry carries either its schema or a per-table error (e.g. code 'not_found' for a nonexistent "
            "table) instead of failing the whole call.");
}

TEST(NewTableSchemaEntry, CodesAndMessages) {
  catalog::TableSchema found;
  found.columns.push_back({"id", "integer", false, std::nullopt, true});
  auto ok = newTableSchemaEntry("users", found);
  EXPECT_FALSE(ok.error);
  ASSERT_TRUE(ok.tableSchema);
  EXPECT_EQ(*ok.tableSchema, found);

  // A schema with nothing filled in is how a nonexistent table arrives: the lookup itself
  // succeeded, and this function turns the emptiness into not_found.
  auto missing = newTableSchemaEntry("nope", catalog::TableSchema{});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->code, "not_found");
  EXPECT_EQ(missing.error->message, "table 'nope' not found");
  EXPECT_FALSE(missing.tableSchema);

  // The deadline error is wrapped once, so the "timeout" code must be found through the wrapping,
  // while the message keeps the whole chain of texts.
  auto late = newTableSchemaEntry("t", fail(Error::wrapf("reading", Error::deadlineExceeded())));
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->code, "timeout");
  EXPECT_EQ(late.error->message, "failed to introspect table 't': reading: context deadline exceeded");

  auto broken = newTableSchemaEntry("t", fail(Error::plain("disk I/O error")));
  EXPECT_EQ(broken.error->code, "io");
  EXPECT_EQ(broken.error->message, "failed to introspect table 't': disk I/O error");
}

// An empty name counts as omitted. MySQL then falls back to the configured database, PostgreSQL to
// "public" even though a database is configured, and SQLite to an empty name. An explicit name
// wins for the two server engines.
TEST(ResolveSchemaName, DefaultsPerEngine) {
  config::DatabaseConfig my;
  my.database = "shop";
  EXPECT_EQ(resolveSchemaName(std::nullopt, &my, DatabaseKind::MySQL), "shop");
  EXPECT_EQ(resolveSchemaName(std::string(), &my, DatabaseKind::MySQL), "shop");
  EXPECT_EQ(resolveSchemaName(std::string("other"), &my, DatabaseKind::MySQL), "other");
  EXPECT_EQ(resolveSchemaName(std::nullopt, &my, DatabaseKind::Postgres), "public");
  EXPECT_EQ(resolveSchemaName(std::string("sales"), &my, DatabaseKind::Postgres), "sales");
  EXPECT_EQ(resolveSchemaName(std::nullopt, &my, DatabaseKind::SQLite), "");
}

}  // namespace
}  // namespace quenra::db
