// Every tool's output record reaches the wire in one pass: written straight from its members, with
// the text item escaped from those bytes as they are written. The answer line must be the very one
// the general path gives (the record encoded as a JSON value, checked against its schema, written,
// and written again as the text item), for every output shape the tools have.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "app/catalogue.h"
#include "core/json.h"
#include "core/record.h"
#include "db/database_execute.h"
#include "db/database_list_connections.h"
#include "db/database_schema.h"
#include "docs/docs_find_library.h"
#include "docs/docs_query.h"
#include "exec/python_execute.h"
#include "exec/read_document.h"
#include "exec/shell_execute.h"
#include "files/edit_files.h"
#include "files/glob_files.h"
#include "files/grep_files.h"
#include "files/list_dir.h"
#include "files/read_files.h"
#include "files/write_files.h"
#include "mcp/answer_line.h"
#include "mcp/schema_validator.h"
#include "mcp/typed_tool.h"
#include "redis/redis_execute.h"
#include "redis/redis_list_connections.h"
#include "web/web_crawl.h"
#include "web/web_extract.h"
#include "web/web_search.h"
#include "web/web_sitemap.h"

namespace quenra::app {
namespace {

// Texts that every writer must treat as the general one does: escapes, control characters,
// multi-byte characters, invalid UTF-8 (written as U+FFFD), U+2028 and DEL, which stay as they are.
const std::string kNasty = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f nul\0 ", 20) +
                           "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa8 bad\xff\xc3 end";
// Escaping makes this text grow twice: its 140,001 characters take 210,002 bytes inside the
// structured content's string, and 350,004 inside the text item, where each quote or backslash has
// become four characters. Plain and escaped stretches both run long, so neither one can hide a
// mistake made where the writer catches up.
const std::string kLong = std::string(70000, 'x') + "\"" + std::string(70000, '\\');  // past a catch-up step
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// All three members are set, the integer to its largest value and the path with a quote in it, so
// a nested record also needs escaping. Other shapes use the partly filled or absent forms.
TruncationInfo fullTruncation() { return TruncationInfo{true, kMax, "/tmp/sp\"ill"}; }

// One output shape: how the general path sees it and what the one-pass path answers with.
struct Shape {
  std::string name;
  Json encoded;                                   // the record as a JSON value
  std::string written;                            // the record written straight
  Json schema;                                    // the tool's output schema
  std::function<mcp::ToolCallOutcome()> finished;  // the typed tool's finish
};

// The record is built anew for each use, so no path sees what another has moved from or changed.
// That asks of make that it return an equal record on every call; a clock or a counter in it would
// make the comparisons fail.
template <class Out>
Shape shape(std::string name, std::function<Out()> make) {
  Shape s;
  s.name = std::move(name);
  s.encoded = record::toJson(make());
  s.written = record::toJsonText(make());
  s.schema = outputSchemaFor<Out>();
  // Kept as a function because writing a line uses up its outcome: the first test finishes each
  // shape three times, the limit test twice. The lambda holds its own copy of make, so the shape
  // can outlive the call that built it.
  s.finished = [make] { return mcp::finishRecordCall(mcp::TypedToolResult<Out>{std::nullopt, make(), std::nullopt}); };
  return s;
}

// The column order differs from the order of the names, and the two "id" columns hold different
// values in each row (1 and kMax in the first), so paths that chose different columns for the
// repeated name would not agree.
db::RowSet rows(bool withRows) {
  db::RowSet set({"z", "id", "name", "amount", "flag", "doc", "id"});  // a repeated name: the later column
  if (!withRows) return set;
  // The kinds change within a column: "name" holds two strings and then the real 1.0. The integer
  // -0 is plain 0, while the real -0.0 keeps its sign. The NaN cell must still give a record that
  // its schema admits, as the test expects no violation here; Measured, further down, has the
  // members where such a number is refused.
  const db::RowValue values[][7] = {
      {db::RowValue::string(kNasty), db::RowValue::integer(1), db::RowValue::string(""), db::RowValue::real(0.1),
       db::RowValue::boolean(true), db::RowValue::string("{\"a\":1}"), db::RowValue::integer(kMax)},
      {db::RowValue::null(), db::RowValue::integer(kMin), db::RowValue::string(kLong), db::RowValue::real(-1e300),
       db::RowValue::boolean(false), db::RowValue::null(), db::RowValue::integer(-0)},
      {db::RowValue::string("\xe6\x97\xa5"), db::RowValue::real(5e-324), db::RowValue::real(1.0),
       db::RowValue::real(123456789.125), db::RowValue::real(std::nan("")), db::RowValue::null(),
       db::RowValue::real(-0.0)},
  };
  // setValue takes a column but no row, so addRow has to open the row before its seven cells are
  // filled.
  for (const auto& row : values) {
    set.addRow();
    for (size_t c = 0; c < 7; ++c) EXPECT_TRUE(set.setValue(c, row[c]));
  }
  return set;
}

// Both loops over shapes draw on this list alone, so an output type or a new combination of
// present and absent members is compared only once it has an entry here. Values are given by
// position: reordering the members of an output record changes what these entries mean.
std::vector<Shape> shapes() {
  using namespace files;
  std::vector<Shape> out;
  out.push_back(shape<ListDirOutput>("list_dir", [] {
    ListDirOutput o{kNasty, {}, kMax, fullTruncation()};
    o.entries.push_back({"/a/" + kNasty, kNasty, false, kMax, "2024-05-01T10:20:30+02:00"});
    o.entries.push_back({"/a/dir", "dir", true, std::nullopt, "2024-05-01T10:20:30Z"});
    // Many small entries lengthen the line through thousands of short writes, where kLong does it
    // with a single string.
    for (int i = 0; i < 3000; ++i) o.entries.push_back({"/p/" + std::to_string(i), "n", false, i, "t"});
    return o;
  }));
  out.push_back(shape<ListDirOutput>("list_dir_empty", [] { return ListDirOutput{"Found 0 entries", {}, 0, {}}; }));
  // Only the flag of the truncation record is set, so its two optional members are absent inside a
  // record that is itself present.
  out.push_back(shape<GlobFilesOutput>("glob_files", [] {
    return GlobFilesOutput{"m", {"/a", kNasty, kLong}, 3, TruncationInfo{true, std::nullopt, std::nullopt}};
  }));
  out.push_back(shape<GrepFilesOutput>("grep_files", [] { return GrepFilesOutput{"m", {}, 0, std::nullopt}; }));
  out.push_back(shape<ReadFilesOutput>("read_files", [] {
    ReadFilesOutput o{kNasty, {}};
    // Each result fills one of its three optional parts: text, then image, then error. The text
    // part also carries an empty string among its lines.
    o.results.push_back({"/t", std::nullopt, TextContent{{"1\tone", kNasty, ""}, 3, fullTruncation()}, std::nullopt});
    o.results.push_back({"/i", std::nullopt, std::nullopt, ImageContent{"image/png", "iVBORw0KGgo=", 8}});
    o.results.push_back({"/e", ItemError{"not_found", kNasty}, std::nullopt, std::nullopt});
    return o;
  }));
  // An optional that holds 0 stands beside one that holds nothing; a path that took zero for
  // absent would differ from the other here.
  out.push_back(shape<WriteFilesOutput>("write_files", [] {
    return WriteFilesOutput{"m", {{"/w", std::nullopt, 0}, {"/x", ItemError{"io", "e"}, std::nullopt}}};
  }));
  out.push_back(shape<EditFilesOutput>("edit_files", [] {
    return EditFilesOutput{"m", "/f", 2, 0, "--- a\n+++ b\n@@ -1 +1 @@\n-\"x\"\n+\\y\n", fullTruncation()};
  }));
  // The two truncation members are set and absent here, and the other way round in the Python
  // shape below, so mixing them up would show in either.
  out.push_back(shape<exec::ShellExecuteOutput>("shell_execute", [] {
    return exec::ShellExecuteOutput{"m", kNasty, kLong, -1, "0.01s", fullTruncation(), std::nullopt};
  }));
  out.push_back(shape<exec::PythonExecuteOutput>("python_execute", [] {
    return exec::PythonExecuteOutput{"m", "", "", kMin, "1m0s", std::nullopt, fullTruncation()};
  }));
  out.push_back(shape<exec::ReadDocumentOutput>("read_document", [] {
    return exec::ReadDocumentOutput{"m", kLong, std::nullopt, kNasty, "2.00s"};
  }));
  out.push_back(shape<db::DatabaseExecuteOutput>("database_execute", [] {
    // Three cases of a statement's rows: a query with rows, a query that has columns but no rows,
    // and a mutation given no row set at all. The mutation also puts the two integer extremes in
    // neighbouring members.
    db::DatabaseExecuteOutput o{"Executed 3 SQL statements, took 1.00ms", 3, {}, "1.00ms"};
    o.results.push_back({"SELECT \"x\"", "query", rows(true), 3, std::nullopt, std::nullopt,
                         TruncationInfo{true, std::nullopt, std::nullopt}});
    o.results.push_back({"SELECT 1 WHERE 0", "query", rows(false), 0, std::nullopt, std::nullopt, std::nullopt});
    o.results.push_back({"INSERT", "mutation", {}, std::nullopt, kMax, kMin, std::nullopt});
    return o;
  }));
  out.push_back(shape<db::DatabaseSchemaOutput>("database_schema_tables", [] {
    return db::DatabaseSchemaOutput{"Found 2 tables", "PostgreSQL 15", {{"a", 10}, {kNasty, std::nullopt}}, {}};
  }));
  // The same record type as the entry above with the other half filled: no table list, but one
  // entry with a schema and one with an error.
  out.push_back(shape<db::DatabaseSchemaOutput>("database_schema_entries", [] {
    db::catalog::TableSchema schema{{{"id", "integer", false, "nextval('s')", true}, {"n", "text", true, {}, false}},
                                    {{"ix", {"n", "id"}, true}},
                                    {{"n", "other", ""}}};
    return db::DatabaseSchemaOutput{"m", "", {}, {{"t", schema, std::nullopt}, {"nope", std::nullopt, ItemError{"not_found", "x"}}}};
  }));
  out.push_back(shape<db::DatabaseListConnectionsOutput>("database_list_connections", [] {
    return db::DatabaseListConnectionsOutput{"m", {{"a", "", "sqlite", "", 0, "/d.db"}, {"b", "d", "postgres", "h", 5432, "x"}}, 2};
  }));
  // The reply is free-form JSON and not a described record, so the writer must cope with whatever
  // it holds: 18446744073709551615 fits only an unsigned 64-bit integer, the next number is the
  // lowest signed one, and the object's keys come as "b" before "a".
  out.push_back(shape<redis::RedisExecuteOutput>("redis_execute", [] {
    return redis::RedisExecuteOutput{"m", Json::parse(R"([1.5,-0.0,1e300,18446744073709551615,-9223372036854775808,null,{"b":[],"a":"\u00e9"}])"), "0.10ms"};
  }));
  out.push_back(shape<redis::RedisExecuteOutput>("redis_execute_nil", [] { return redis::RedisExecuteOutput{"m", Json(), "0.10ms"}; }));
  out.push_back(shape<redis::RedisListConnectionsOutput>("redis_list_connections", [] {
    return redis::RedisListConnectionsOutput{"m", {{"r", "127.0.0.1", 6379, 15, true, ""}}, 1};
  }));
  out.push_back(shape<docs::DocsResolveLibraryIDOutput>("docs_find_library", [] {
    return docs::DocsResolveLibraryIDOutput{"m", "/v/next.js", std::nullopt, kNasty, 7, "- **x**\n"};
  }));
  out.push_back(shape<docs::DocsQueryDocsOutput>("docs_query", [] { return docs::DocsQueryDocsOutput{"m", "/l", kLong, fullTruncation()}; }));
  out.push_back(shape<web::WebSearchOutput>("web_search", [] {
    return web::WebSearchOutput{"m", "q", kNasty, {"f1", "f2"}, 2, "## r", std::nullopt, std::nullopt, "1.00s", 1};
  }));
  out.push_back(shape<web::WebExtractOutput>("web_extract", [] {
    return web::WebExtractOutput{"m", 1, 1, kNasty, "- x", fullTruncation(), "1.00s", std::nullopt};
  }));
  out.push_back(shape<web::WebCrawlOutput>("web_crawl", [] { return web::WebCrawlOutput{"m", "https://x", 0, "", {}, "1.00s", 0}; }));
  out.push_back(shape<web::WebSitemapOutput>("web_sitemap", [] {
    return web::WebSitemapOutput{"m", "https://x", 2, "https://x/a\nhttps://x/b", "1.00s", kMax, std::nullopt};
  }));
  return out;
}

// The answer the general path gave: the message as a value, written out.
std::string generalLine(const Json& id, const Json& structured, std::optional<std::string> errorText) {
  // The record goes in twice: as a value, and as text that is dumped here and then escaped again
  // by the outer dump. An error text replaces only the text item. isError is added for errors
  // alone and is left out, not written as false, on success.
  Json result = Json::object();
  result["content"] = Json::array({mcp::textContent(errorText.value_or(dumpJson(structured)))});
  result["structuredContent"] = structured;
  if (errorText) result["isError"] = true;
  return dumpJson(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

// std::get throws when the outcome holds a protocol error, so a call that failed to finish ends
// the test here instead of being compared.
mcp::CallToolResult resultOf(mcp::ToolCallOutcome outcome) { return std::get<mcp::CallToolResult>(std::move(outcome)); }

TEST(OutputWire, EveryOutputShapeIsWrittenAsTheGeneralPathWritesIt) {
  for (const Shape& s : shapes()) {
    SCOPED_TRACE(s.name);
    // generalLine does not validate, so this check covers the schema step of the general path. The
    // record's text is compared next and the whole line last, which tells a fault in the record
    // from one in the envelope.
    EXPECT_EQ(mcp::validateAgainstSchema(s.schema, s.encoded), std::nullopt);
    EXPECT_EQ(s.written, dumpJson(s.encoded));
    // JSON-RPC ids may be numbers or strings; the string holds quotes, so the id must be escaped
    // too.
    for (const Json& id : {Json(7), Json("call-\"1\"")}) {
      const std::string expected = generalLine(id, s.encoded, std::nullopt);
      mcp::WrittenResult line = mcp::writeResultLine(id, resultOf(s.finished()), jsontext::Output::kNoLimit);
      ASSERT_TRUE(line.line);
      EXPECT_EQ(line.size, expected.size());
      EXPECT_EQ(std::move(*line.line).joined(), expected);
    }
    // A surfaced error keeps the record as structured content beside the error's text.
    mcp::CallToolResult failed = resultOf(s.finished());
    // Marking happens after the finish, when the record is already in the result, and must change
    // the text item without touching the structured content.
    failed.markError("Database error: on connection 'm\u00e9': boom");
    mcp::WrittenResult line = mcp::writeResultLine(3, std::move(failed), jsontext::Output::kNoLimit);
    ASSERT_TRUE(line.line);
    EXPECT_EQ(std::move(*line.line).joined(), generalLine(3, s.encoded, "Database error: on connection 'm\u00e9': boom"));
  }
}

// The limit is checked on the bytes as they come: a line of exactly the limit goes out; one byte
// over keeps nothing but gives the size it would have taken.
TEST(OutputWire, TheReplyLimitIsCheckedOnTheWrittenBytes) {
  for (const Shape& s : shapes()) {
    SCOPED_TRACE(s.name);
    const size_t size = generalLine(1, s.encoded, std::nullopt).size();
    mcp::WrittenResult fits = mcp::writeResultLine(1, resultOf(s.finished()), size);
    ASSERT_TRUE(fits.line);
    EXPECT_EQ(fits.line->size(), size);
    // One byte less must refuse the line yet still count to its end: a 500-byte line under a limit
    // of 499 reports 500, not the point where it stopped.
    mcp::WrittenResult over = mcp::writeResultLine(1, resultOf(s.finished()), size - 1);
    EXPECT_FALSE(over.line);
    EXPECT_EQ(over.size, size);
  }
}

// A small record with a plain double and a list of doubles, to place a bad number both directly in
// a member and inside an array.
struct Measured {
  std::string unit;
  double value = 0;
  std::vector<double> samples;
};

}  // namespace
}  // namespace quenra::app

// The specialization must stand in a namespace that encloses quenra::record, and before the record
// functions are first used with Measured. That is why both namespaces are closed above and
// reopened below.
template <>
struct quenra::record::Describe<quenra::app::Measured> {
  using T = quenra::app::Measured;
  static constexpr auto fields = std::tuple{field("unit", &T::unit), field("value", &T::value),
                                            fieldOmitEmpty("samples", &T::samples)};
};

namespace quenra::app {
namespace {

// A number JSON cannot hold would be written as null, which its schema does not admit: the call
// fails as an output that breaks its schema, on either path.
TEST(OutputWire, ANumberJsonCannotHoldBreaksTheSchemaOnBothPaths) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // The bad number is tried as a member and as the second sample after a good one, which gives
    // four cases with NaN and infinity.
    for (const Measured& m : {Measured{"s", bad, {}}, Measured{"s", 1, {0.5, bad}}}) {
      // On this path the finish still succeeds, and the bad number comes to light only when the
      // line is written, as a rejection. The general path below already fails in the finish, with
      // a protocol error.
      auto outcome = mcp::finishRecordCall(mcp::TypedToolResult<Measured>{std::nullopt, m, std::nullopt});
      mcp::WrittenResult line = mcp::writeResultLine(1, resultOf(std::move(outcome)), jsontext::Output::kNoLimit);
      ASSERT_TRUE(line.rejected);
      EXPECT_NE(line.rejected->find("a number JSON cannot hold"), std::string::npos);
      auto general = mcp::finishTypedCall(std::nullopt, std::nullopt, outputSchemaFor<Measured>(),
                                          [&] { return record::toJson(m); });
      ASSERT_TRUE(std::holds_alternative<mcp::ProtocolError>(general));
      EXPECT_EQ(std::get<mcp::ProtocolError>(general).message.rfind("validating tool output: ", 0), 0u);
    }
  }
  // A finite value must pass. The literal line pins the key order, the escaped copy in the text
  // item, and the empty samples being left out of both copies.
  auto fine = mcp::finishRecordCall(mcp::TypedToolResult<Measured>{std::nullopt, Measured{"s", 0.25, {}}, std::nullopt});
  mcp::WrittenResult line = mcp::writeResultLine(1, resultOf(std::move(fine)), jsontext::Output::kNoLimit);
  ASSERT_TRUE(line.line);
  EXPECT_EQ(std::move(*line.line).joined(),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"unit\":\"s\",\"value\":0.25}","type":"text"}],"structuredContent":{"unit":"s","value":0.25}}})");
}

}  // namespace
}  // namespace quenra::app
