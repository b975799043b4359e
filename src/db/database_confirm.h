#pragma once

// Asking the user before destructive SQL runs on a connection that wants confirmation. One answer
// covers the whole script: after a refusal none of its statements has run.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/reporter.h"
#include "db/sql/classify.h"

namespace quenra::db {

// The joined risky statements are cut to this many bytes, on a character boundary.
inline constexpr size_t kConfirmSQLMaxBytes = 4096;

// The risky statements' texts joined by "\n", cut after kConfirmSQLMaxBytes with "\n…(truncated)";
// empty when no statement is risky.
std::string riskySQLText(const std::vector<ClassifiedStatement>& statements);

// "Confirm destructive SQL on %q?\n\n%s\n\nApprove to execute. ..."
std::string destructiveSQLPrompt(std::string_view connection, std::string_view sqlText);

// An object with the one required boolean property "confirm".
Json destructiveSQLRequestedSchema(std::string_view connection);

// Nothing when the statements may run: none is risky, the client cannot be asked (fail-open), or
// the user accepted with confirm set to true. Otherwise the Validation error that ends the call.
std::optional<Error> confirmDestructiveSQL(const Context& ctx, const Reporter& reporter, std::string_view connection,
                                           const std::vector<ClassifiedStatement>& statements);

}  // namespace quenra::db
