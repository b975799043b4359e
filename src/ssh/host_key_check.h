#pragma once

// How a new connection checks the server's host key: strictly against the user's and the
// system's known_hosts files, unless the connection's own insecure_ignore_host_key says not to.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "ssh/known_hosts.h"

namespace quenra::ssh {

// Called during the handshake with the address dialled ("host:port") and the server's key; an
// error refuses the connection.
using HostKeyCallback = std::function<std::optional<Error>(const std::string& address, const PublicKey& key)>;

struct HostKeyConfig {
  HostKeyCallback verify;
  // Host-key algorithms to ask the server for, best first; empty leaves the library's defaults.
  std::vector<std::string> preferredAlgorithms;
};

// The callback and preferred algorithms for one dial of server at address (the "host:port" text
// the dialler connects to).
Result<HostKeyConfig> hostKeyConfig(const config::SSHServerConfig& server, const std::string& address);

// <home>/.ssh/known_hosts (when the home directory is known), then /etc/ssh/ssh_known_hosts.
std::vector<std::string> defaultKnownHostsCandidates();
// The candidates that exist and are not directories.
std::vector<std::string> existingKnownHostsFiles(const std::vector<std::string>& candidates);
// "[a b]": the paths between square brackets, separated by single blanks.
std::string knownHostsSearchList(const std::vector<std::string>& paths);

// The algorithms of the keys recorded for address, in the order the database lists them, with
// ssh-rsa standing for rsa-sha2-256, rsa-sha2-512 and ssh-rsa; keys of @cert-authority lines left
// out. Empty when nothing is recorded or there is no probe key.
std::vector<std::string> recordedHostKeyAlgorithms(const KnownHostsDatabase& db, const std::string& address);

// A random Ed25519 public key made once per process, never recorded anywhere: looking it up lists
// what is recorded for a host. nullopt when it could not be made.
const std::optional<PublicKey>& probeKey();

// The three refusals of the verification callback.
Error revokedHostKeyError(const std::string& name, const std::string& address);
Error hostKeyMismatchError(const std::string& name, const std::string& address, const std::string& host);
Error unknownHostError(const std::string& name, const std::string& address, int port, const std::string& host);

}  // namespace quenra::ssh
