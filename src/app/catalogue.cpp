/*
 * Holds the fixed table of tools and turns its rows into the definitions that ToolRegistrar
 * registers. definitionFor looks a tool up by name and copies its row into a definition, leaving
 * both schemas for ToolRegistrar::add to fill. The schema helpers take JSON by value and hand back
 * a changed copy: "null" is stripped from type lists first, then ranges and enums are written onto
 * top-level properties. A name that matches no row or no property becomes an error, and the
 * registrar keeps the first one it meets.
 */
#include "app/catalogue.h"

#include "core/format.h"

namespace quenra::app {

namespace {

// readOnly and idempotent are written only when true; destructive and openWorld whenever set.
constexpr mcp::ToolAnnotations hints(bool readOnly, std::optional<bool> destructive, bool idempotent,
                                     std::optional<bool> openWorld) {
  // The values go in by position, and a bool converts silently to an optional<bool>, so a swapped
  // pair can still compile.
  return mcp::ToolAnnotations{readOnly, destructive, idempotent, openWorld};
}
// A third state beside true and false. The read-only rows leave destructive unset, while every row
// that can change something states it.
constexpr std::optional<bool> unset = std::nullopt;

}  // namespace

const std::vector<CatalogueEntry>& toolCatalogue() {
  // Heartbeat: Elapsed for tools that wait on something outside the process, Continue for those that
  // also report their own progress.
  constexpr auto none = mcp::ProgressHeartbeat::Off;
  constexpr auto elapsed = mcp::ProgressHeartbeat::Elapsed;
  constexpr auto continued = mcp::ProgressHeartbeat::Continue;
  // Built on the first call and unchanged afterwards, so row addresses stay valid until static
  // destruction and findCatalogueEntry can hand them out. The texts are views of string literals,
  // which need no owner.
  static const std::vector<CatalogueEntry> rows = {
      {"docs_find_library", "Find docs library", hints(true, unset, false, true), ToolGroup::Core, elapsed, ""},
      {"docs_query", "Query documentation", hints(true, unset, false, true), ToolGroup::Core, elapsed, ""},
      {"python_execute", "Run Python", hints(false, true, false, true), ToolGroup::Core, elapsed, ""},
      {"read_document", "Read document", hints(true, unset, false, true), ToolGroup::Core, elapsed, ""},
      {"shell_execute", "Run shell command", hints(false, true, false, true), ToolGroup::Agent, elapsed, ""},
      {"list_dir", "List directory", hints(true, unset, false, false), ToolGroup::Agent, none, "max_entries or depth"},
      {"read_files", "Read files", hints(true, unset, false, false), ToolGroup::Agent, none,
       "max_lines, line_ranges or offset and limit, or fewer files"},
      {"grep_files", "Grep files", hints(true, unset, false, false), ToolGroup::Agent, none, "limit"},
      {"glob_files", "Glob files", hints(true, unset, false, false), ToolGroup::Agent, none, "limit"},
      {"write_files", "Write files", hints(false, true, false, false), ToolGroup::Agent, none, ""},
      {"edit_files", "Edit files", hints(false, true, false, false), ToolGroup::Agent, none, ""},
      {"database_list_connections", "List database connections", hints(true, unset, false, false),
       ToolGroup::Database, none, ""},
      {"database_execute", "Execute SQL", hints(false, true, false, true), ToolGroup::Database, elapsed, "max_rows"},
      {"database_schema", "Inspect database schema", hints(true, unset, false, true), ToolGroup::Database, elapsed,
       "tables"},
      {"ssh_list_connections", "List SSH connections", hints(true, unset, false, false), ToolGroup::SSH, none, ""},
      {"ssh_execute", "Run SSH command", hints(false, true, false, true), ToolGroup::SSH, elapsed, ""},
      {"sftp_transfer", "Transfer files over SFTP", hints(false, true, false, true), ToolGroup::SSH, continued, ""},
      {"redis_list_connections", "List Redis connections", hints(true, unset, false, false), ToolGroup::Redis, none,
       ""},
      {"redis_execute", "Run Redis command", hints(false, true, false, true), ToolGroup::Redis, elapsed, ""},
      {"web_search", "Search the web", hints(true, unset, false, true), ToolGroup::Web, elapsed, "max_results"},
      {"web_extract", "Extract web pages", hints(true, unset, false, true), ToolGroup::Web, elapsed, "fewer urls"},
      {"web_crawl", "Crawl website", hints(true, unset, false, true), ToolGroup::Web, elapsed,
       "limit, max_depth or max_breadth"},
      {"web_sitemap", "Discover site URLs", hints(true, unset, false, true), ToolGroup::Web, elapsed, "limit"},
      {"web_research", "Research the web", hints(true, unset, false, true), ToolGroup::Web, continued, ""},
      {"advisor_start", "Start advisor consultation", hints(false, false, false, true), ToolGroup::Advisor, continued,
       ""},
      {"advisor_continue", "Continue advisor consultation", hints(false, false, false, true), ToolGroup::Advisor,
       continued, ""},
      {"advisor_list_sessions", "List advisor sessions", hints(true, unset, false, false), ToolGroup::Advisor, none,
       ""},
      {"advisor_end", "End advisor consultation", hints(false, true, true, false), ToolGroup::Advisor, none, ""},
  };
  return rows;
}

const CatalogueEntry* findCatalogueEntry(std::string_view name) {
  for (const auto& row : toolCatalogue()) {
    // The match is exact and case-sensitive. The pointer refers into the shared table, so the
    // caller must not free it.
    if (row.name == name) return &row;
  }
  return nullptr;
}

Json denullifyOptionalProperties(Json schema) {
  // A schema position may hold a plain boolean, such as additionalProperties: false; it comes back
  // unchanged.
  if (!schema.is_object()) return schema;
  // Only a list is filtered. A type written as a single string is left alone.
  if (auto t = schema.find("type"); t != schema.end() && t->is_array()) {
    Json kept = Json::array();
    for (const auto& type : *t) {
      if (type != "null") kept.push_back(type);
    }
    // ["null", "integer"] becomes "integer", ["string", "null", "integer"] becomes ["string",
    // "integer"], and ["null"] loses the key, because an empty type list is not valid JSON Schema.
    if (kept.empty()) schema.erase("type");
    else if (kept.size() == 1) schema["type"] = kept[0];
    else schema["type"] = kept;
  }
  // These keys map names to schemas, so the recursion enters each value and not the map itself.
  // Otherwise a property that happens to be called "type" would be read as the keyword.
  for (const char* key : {"properties", "$defs", "definitions"}) {
    if (auto it = schema.find(key); it != schema.end() && it->is_object()) {
      for (auto& [name, sub] : it->items()) sub = denullifyOptionalProperties(std::move(sub));
    }
  }
  // These keys hold a schema directly, so the value itself is passed down and replaced by the
  // result.
  for (const char* key : {"items", "additionalProperties"}) {
    if (auto it = schema.find(key); it != schema.end()) *it = denullifyOptionalProperties(std::move(*it));
  }
  return schema;
}

namespace {
// Integral bounds are written as integers (1, not 1.0).
Json numberJson(double v) {
  // A value that survives the trip through int64_t is integral: 100.0 gives 100, while 0.5
  // truncates to 0, differs, and stays a double.
  if (v == static_cast<double>(static_cast<int64_t>(v))) return Json(static_cast<int64_t>(v));
  return Json(v);
}
}  // namespace

Result<Json> applyRanges(Json schema, const RangeMap& ranges) {
  for (const auto& [name, spec] : ranges) {
    auto props = schema.find("properties");
    if (props == schema.end() || !props->contains(name)) {
      // The bounds already set are on the local copy, which is dropped here, so the caller gets
      // either the whole set or an error.
      return fail(Error::plain("range schema missing property " + quote(name)));
    }
    Json& prop = (*props)[name];
    // What counts is whether a bound is present, not its value, so a minimum of 0 is still
    // written. Absent bounds leave the property's own keywords as they were.
    if (spec.minimum) prop["minimum"] = numberJson(*spec.minimum);
    if (spec.maximum) prop["maximum"] = numberJson(*spec.maximum);
    if (spec.minItems) prop["minItems"] = *spec.minItems;
    if (spec.maxItems) prop["maxItems"] = *spec.maxItems;
  }
  return schema;
}

Result<Json> applyEnums(Json schema, const EnumMap& enums) {
  for (const auto& [name, values] : enums) {
    // Follows the same all-or-nothing rule as applyRanges. An enum already on the property is
    // replaced, not merged.
    auto props = schema.find("properties");
    if (props == schema.end() || !props->contains(name)) {
      return fail(Error::plain("enum input schema missing property " + quote(name)));
    }
    (*props)[name]["enum"] = values;
  }
  return schema;
}

std::optional<mcp::ToolDefinition> ToolRegistrar::definitionFor(std::string_view name, std::string description) {
  const CatalogueEntry* row = findCatalogueEntry(name);
  if (row == nullptr) {
    // The error is stored and not returned. add sees the empty result and skips this tool, and
    // later registrations still run, so the caller must look at firstError once they are done.
    keep(Error::plain("tool " + quote(name) + " is not in the catalogue"));
    return std::nullopt;
  }
  mcp::ToolDefinition def;
  def.name = std::string(row->name);
  def.title = std::string(row->title);
  // The description comes from the tool's spec; the other texts come from the catalogue row.
  def.description = std::move(description);
  def.annotations = row->annotations;
  def.heartbeat = row->heartbeat;
  def.smallerResultHint = std::string(row->smallerResult);
  return def;
}

}  // namespace quenra::app
