#include "app/run.h"

#include "app/advisor_init.h"
#include "app/managed_ai.h"
#include "app/research_init.h"
#include "app/server_builder.h"
#include "config/config.h"
#include "db/pool.h"
#include "exec/output_files.h"
#include "mcp/transport.h"
#include "platform/stdio.h"
#include "redis/pool.h"
#include "ssh/pool.h"

namespace quenra::app {

Result<config::Config> loadRuntimeConfig() {
  auto cfg = config::load();
  if (!cfg) return fail(cfg.error());
  if (auto ok = validateManagedAIConfig(*cfg); !ok) return fail(ok.error());
  if (auto ok = validateAdvisorBounds(cfg->advisor); !ok) return fail(ok.error());
  // The bounds apply to what the research agent will receive, the managed profile applied.
  auto research = resolveResearchConfigForRuntime(cfg->research);
  if (!research) return fail(research.error());
  if (auto ok = validateResearchBounds(*research); !ok) return fail(ok.error());
  return cfg;
}

std::optional<Error> cleanShutdownError(const Context& shutdown, std::optional<Error> err) {
  if (err && shutdown.done() && err->is(Sentinel::Canceled)) return std::nullopt;
  return err;
}

Status run(const Context& shutdown, bool agentFlag) {
  auto cfg = loadRuntimeConfig();
  if (!cfg) return fail(cfg.error());
  bool agentTools = agentFlag || cfg->agentTools;

  // The client libraries (HTTP, PostgreSQL, MySQL) are loaded and set up on first use: their
  // set-up is safe on any thread, and most sessions use only some of them.
  exec::startOutputCleanup();  // spill files older than seven days, in the background
  // The pools start empty; connections open on first use.
  db::DatabasePool databases;
  ssh::SSHPool sshPool;
  redis::RedisPool redisPool;
  auto researcher = initConfiguredResearcher(shutdown, *cfg);
  AdvisorParts advisorParts = initConfiguredAdvisor(shutdown, *cfg, researcher);
  ServerParts parts{databases, sshPool, redisPool, researcher, advisorParts.advisor, advisorParts.store};
  auto closeAll = [&] {
    // In this order: the advisor session store (its error does not matter on the way out), the
    // Redis pool, the SSH pool, the database pool.
    if (advisorParts.store) (void)advisorParts.store->shutdown();
    redisPool.close();
    sshPool.close();
    databases.close();
  };
  auto server = buildServer(*cfg, agentTools, parts);
  if (!server) {
    closeAll();
    return fail(server.error());
  }

  auto transport = std::make_shared<mcp::ByteStreamTransport>(platform::readStdin, platform::writeStdout);
  auto served = (*server)->run(transport, shutdown);
  std::optional<Error> result = served ? std::nullopt : std::optional<Error>(served.error());
  result = cleanShutdownError(shutdown, result);

  closeAll();
  if (result) return fail(*result);
  return {};
}

}  // namespace quenra::app
