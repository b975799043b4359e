#include "app/server_builder.h"

#include "app/adapters.h"
#include "app/catalogue.h"
#include "app/instructions.h"
#include "app/reporter.h"
#include "app/version.h"
#include "exec/shell_execute.h"
#include "files/read_files.h"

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
  // list_dir registers here.
  reg.add<files::ReadFilesInput, files::ReadFilesOutput>(
      "read_files", std::string(files::kReadFilesDescription),
      makeContentAdapter<files::ReadFilesInput, files::ReadFilesOutput>(files::readFiles,
                                                                        files::buildReadFilesContent),
      applyRanges(inputSchemaFor<files::ReadFilesInput>(), files::readFilesRanges()));
  // grep_files, glob_files, write_files and edit_files follow, in that order.
}

Result<std::unique_ptr<mcp::Server>> buildServer(const config::Config& cfg, bool agentTools, ServerParts&) {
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
  if (reg.firstError()) return fail(*reg.firstError());
  return server;
}

}  // namespace quenra::app
