/*
 * Declares the listing tool: a record per server, the result that holds them, and the functions
 * that fill and register it. sshListConnections needs just the configuration, and the tool takes
 * no arguments from its caller. The Describe specialisations set the key under which a member
 * appears in the output.
 */
#pragma once

// ssh_list_connections: the configured SSH servers, without passwords or key paths.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "core/record.h"
#include "core/tool_types.h"

namespace quenra::ssh {

// sshListConnections fills this by position, in declaration order. Most members are strings, so
// swapping two of them here would still compile and put values under the wrong names.
struct SSHConnectionInfo {
  std::string name;
  std::string description;
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string authMethod;  // "key" whenever a key file is set, otherwise "password"
};

struct SSHListConnectionsOutput {
  std::string message;
  std::vector<SSHConnectionInfo> connections;
  // Equals connections.size(), since this list is not truncated.
  int64_t total = 0;
};

extern const std::string_view kSSHListConnectionsDescription;

// One entry per configured server, sorted by name in byte order. Never fails.
ToolOutcome<SSHListConnectionsOutput> sshListConnections(const config::Config& cfg);

inline auto sshListConnectionsTool() {
  return toolSpec<NoArguments, SSHListConnectionsOutput>("ssh_list_connections",
                                                         std::string(kSSHListConnectionsDescription), &sshListConnections);
}

}  // namespace quenra::ssh

template <>
struct quenra::record::Describe<quenra::ssh::SSHConnectionInfo> {
  using T = quenra::ssh::SSHConnectionInfo;
  // An empty description is left out of the output; the other keys are present even when their
  // value is empty.
  static constexpr auto fields = std::tuple{field("name", &T::name, "Connection name"),
                                            fieldOmitEmpty("description", &T::description, "Connection description"),
                                            field("host", &T::host, "Host address"),
                                            field("port", &T::port, "Port number"),
                                            field("user", &T::user, "Username"),
                                            field("auth_method", &T::authMethod,
                                                  "Authentication method (key or password)")};
};

template <>
struct quenra::record::Describe<quenra::ssh::SSHListConnectionsOutput> {
  using T = quenra::ssh::SSHListConnectionsOutput;
  static constexpr auto fields =
      std::tuple{field("message", &T::message, "Human-readable status message"),
                 field("connections", &T::connections, "List of configured SSH connections"),
                 field("total", &T::total, "Total number of configured SSH connections")};
};
