/*
 * Checks the table of tools and the JSON schemas derived from C++ records. The table is tested on
 * its own first, then against a server built from a configuration, where each registered tool is
 * looked up by name and compared with its row. The schema tests take a small nested record through
 * generation, ranges and enums, and a hand-written schema through null removal. The record
 * descriptions must come before the first inputSchemaFor call on those records, because a template
 * cannot be specialised after it has been instantiated for that type.
 */
#include <gtest/gtest.h>

#include "app/catalogue.h"

#include <filesystem>
#include <sstream>

#include "advisor/sqlite_session_store.h"
#include "app/server_builder.h"
#include "redis/pool.h"
#include "ssh/pool.h"

namespace quenra::app {
namespace {

struct Inner {
  std::string name;
};
// Has one field of each shape the generator is tested on: a plain string, an optional integer, a
// list of nested records and a string map.
struct Sample {
  std::string path;
  std::optional<int64_t> max_lines;
  std::vector<Inner> files;
  std::map<std::string, std::string> params;
};

}  // namespace
}  // namespace quenra::app

// A specialisation has to stand in a namespace that encloses its template, so the test's
// namespaces are closed here and reopened below. Inner can still be named from outside, since
// members of an unnamed namespace are visible in the one around it.
template <>
struct quenra::record::Describe<quenra::app::Inner> {
  static constexpr auto fields = std::tuple{field("name", &quenra::app::Inner::name, "Name")};
};
template <>
struct quenra::record::Describe<quenra::app::Sample> {
  using S = quenra::app::Sample;
  // Each entry gives the JSON property name, the member it stands for and the description text.
  // The order here is also the order of the schema's "required" list.
  static constexpr auto fields =
      std::tuple{field("path", &S::path, "Absolute path"), field("max_lines", &S::max_lines, "Lines"),
                 field("files", &S::files, "Files"), field("params", &S::params, "Params")};
};

namespace quenra::app {
namespace {

// Supplies the non-null advisor that goes into the server parts together with the session store.
class QuietAdvisor : public advisor::Advisor {
 public:
  advisor::AdvisorCapabilities capabilities() const override { return {}; }
  Result<advisor::Consultation> consult(const Context&, const std::string&, const std::vector<ai::Message>&,
                                        const std::string&, const Reporter&) override {
    return advisor::Consultation{"advice", {}};
  }
};

TEST(Catalogue, RowsAreCompleteAndUnique) {
  const auto& rows = toolCatalogue();
  // An exact count, so adding or removing a tool has to be matched here.
  EXPECT_EQ(rows.size(), 28u);
  std::set<std::string_view> names;
  // insert reports false for a name already in the set, which makes a duplicate row fail under its
  // own name.
  for (const auto& r : rows) EXPECT_TRUE(names.insert(r.name).second) << r.name;
  auto start = findCatalogueEntry("advisor_start");
  ASSERT_NE(start, nullptr);
  // Compared as an optional because an explicit false differs from a hint that was never given.
  // The read_files row below has the latter.
  EXPECT_EQ(start->annotations.destructiveHint, std::optional<bool>(false));
  auto end = findCatalogueEntry("advisor_end");
  EXPECT_TRUE(end->annotations.idempotentHint);
  EXPECT_EQ(findCatalogueEntry("read_files")->annotations.destructiveHint, std::nullopt);
  EXPECT_EQ(findCatalogueEntry("nope"), nullptr);
}

// Whether the schema has a property of that name, at the top or inside (files[].line_ranges).
bool hasProperty(const Json& schema, const std::string& name) {
  // Ends the recursion at anything that is not an object, so the lookups below run on objects
  // only.
  if (!schema.is_object()) return false;
  if (auto props = schema.find("properties"); props != schema.end()) {
    if (props->contains(name)) return true;
    // For line_ranges the top level has no match, so the search enters "files". That has no
    // properties of its own but has "items", whose properties hold the name. Value schemas under
    // additionalProperties are not searched.
    for (const auto& [key, sub] : props->items()) {
      if (hasProperty(sub, name)) return true;
    }
  }
  auto items = schema.find("items");
  return items != schema.end() && hasProperty(*items, name);
}

// What the server does with a tool's calls comes from its row: the heartbeat, and the parameters an
// answer over the reply limit names, which must be the tool's own.
TEST(Catalogue, RegisteredToolsCarryTheirRowsHeartbeatAndHint) {
  config::Config cfg;
  config::DatabaseConfig db;
  db.name = "local";
  db.kind = config::DatabaseKind::SQLite;
  // The path need not exist: the server is expected to build without this database being there.
  db.database = "/nonexistent/catalogue-test.db";
  cfg.databases[db.name] = db;
  config::RedisConfig cache;
  cache.name = "cache";
  cache.host = "127.0.0.1";
  cfg.redisInstances[cache.name] = cache;
  config::SSHServerConfig box;
  box.name = "box";
  box.host = "127.0.0.1";
  box.port = 22;
  box.user = "quenra";
  cfg.sshServers[box.name] = box;
  cfg.webSearchAPIKey = "key";
  db::DatabasePool pool;
  ssh::SSHPool sshPool;
  redis::RedisPool redisPool;
  // The process id in the path keeps test runs in parallel processes from sharing a database file.
  const std::string dbPath =
      (std::filesystem::temp_directory_path() / ("quenra-catalogue-" + std::to_string(::getpid())) / "s.db").string();
  auto store = advisor::newSQLiteSessionStore(dbPath, std::chrono::minutes(30));
  ASSERT_TRUE(store) << store.error().text();
  ServerParts parts{pool, sshPool, redisPool, nullptr, std::make_shared<QuietAdvisor>(), *store};
  auto server = buildServer(cfg, /*agentTools=*/true, parts);
  ASSERT_TRUE(server) << server.error().text();
  std::set<std::string> advisorTools;
  // Words that join parameter names in a hint. Every other word must be a property of the tool, so
  // a hint like "fewer files, max_lines" would have "files" and "max_lines" checked. New joining
  // words have to be added here.
  const std::set<std::string> fillers = {"or", "and", "fewer"};
  size_t checked = 0;
  for (const auto& tool : (*server)->tools()) {
    SCOPED_TRACE(tool.name);
    const CatalogueEntry* row = findCatalogueEntry(tool.name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(tool.heartbeat, row->heartbeat);
    EXPECT_EQ(tool.smallerResultHint, row->smallerResult);
    std::istringstream words(tool.smallerResultHint);
    for (std::string word; words >> word;) {
      // Extraction with >> never yields an empty word, so back() has a character to read.
      if (word.back() == ',') word.pop_back();
      if (fillers.count(word) == 0) {
        EXPECT_TRUE(hasProperty(tool.inputSchema, word)) << word;
      }
    }
    if (row->group == ToolGroup::Advisor) advisorTools.insert(tool.name);
    if (tool.name == "advisor_end") {
      EXPECT_EQ(tool.inputSchema["properties"]["reason"]["enum"], Json({"resolved", "abandoned", "switched_approach"}));
      EXPECT_EQ(tool.inputSchema["required"], Json({"session_id"}));
    }
    if (tool.name == "advisor_list_sessions") {
      // A tool without parameters still gets an explicit empty "properties" object and refuses
      // extra arguments.
      EXPECT_EQ(tool.inputSchema,
                Json({{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}}));
    }
    if (tool.name == "advisor_start") {
      EXPECT_EQ(tool.inputSchema["required"], Json({"task", "situation", "question"}));
      EXPECT_EQ(tool.heartbeat, mcp::ProgressHeartbeat::Continue);
    }
    ++checked;
  }
  // Keeps the loop from passing merely because the server registered few tools or none.
  EXPECT_GE(checked, 10u);
  // This equality also proves that the name-specific checks in the loop were reached.
  EXPECT_EQ(advisorTools,
            (std::set<std::string>{"advisor_start", "advisor_continue", "advisor_list_sessions", "advisor_end"}));
  // The store is shut down before its directory is deleted.
  EXPECT_TRUE((*store)->shutdown());
  std::filesystem::remove_all(std::filesystem::path(dbPath).parent_path());
  EXPECT_EQ(findCatalogueEntry("shell_execute")->heartbeat, mcp::ProgressHeartbeat::Elapsed);
  EXPECT_EQ(findCatalogueEntry("sftp_transfer")->heartbeat, mcp::ProgressHeartbeat::Continue);
  EXPECT_EQ(findCatalogueEntry("list_dir")->heartbeat, mcp::ProgressHeartbeat::Off);
}

TEST(Schemas, GeneratedFromRecords) {
  Json s = inputSchemaFor<Sample>();
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["additionalProperties"], false);
  // Only the optional field is left out. A list or a map is required even though it may be empty.
  EXPECT_EQ(s["required"], Json({"path", "files", "params"}));
  // The optional shows up as a plain integer type, with no "null" beside it.
  EXPECT_EQ(s["properties"]["max_lines"], Json({{"type", "integer"}, {"description", "Lines"}}));
  EXPECT_EQ(s["properties"]["files"]["items"]["additionalProperties"], false);
  EXPECT_EQ(s["properties"]["files"]["items"]["required"], Json({"name"}));
  EXPECT_EQ(s["properties"]["params"]["additionalProperties"], Json({{"type", "string"}}));
}

TEST(Schemas, DenullifyRemovesNullEverywhere) {
  // Covers each outcome of removing "null" from a type list. One remaining type becomes a plain
  // string, two or more stay a list in their order, and a list of nothing but "null" loses the
  // "type" key. The nested places check that "items" and "additionalProperties" are handled too.
  Json s = {{"type", {"object", "null"}},
            {"properties",
             {{"a", {{"type", {"null", "string"}}}},
              {"b", {{"type", {"null"}}}},
              {"c", {{"type", {"null", "integer", "string"}}}},
              {"d", {{"type", {"array", "null"}}, {"items", {{"type", {"null", "string"}}}}}}}},
            {"additionalProperties", {{"type", {"null", "boolean"}}}}};
  Json out = denullifyOptionalProperties(s);
  EXPECT_EQ(out["type"], "object");
  EXPECT_EQ(out["properties"]["a"]["type"], "string");
  EXPECT_FALSE(out["properties"]["b"].contains("type"));
  EXPECT_EQ(out["properties"]["c"]["type"], Json({"integer", "string"}));
  EXPECT_EQ(out["properties"]["d"]["items"]["type"], "string");
  EXPECT_EQ(out["additionalProperties"]["type"], "boolean");
}

TEST(Schemas, RangesAndEnumsByName) {
  // The four slots are minimum, maximum, minItems and maxItems, and an empty slot adds no
  // constraint.
  RangeMap ranges{{"max_lines", {1, 1000000, std::nullopt, std::nullopt}},
                  {"files", {std::nullopt, std::nullopt, 1, 16}}};
  auto s = applyRanges(inputSchemaFor<Sample>(), ranges);
  ASSERT_TRUE(s);
  // Compared as text because the JSON library treats 1 and 1.0 as equal, and the schema must print
  // the integer form.
  EXPECT_EQ(dumpJson((*s)["properties"]["max_lines"]["minimum"]), "1");
  EXPECT_EQ((*s)["properties"]["max_lines"]["maximum"], 1000000);
  EXPECT_EQ((*s)["properties"]["files"]["minItems"], 1);
  EXPECT_EQ((*s)["properties"]["files"]["maxItems"], 16);

  // A misspelt name is an error, so a range cannot get lost unnoticed when a field is renamed.
  auto bad = applyRanges(inputSchemaFor<Sample>(), {{"max_line", {1, 2, std::nullopt, std::nullopt}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "range schema missing property \"max_line\"");

  // The values keep the order given, "b" before "a"; they are not sorted.
  auto e = mustEnumInputSchema<Sample>({{"path", {"b", "a"}}});
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["properties"]["path"]["enum"], Json({"b", "a"}));
  EXPECT_EQ(mustEnumInputSchema<Sample>({{"kind", {"x"}}}).error().text(),
            "enum input schema missing property \"kind\"");
}

}  // namespace
}  // namespace quenra::app
