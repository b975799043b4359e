/*
 * Assembles the MCP server. buildServer derives the instructions and options from the
 * configuration and the parts already started, then passes one registrar through the tool groups
 * whose condition holds. Each group function pairs its tool definitions with what their handlers
 * need, such as an API key, a pool or the advisor binding. Errors during registration collect in
 * the registrar and are looked at once, at the end. The configuration and the pools have to
 * outlive the server, since handlers refer to them and do not own them.
 */
#include "app/server_builder.h"

#include "app/adapters.h"
#include "app/catalogue.h"
#include "app/instructions.h"
#include "app/reporter.h"
#include "app/version.h"
#include "advisor/advisor_continue.h"
#include "advisor/advisor_end.h"
#include "advisor/advisor_list_sessions.h"
#include "advisor/advisor_start.h"
#include "ai/web_research.h"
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
#include "redis/redis_execute.h"
#include "redis/redis_list_connections.h"
#include "ssh/sftp_transfer.h"
#include "ssh/ssh_execute.h"
#include "ssh/ssh_list_connections.h"
#include "web/web_crawl.h"
#include "web/web_extract.h"
#include "web/web_search.h"
#include "web/web_sitemap.h"

namespace quenra::app {

void registerCoreTools(ToolRegistrar& reg, const config::Config& cfg, bool agentTools) {
  // The documentation tools are registered even when the key is empty; no condition guards them
  // here.
  reg.bound(docs::docsFindLibraryTool(), cfg.docsAPIKey);
  reg.bound(docs::docsQueryTool(), cfg.docsAPIKey);
  reg.exec(exec::pythonExecuteTool());
  reg.plain(exec::readDocumentTool(agentTools));
}

void registerAgentTools(ToolRegistrar& reg, bool sshConfigured) {
  reg.exec(exec::shellExecuteTool(sshConfigured));
  reg.plain(files::listDirTool());
  auto readFiles = files::readFilesTool();
  // The adapter takes the handler together with buildReadFilesContent, the function that makes the
  // reply's content, which is why this tool goes through own and not plain.
  reg.own(readFiles, makeContentAdapter<files::ReadFilesInput, files::ReadFilesOutput>(
                         readFiles.handler, files::buildReadFilesContent));
  reg.plain(files::grepFilesTool());
  reg.plain(files::globFilesTool());
  reg.plain(files::writeFilesTool());
  reg.plain(files::editFilesTool());
}

void registerDatabaseTools(ToolRegistrar& reg, const config::Config& cfg, db::DatabasePool& pool) {
  reg.staticConfig(db::databaseListConnectionsTool(), cfg);
  auto execute = db::databaseExecuteTool();
  // The handler is copied into the lambda because the local execute is gone when this function
  // returns. cfg and pool are captured by reference, so the caller's objects must live as long as
  // the tool can be called.
  reg.own(execute, [&cfg, &pool, handler = execute.handler](mcp::ToolRequest& req, const db::DatabaseExecuteInput& in) {
    // Built anew for each call, since the progress channel and the session belong to the request.
    Reporter reporter = newReporter(&req);
    return finishExec<db::DatabaseExecuteOutput>(handler(req.ctx, cfg, pool, reporter, in));
  });
  // The schema tool is given the pool as a DatabaseProvider, while database_execute above works on
  // the DatabasePool itself.
  reg.pool(db::databaseSchemaTool(), cfg, static_cast<db::DatabaseProvider&>(pool));
}

void registerSSHTools(ToolRegistrar& reg, const config::Config& cfg, ssh::SSHPool& pool) {
  reg.staticConfig(ssh::sshListConnectionsTool(), cfg);
  reg.poolExec(ssh::sshExecuteTool(), cfg, pool);
  reg.progressExec(ssh::sftpTransferTool(), cfg, pool);
}

void registerRedisTools(ToolRegistrar& reg, const config::Config& cfg, redis::RedisPool& pool) {
  reg.staticConfig(redis::redisListConnectionsTool(), cfg);
  reg.pool(redis::redisExecuteTool(), cfg, static_cast<redis::RedisProvider&>(pool));
}

void registerWebTools(ToolRegistrar& reg, const config::Config& cfg,
                      const std::shared_ptr<ai::Researcher>& researcher) {
  // Search and extract are told whether web_research will stand beside them. The same null test
  // decides its registration below, so the two must stay in step.
  const bool webResearchRegistered = researcher != nullptr;
  reg.bound(web::webSearchTool(webResearchRegistered), cfg.webSearchAPIKey);
  reg.bound(web::webExtractTool(webResearchRegistered), cfg.webSearchAPIKey);
  reg.bound(web::webCrawlTool(), cfg.webSearchAPIKey);
  reg.bound(web::webSitemapTool(), cfg.webSearchAPIKey);
  if (researcher) {
    auto research = ai::webResearchTool();
    auto handler = research.handler;
    // The captured shared_ptr keeps the researcher alive as long as the registered tool; the inner
    // handler gets only a raw pointer that does not own it.
    reg.own(research, [researcher, handler](mcp::ToolRequest& req, const ai::WebResearchInput& in) {
      Reporter reporter = newReporter(&req);
      return finish<ai::WebResearchOutput>(handler(req.ctx, researcher.get(), in, reporter));
    });
  }
}

void registerAdvisorTools(ToolRegistrar& reg, const config::Config& cfg, const std::shared_ptr<advisor::Advisor>& adv,
                          const std::shared_ptr<advisor::SessionStore>& store) {
  // The default applies both when there are no advisor settings and when they leave maxTurns
  // unset; a configured 25 gives 25.
  const int64_t maxTurns =
      cfg.advisor ? cfg.advisor->maxTurns.value_or(advisor::kDefaultMaxTurns) : advisor::kDefaultMaxTurns;
  // Start and continue share one binding, so both work with the same turn limit, while listing and
  // ending sessions need only the store.
  const advisor::AdvisorBinding binding{adv, store, maxTurns};
  reg.reporting(advisor::advisorStartTool(), binding);
  reg.reporting(advisor::advisorContinueTool(), binding);
  reg.bound(advisor::advisorListSessionsTool(), store);
  reg.bound(advisor::advisorEndTool(), store);
}

Result<std::unique_ptr<mcp::Server>> buildServer(const config::Config& cfg, bool agentTools, ServerParts& parts) {
  // One database that asks for confirmation is enough: false, true, false gives true. With no
  // databases the flag is stored as false.
  bool anyConfirm = false;
  for (const auto& [name, db] : cfg.databases) anyConfirm = anyConfirm || db.confirmDestructive;
  destructiveConfirmConfigured.store(anyConfirm);

  // The key counts as well as the researcher, because web_research is registered only inside the
  // web group, which needs the key. Without this test the instructions could be built for a tool
  // that is not there.
  const bool webResearchEnabled = !cfg.webSearchAPIKey.empty() && parts.researcher != nullptr;
  const bool advisorEnabled = parts.advisor != nullptr;
  mcp::ServerOptions options;
  options.instructions = buildInstructions(cfg, agentTools, webResearchEnabled, advisorEnabled);
  options.keepAlive = kKeepAliveInterval;
  options.shutdownGrace = kShutdownGrace;
  auto server = std::make_unique<mcp::Server>(mcp::Implementation{"quenra-mcp", "Quenra MCP", getVersion()}, options);

  ToolRegistrar reg(*server);
  registerCoreTools(reg, cfg, agentTools);
  if (agentTools) registerAgentTools(reg, !cfg.sshServers.empty());
  if (!cfg.databases.empty()) registerDatabaseTools(reg, cfg, parts.databases);
  if (!cfg.sshServers.empty()) registerSSHTools(reg, cfg, parts.ssh);
  if (!cfg.redisInstances.empty()) registerRedisTools(reg, cfg, parts.redis);
  if (!cfg.webSearchAPIKey.empty()) registerWebTools(reg, cfg, parts.researcher);
  if (parts.advisor && parts.advisorStore) registerAdvisorTools(reg, cfg, parts.advisor, parts.advisorStore);
  // Registration carries on after an error, so this check must come after the last group. On
  // failure the partly filled server is destroyed with its unique_ptr.
  if (reg.firstError()) return fail(*reg.firstError());
  return server;
}

}  // namespace quenra::app
