#include "app/server_builder.h"

#include "app/adapters.h"
#include "app/catalogue.h"
#include "app/instructions.h"
#include "app/reporter.h"
#include "app/version.h"
#include "db/database_execute.h"
#include "db/database_list_connections.h"
#include "db/database_schema.h"
#include "exec/shell_execute.h"
#include "files/edit_files.h"
#include "files/glob_files.h"
#include "files/grep_files.h"
#include "files/list_dir.h"
#include "files/read_files.h"
#include "files/write_files.h"

namespace quenra::app {

void registerCoreTools(ToolRegistrar&, const config::Config&, bool) {
  // docs_find_library, docs_query, python_execute and read_document register here.
}

void registerAgentTools(ToolRegistrar& reg, bool sshConfigured) {
  using namespace exec;
  reg.add<ShellExecuteInput, ShellExecuteOutput>(
      "shell_execute", shellExecuteDescription(sshConfigured),
      makeExecAdapter<ShellExecuteInput, ShellExecuteOutput>(shellExecute),
      applyRanges(inputSchemaFor<ShellExecuteInput>(), shellExecuteRanges()));
  reg.add<files::ListDirInput, files::ListDirOutput>(
      "list_dir", std::string(files::kListDirDescription),
      makeAdapter<files::ListDirInput, files::ListDirOutput>(files::listDir),
      applyRanges(inputSchemaFor<files::ListDirInput>(), files::listDirRanges()));
  reg.add<files::ReadFilesInput, files::ReadFilesOutput>(
      "read_files", std::string(files::kReadFilesDescription),
      makeContentAdapter<files::ReadFilesInput, files::ReadFilesOutput>(files::readFiles,
                                                                        files::buildReadFilesContent),
      applyRanges(inputSchemaFor<files::ReadFilesInput>(), files::readFilesRanges()));
  reg.add<files::GrepFilesInput, files::GrepFilesOutput>(
      "grep_files", std::string(files::kGrepFilesDescription),
      makeAdapter<files::GrepFilesInput, files::GrepFilesOutput>(
          [](const Context& ctx, const files::GrepFilesInput& in) { return files::grepFiles(ctx, in); }),
      applyRanges(inputSchemaFor<files::GrepFilesInput>(), files::grepFilesRanges()));
  reg.add<files::GlobFilesInput, files::GlobFilesOutput>(
      "glob_files", std::string(files::kGlobFilesDescription),
      makeAdapter<files::GlobFilesInput, files::GlobFilesOutput>(files::globFiles),
      applyRanges(inputSchemaFor<files::GlobFilesInput>(), files::globFilesRanges()));
  reg.add<files::WriteFilesInput, files::WriteFilesOutput>(
      "write_files", std::string(files::kWriteFilesDescription),
      makeAdapter<files::WriteFilesInput, files::WriteFilesOutput>(files::writeFiles),
      applyRanges(inputSchemaFor<files::WriteFilesInput>(), files::writeFilesRanges()));
  reg.add<files::EditFilesInput, files::EditFilesOutput>(
      "edit_files", std::string(files::kEditFilesDescription),
      makeAdapter<files::EditFilesInput, files::EditFilesOutput>(files::editFiles),
      applyRanges(inputSchemaFor<files::EditFilesInput>(), files::editFilesRanges()));
}

void registerDatabaseTools(ToolRegistrar& reg, const config::Config& cfg, db::DatabasePool& pool) {
  using namespace db;
  reg.add<mcp::NoArguments, DatabaseListConnectionsOutput>(
      "database_list_connections", std::string(kDatabaseListConnectionsDescription),
      makeStaticConfigAdapter<DatabaseListConnectionsOutput>(cfg, databaseListConnections));
  // Its own adapter: the handler also gets the call's Reporter, for confirmations.
  reg.add<DatabaseExecuteInput, DatabaseExecuteOutput>(
      "database_execute", std::string(kDatabaseExecuteDescription),
      [&cfg, &pool](mcp::ToolRequest& req, const DatabaseExecuteInput& in) {
        Reporter reporter = newReporter(&req);
        return finishExec<DatabaseExecuteOutput>(databaseExecute(req.ctx, cfg, pool, reporter, in));
      },
      applyRanges(inputSchemaFor<DatabaseExecuteInput>(), databaseExecuteRanges()));
  reg.add<DatabaseSchemaInput, DatabaseSchemaOutput>(
      "database_schema", std::string(kDatabaseSchemaDescription),
      makePoolAdapter<DatabaseSchemaInput, DatabaseSchemaOutput>(
          cfg, pool, [](const Context& ctx, const config::Config& c, DatabasePool& p, const DatabaseSchemaInput& in) {
            return databaseSchema(ctx, c, p, in);
          }));
}

Result<std::unique_ptr<mcp::Server>> buildServer(const config::Config& cfg, bool agentTools, ServerParts& parts) {
  bool anyConfirm = false;
  for (const auto& [name, db] : cfg.databases) anyConfirm = anyConfirm || db.confirmDestructive;
  destructiveConfirmConfigured.store(anyConfirm);

  bool webResearchEnabled = false;  // needs the web search key and a research agent
  bool advisorEnabled = false;      // needs an advisor
  mcp::ServerOptions options;
  options.instructions = buildInstructions(cfg, agentTools, webResearchEnabled, advisorEnabled);
  options.keepAlive = kKeepAliveInterval;
  auto server = std::make_unique<mcp::Server>(mcp::Implementation{"quenra-mcp", "Quenra MCP", getVersion()}, options);

  ToolRegistrar reg(*server);
  registerCoreTools(reg, cfg, agentTools);
  if (agentTools) registerAgentTools(reg, !cfg.sshServers.empty());
  if (!cfg.databases.empty()) registerDatabaseTools(reg, cfg, parts.databases);
  if (reg.firstError()) return fail(*reg.firstError());
  return server;
}

}  // namespace quenra::app
