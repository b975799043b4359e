/*
 * Copies the configured servers into a list sorted by name, reading only the configuration, so no
 * connection is opened.
 */
#include "ssh/ssh_list_connections.h"

#include <algorithm>

#include "db/tools_common.h"

namespace quenra::ssh {

const std::string_view kSSHListConnectionsDescription =
    "List all configured SSH server connections. The returned names are what `ssh_execute` and `sftp_transfer` "
    "take as their `connection`. Returns connection details: name, host, port, and username.";

ToolOutcome<SSHListConnectionsOutput> sshListConnections(const config::Config& cfg) {
  SSHListConnectionsOutput out;
  out.connections.reserve(cfg.sshServers.size());
  for (const auto& [key, server] : cfg.sshServers) {
    // Field by field: the password and the key path never reach the output.
    out.connections.push_back({server.name, server.description, server.host, server.port, server.user,
                               server.keyFile.empty() ? "password" : "key"});
  }
  // std::string compares bytes, so "Zeta" comes before "alpha". Sorting makes the order
  // independent of how the configuration's container iterates.
  std::sort(out.connections.begin(), out.connections.end(),
            [](const SSHConnectionInfo& a, const SSHConnectionInfo& b) { return a.name < b.name; });
  // An empty configuration gives an empty list with total 0 and still succeeds.
  out.total = static_cast<int64_t>(out.connections.size());
  out.message = db::connectionListMessage("SSH", out.total);
  return ToolOutcome<SSHListConnectionsOutput>::ok(std::move(out));
}

}  // namespace quenra::ssh
