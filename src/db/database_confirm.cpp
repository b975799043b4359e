/*
 * Asks the user before risky SQL runs. confirmDestructiveSQL is the gate: it gathers the risky
 * statements, puts them in a prompt with a schema for the reply, asks through the reporter and
 * judges the answer. No error means the caller may go on; an error means that the statements must
 * not run.
 */
#include "db/database_confirm.h"

#include <algorithm>

#include "core/format.h"
#include "core/utf8.h"

namespace quenra::db {
namespace {

Error refusal(std::string message) { return Error::kinded(ErrorKind::Validation, std::move(message)); }

}  // namespace

std::string riskySQLText(const std::vector<ClassifiedStatement>& statements) {
  std::string joined;
  bool first = true;
  for (const ClassifiedStatement& s : statements) {
    if (!s.risky) continue;
    // A flag and not joined.empty(), so that an empty first statement still gets its separator.
    if (!first) joined += '\n';
    joined += s.sql;
    first = false;
  }
  if (joined.size() > kConfirmSQLMaxBytes) {
    // headCut keeps the cut from splitting a character. The note is added after the cut, so the
    // result can exceed kConfirmSQLMaxBytes by its length.
    joined.resize(utf8::headCut(joined, kConfirmSQLMaxBytes));
    joined += "\n…(truncated)";
  }
  return joined;
}

std::string destructiveSQLPrompt(std::string_view connection, std::string_view sqlText) {
  return strprintf(
      "Confirm destructive SQL on %s?\n\n%s\n\nApprove to execute. Decline or cancel to abort without running any "
      "of the supplied statements.",
      quote(connection).c_str(), std::string(sqlText).c_str());
}

// The property name must match the key that confirmDestructiveSQL looks up in the answer.
Json destructiveSQLRequestedSchema(std::string_view connection) {
  Json confirm = {
      {"type", "boolean"},
      {"description", strprintf("Set to true to run the destructive SQL on %s.", quote(connection).c_str())}};
  return Json{{"type", "object"}, {"properties", {{"confirm", std::move(confirm)}}}, {"required", {"confirm"}}};
}

std::optional<Error> confirmDestructiveSQL(const Context& ctx, const Reporter& reporter, std::string_view connection,
                                           const std::vector<ClassifiedStatement>& statements) {
  if (std::none_of(statements.begin(), statements.end(), [](const ClassifiedStatement& s) { return s.risky; })) {
    return std::nullopt;
  }
  const std::string sqlText = riskySQLText(statements);
  auto answer =
      askConfirm(reporter, ctx, destructiveSQLPrompt(connection, sqlText), destructiveSQLRequestedSchema(connection));
  if (!answer) return refusal(strprintf("destructive-SQL confirmation failed: %s", answer.error().text().c_str()));
  // Must come before the action is judged: without a callback askConfirm reports "accept" with no
  // content, which the code below would refuse.
  if (!answer->supported) return std::nullopt;  // no way to ask: proceed, the reporter has warned
  const std::string& action = answer->action;
  // Accepting the dialog is not enough; the content must also hold confirm as the boolean true.
  // Missing content, false, 1 and the string "true" are all refused.
  if (action == "accept") {
    const Json* content = answer->content ? &*answer->content : nullptr;
    if (content && content->is_object()) {
      auto it = content->find("confirm");
      if (it != content->end() && it->is_boolean() && it->get<bool>()) return std::nullopt;
    }
    return refusal("destructive SQL not confirmed: confirm must be boolean true");
  }
  if (action == "decline") return refusal("destructive SQL declined by user");
  if (action == "cancel") return refusal("destructive SQL cancelled by user");
  // An action outside the three known ones counts as a refusal, so an unexpected reply does not
  // let the SQL run.
  return refusal(strprintf("unrecognised elicitation action %s", quote(action).c_str()));
}

}  // namespace quenra::db
