#pragma once

#include <memory>

#include "advisor/advisor.h"
#include "advisor/session_store.h"
#include "ai/researcher.h"
#include "config/config.h"
#include "db/pool.h"
#include "redis/pool.h"
#include "ssh/pool.h"
#include "core/error.h"
#include "mcp/server.h"

namespace quenra::app {

// The shared objects the tools are bound to; each outlives the server.
struct ServerParts {
  db::DatabasePool& databases;
  ssh::SSHPool& ssh;
  redis::RedisPool& redis;
  std::shared_ptr<ai::Researcher> researcher;  // null when no research agent started
  std::shared_ptr<advisor::Advisor> advisor;   // null when no advisor started
  std::shared_ptr<advisor::SessionStore> advisorStore;  // null when no advisor started
};

inline constexpr std::chrono::seconds kKeepAliveInterval{30};
// After a signal, how long cancelled calls get to stop: the process ends within two seconds.
inline constexpr std::chrono::seconds kShutdownGrace{1};

// The ready server: implementation record, instructions, keep-alive, and every tool group whose
// condition holds.
Result<std::unique_ptr<mcp::Server>> buildServer(const config::Config& cfg, bool agentTools, ServerParts& parts);

void registerCoreTools(class ToolRegistrar& reg, const config::Config& cfg, bool agentTools);
void registerAgentTools(ToolRegistrar& reg, bool sshConfigured);
void registerDatabaseTools(ToolRegistrar& reg, const config::Config& cfg, db::DatabasePool& pool);
void registerSSHTools(ToolRegistrar& reg, const config::Config& cfg, ssh::SSHPool& pool);
void registerRedisTools(ToolRegistrar& reg, const config::Config& cfg, redis::RedisPool& pool);
// web_research joins the four web tools when a research agent exists.
void registerWebTools(ToolRegistrar& reg, const config::Config& cfg, const std::shared_ptr<ai::Researcher>& researcher);
// The four advisor tools, bound to the advisor, its store and the session turn limit (MaxTurns, or 10).
void registerAdvisorTools(ToolRegistrar& reg, const config::Config& cfg, const std::shared_ptr<advisor::Advisor>& adv,
                          const std::shared_ptr<advisor::SessionStore>& store);

}  // namespace quenra::app
