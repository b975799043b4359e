#include "db/sql/pg_parser.h"

#include <pg_query.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sql/text.h"

namespace quenra::db {

namespace {

using nlohmann::json;

constexpr std::string_view kQuery = "query";
constexpr std::string_view kMutation = "mutation";
constexpr std::string_view kDDL = "ddl";

bool isMutationNode(std::string_view type) {
  return type == "InsertStmt" || type == "UpdateStmt" || type == "DeleteStmt" || type == "MergeStmt";
}

// The parse tree as JSON, or nothing when the text does not parse. The parser keeps its memory in
// per-thread contexts that live until the thread ends (pg_query_exit must never run on a worker
// thread), so concurrent calls need no lock.
std::optional<json> parseTree(std::string_view statement) {
  // The parser reads a C string: a statement holding a NUL byte would be judged by its head alone.
  if (statement.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(statement);
  PgQueryParseResult result = pg_query_parse(text.c_str());
  std::unique_ptr<PgQueryParseResult, void (*)(PgQueryParseResult*)> guard(
      &result, [](PgQueryParseResult* r) { pg_query_free_parse_result(*r); });
  if (result.error != nullptr || result.parse_tree == nullptr) return std::nullopt;
  json tree = json::parse(result.parse_tree, nullptr, /*allow_exceptions=*/false);
  if (tree.is_discarded()) return std::nullopt;
  return tree;
}

// A node is an object with one member named after its type ({"SelectStmt": {...}}).
std::string_view nodeType(const json& node) {
  if (!node.is_object() || node.size() != 1) return {};
  return node.begin().key();
}

// Whether a member with one of the names appears anywhere below node. Iterative, because parse
// trees of machine-written SQL can nest deeply.
template <class Match>
bool containsKey(const json& node, Match match) {
  std::vector<const json*> pending{&node};
  while (!pending.empty()) {
    const json* current = pending.back();
    pending.pop_back();
    if (current->is_object()) {
      for (auto it = current->begin(); it != current->end(); ++it) {
        if (match(std::string_view(it.key()))) return true;
        if (it->is_structured()) pending.push_back(&*it);
      }
    } else if (current->is_array()) {
      for (const json& element : *current) {
        if (element.is_structured()) pending.push_back(&element);
      }
    }
  }
  return false;
}

// Kind of a SELECT (set operations included). SELECT ... INTO creates a table, and a SELECT whose
// WITH clause holds INSERT, UPDATE, DELETE or MERGE changes rows: the parser calls both SELECT.
std::string_view selectKind(const json& select) {
  if (containsKey(select, [](std::string_view key) { return key == "intoClause"; })) return kDDL;
  if (containsKey(select, isMutationNode)) return kMutation;
  return kQuery;
}

std::string_view treeKind(const json& node) {
  std::string_view type = nodeType(node);
  if (type == "SelectStmt") return selectKind(node.begin().value());
  if (isMutationNode(type)) return kMutation;
  if (type == "CreateStmt" || type == "CreateTableAsStmt" || type == "ViewStmt" || type == "DropStmt" ||
      type == "TruncateStmt") {
    return kDDL;  // CreateTableAsStmt covers CREATE TABLE AS and CREATE MATERIALIZED VIEW
  }
  return {};
}

bool changesDataKind(std::string_view kind) { return kind == kMutation || kind == kDDL; }

// EXPLAIN runs the explained statement only with ANALYZE switched on: given bare, or with a value
// other than one of the false spellings PostgreSQL accepts.
bool explainAnalyzes(const json& explain) {
  auto options = explain.find("options");
  if (options == explain.end() || !options->is_array()) return false;
  for (const json& option : *options) {
    if (nodeType(option) != "DefElem") continue;
    const json& elem = option.begin().value();
    if (elem.value("defname", "") != "analyze") continue;
    auto arg = elem.find("arg");
    if (arg == elem.end()) return true;
    std::string_view argType = nodeType(*arg);
    if (argType.empty()) return true;
    const json& value = arg->begin().value();
    if (argType == "Integer") return value.value("ival", 0) != 0;
    if (argType == "Boolean") return value.value("boolval", false);
    if (argType == "String") {
      std::string text = upperASCII(value.value("sval", ""));
      bool spellsFalse = (!text.empty() && std::string_view("FALSE").starts_with(text)) || text == "NO" ||
                         text == "OFF" || text == "0";
      return !spellsFalse;
    }
    return true;
  }
  return false;
}

// Statements that hold another one and run it: EXPLAIN ANALYZE, and PREPARE (whose EXECUTE may
// follow in the same script or on the same pooled connection later).
bool runsInnerChange(const json& node) {
  std::string_view type = nodeType(node);
  if (type != "ExplainStmt" && type != "PrepareStmt") return false;
  const json& body = node.begin().value();
  auto inner = body.find("query");
  if (inner == body.end()) return false;
  if (type == "ExplainStmt" && !explainAnalyzes(body)) return false;
  return changesDataKind(treeKind(*inner));
}

std::optional<ParsedSQLStatement> readStatement(std::string_view statement) {
  std::optional<json> tree = parseTree(statement);
  if (!tree) return std::nullopt;
  auto stmts = tree->find("stmts");
  if (stmts == tree->end() || !stmts->is_array() || stmts->empty()) return std::nullopt;

  ParsedSQLStatement parsed;
  for (const json& entry : *stmts) {
    auto stmt = entry.find("stmt");
    if (stmt == entry.end()) continue;
    std::string_view kind = treeKind(*stmt);
    if (stmts->size() == 1) parsed.kind = kind;
    parsed.changesData = parsed.changesData || changesDataKind(kind) || runsInnerChange(*stmt);
  }
  return parsed;
}

}  // namespace

std::optional<ParsedSQLStatement> parseSQLStatement(std::string_view statement) {
  try {
    return readStatement(statement);
  } catch (const std::exception&) {
    return std::nullopt;  // a tree of unexpected shape: let the keyword table decide
  }
}

}  // namespace quenra::db
