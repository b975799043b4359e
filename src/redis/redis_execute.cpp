/*
 * Runs one Redis command line for a tool call. redisExecute checks the input, splits the line into
 * arguments, fetches the client, sends the command under its own timeout and converts the reply to
 * JSON. The reply's size is bounded twice, by the client and again after conversion. Failures from
 * the pool onwards are wrapped with the connection name, while input errors go out as they are.
 */
#include "redis/redis_execute.h"

#include <chrono>

#include "core/format.h"
#include "core/reply_budget.h"
#include "core/validation.h"
#include "redis/command_parser.h"
#include "redis/value_convert.h"

namespace quenra::redis {

namespace {

using Outcome = ToolOutcome<RedisExecuteOutput>;

Error onConnection(const std::string& connection, const Error& cause) {
  return Error::kinded(ErrorKind::Redis, strprintf("on connection '%s'", connection.c_str()), cause);
}

// The message stresses that the command ran: refusing the reply of, say, an LPOP with a count does
// not put the items back, and a blind retry would pop more.
Error tooLargeForResult(const std::string& what) {
  return Error::plain(what +
                      ": the command ran, but its reply does not fit in a tool result; read large values in parts "
                      "(GETRANGE, LRANGE or ZRANGE with a range, HSCAN, SSCAN, ZSCAN or SCAN)");
}

}  // namespace

const std::string_view kRedisExecuteDescription =
    "Execute a single Redis command on a configured instance. Use for cache inspection or direct data operations; "
    "long-running blocking commands (SUBSCRIBE, BLPOP, MONITOR, WAIT, etc.) are not supported and will fail with a "
    "timeout error when the configured deadline elapses. Examples: 'GET key', 'SET key value', 'HGETALL hash', "
    "'LPUSH list item'. Returns the command reply in 'result' as JSON (string, number, array, or map per the "
    "command); non-UTF8 binary values are returned as {'type':'binary','base64':...}. Connection names come from "
    "`redis_list_connections`. Note: high-impact commands such as FLUSHDB, FLUSHALL, CONFIG, DEBUG, EVAL, and SCRIPT "
    "FLUSH are accepted but irreversible — verify the target connection before running them.";

RangeMap redisExecuteRanges() {
  RangeSpec timeout;
  // The same bounds as the validateRange call in redisExecute; the two have to change together.
  timeout.minimum = 1;
  timeout.maximum = static_cast<double>(kRedisMaxTimeoutSecs);
  return {{"timeout_secs", timeout}};
}

ToolOutcome<RedisExecuteOutput> redisExecute(const Context& ctx, const config::Config& cfg, RedisProvider& pool,
                                             const RedisExecuteInput& in) {
  if (auto err = requireField("connection", in.connection)) return Outcome::failed(*err);
  if (auto err = requireField("command", in.command)) return Outcome::failed(*err);
  auto args = parseRedisCommand(in.command);
  if (!args) return Outcome::failed(args.error());
  // A successful parse may still hold no arguments; stopping here keeps an empty list from
  // reaching command().
  if (args->empty()) return Outcome::failed(Error::kinded(ErrorKind::Validation, "command is empty"));
  if (auto err = validateRange("timeout_secs", in.timeoutSecs, 1, kRedisMaxTimeoutSecs)) return Outcome::failed(*err);
  const std::chrono::seconds timeout(in.timeoutSecs.value_or(kRedisDefaultTimeoutSecs));

  auto client = pool.get(ctx, cfg, in.connection);
  if (!client) return Outcome::failed(onConnection(in.connection, client.error()));

  // The timeout counts from here, after pool.get, so connecting and pinging a new client do not
  // use it up. The elapsed time likewise covers command() alone.
  const Context callCtx = ctx.withTimeout(timeout);
  const auto started = std::chrono::steady_clock::now();
  auto reply = (*client)->command(callCtx, *args);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!reply) {
    if (isReplyTooLarge(reply.error())) {
      return Outcome::failed(onConnection(in.connection, tooLargeForResult(reply.error().text())));
    }
    return Outcome::failed(onConnection(in.connection, reply.error()));
  }

  RedisExecuteOutput out;
  out.result = convertRedisValue(std::move(*reply));
  // Binary values grow by a third in Base64: the converted reply is what must fit.
  const size_t cost = replyCostOfJson(dumpJson(out.result));
  // 900 binary bytes become 1200 Base64 characters, so a reply the client accepted can still
  // exceed the budget here.
  if (cost > structuredOutputBudget()) {
    return Outcome::failed(onConnection(
        in.connection,
        tooLargeForResult(strprintf("reply needs %zu bytes as JSON, more than %zu", cost, structuredOutputBudget()))));
  }
  out.elapsed = formatElapsedMillis(elapsed);
  out.message = "Executed Redis command in " + out.elapsed;
  return Outcome::ok(std::move(out));
}

}  // namespace quenra::redis
