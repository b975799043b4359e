/*
 * Decides how one dial checks the server's host key. hostKeyConfig loads the known_hosts files
 * that exist into one database, derives from it the algorithms to ask the server for, and returns
 * a callback that looks up the key the server presents and turns the answer into acceptance or one
 * of the refusals. The callback shares ownership of the database, so it works from the lines read
 * at configuration time. A missing set of files or a line that does not parse fails the
 * configuration, before any key is seen.
 */
#include "ssh/host_key_check.h"

#include <libssh/libssh.h>

#include <mutex>

#include "core/base64.h"
#include "core/format.h"
#include "core/log.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace quenra::ssh {

namespace {

constexpr const char* kSystemKnownHosts = "/etc/ssh/ssh_known_hosts";

// The separator depends on whether out is still empty, so empty leading items add nothing: {"",
// "a"} gives "a".
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Builds the key through libssh and takes its type from the encoded blob, so it has the same form
// as keys read from known_hosts.
std::optional<PublicKey> makeProbeKey() {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) return std::nullopt;
  ssh_key pub = nullptr;
  char* encoded = nullptr;
  std::optional<PublicKey> out;
  if (ssh_pki_export_privkey_to_pubkey(key, &pub) == SSH_OK && ssh_pki_export_pubkey_base64(pub, &encoded) == SSH_OK) {
    auto blob = base64::decode(encoded);
    if (blob) {
      if (auto type = keyBlobType(*blob)) out = PublicKey{*type, std::move(*blob)};
    }
  }
  // The frees accept null, so they also cover the paths where an export failed and left its
  // pointer unset.
  ssh_string_free_char(encoded);
  ssh_key_free(pub);
  ssh_key_free(key);  // the private half is never used
  return out;
}

}  // namespace

const std::optional<PublicKey>& probeKey() {
  // The static is initialised once even when threads race here, and a failed attempt is kept as
  // nullopt for the rest of the process.
  static const std::optional<PublicKey> key = makeProbeKey();
  return key;
}

std::vector<std::string> defaultKnownHostsCandidates() {
  std::vector<std::string> out;
  const std::string home = platform::homeDir();
  if (!home.empty()) out.push_back(platform::joinPath(platform::joinPath(home, ".ssh"), "known_hosts"));
  out.push_back(kSystemKnownHosts);
  return out;
}

std::vector<std::string> existingKnownHostsFiles(const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const auto& path : candidates) {
    auto st = platform::statPath(path);
    // A failed stat counts as absent. A file that exists but cannot be read is kept here and fails
    // later in addFile.
    if (st && st->type != platform::EntryType::Directory) out.push_back(path);
  }
  return out;
}

std::string knownHostsSearchList(const std::vector<std::string>& paths) { return "[" + joined(paths, " ") + "]"; }

std::vector<std::string> recordedHostKeyAlgorithms(const KnownHostsDatabase& db, const std::string& address) {
  std::vector<std::string> out;
  const auto& probe = probeKey();
  if (!probe) return out;
  HostKeyLookup found = db.lookup(address, *probe);
  // The random probe key is not on record, so a host with recorded keys answers Mismatch, and that
  // answer carries the list wanted here.
  if (found.status != HostKeyStatus::Mismatch) return out;
  auto add = [&out](const std::string& algorithm) {
    for (const auto& a : out) {
      if (a == algorithm) return;
    }
    out.push_back(algorithm);
  };
  for (const KnownKey& known : found.recorded) {
    // Host certificates are not supported, so an authority's key type says nothing about the key
    // the host itself will present.
    if (known.key.blob.empty() || isCertAuthorityLine(known.file, known.line)) continue;
    // An RSA key has one blob type but three signature algorithms. With ssh-ed25519 and ssh-rsa
    // recorded in that order, the result is ssh-ed25519, rsa-sha2-256, rsa-sha2-512, ssh-rsa.
    if (known.key.type == "ssh-rsa") {
      add("rsa-sha2-256");
      add("rsa-sha2-512");
      add("ssh-rsa");
    } else {
      add(known.key.type);
    }
  }
  return out;
}

Error revokedHostKeyError(const std::string& name, const std::string& address) {
  return Error::plain(strprintf(
      "host key for '%s' (%s) is marked revoked in known_hosts — refusing to connect. Do not re-add it; obtain the "
      "host's current key through a trusted channel",
      name.c_str(), address.c_str()));
}

Error hostKeyMismatchError(const std::string& name, const std::string& address, const std::string& host) {
  return Error::plain(strprintf(
      "host key mismatch for '%s' (%s): the server's key does not match known_hosts — refusing to connect. If the "
      "host legitimately rotated keys, remove the stale entry with `ssh-keygen -R %s` and re-record it; otherwise "
      "this may be a man-in-the-middle",
      name.c_str(), address.c_str(), host.c_str()));
}

Error unknownHostError(const std::string& name, const std::string& address, int port, const std::string& host) {
  return Error::plain(strprintf(
      "host '%s' (%s) is not in known_hosts: add its key with `ssh-keyscan -p %d %s >> ~/.ssh/known_hosts` after "
      "verifying the fingerprint, or set insecure_ignore_host_key on this connection to skip verification",
      name.c_str(), address.c_str(), port, host.c_str()));
}

Result<HostKeyConfig> hostKeyConfig(const config::SSHServerConfig& server, const std::string& address) {
  if (server.insecureIgnoreHostKey) {
    // Accepts every key, reads no known_hosts file and leaves the algorithm list empty.
    return HostKeyConfig{[](const std::string&, const PublicKey&) { return std::optional<Error>(); }, {}};
  }
  const auto candidates = defaultKnownHostsCandidates();
  const auto files = existingKnownHostsFiles(candidates);
  // Only the absence of files stops here; an existing empty file passes, and its hosts are then
  // refused as unknown.
  if (files.empty()) {
    return fail(Error::plain(strprintf(
        "cannot verify host key for '%s': no known_hosts file found (looked for %s). Add the host's key (e.g. "
        "`ssh-keyscan -p %d %s >> ~/.ssh/known_hosts` after verifying its fingerprint), or set "
        "insecure_ignore_host_key on this connection to skip verification",
        server.name.c_str(), knownHostsSearchList(candidates).c_str(), static_cast<int>(server.port),
        server.host.c_str())));
  }
  auto db = std::make_shared<KnownHostsDatabase>();
  for (const auto& file : files) {
    if (auto s = db->addFile(file); !s) {
      return fail(Error::wrap("cannot read known_hosts (" + knownHostsSearchList(files) + "): " + s.error().text(),
                              s.error()));
    }
  }
  HostKeyConfig out;
  // Without this preference the server could present a key of an unrecorded type, and a host known
  // by its ssh-ed25519 key alone would be refused as a mismatch.
  out.preferredAlgorithms = recordedHostKeyAlgorithms(*db, address);
  out.verify = [db, name = server.name, host = server.host, port = static_cast<int>(server.port)](
                   const std::string& dialled, const PublicKey& key) -> std::optional<Error> {
    HostKeyLookup found = db->lookup(dialled, key);
    switch (found.status) {
      case HostKeyStatus::Accepted:
        return std::nullopt;
      case HostKeyStatus::Revoked:
        return revokedHostKeyError(name, dialled);
      case HostKeyStatus::Mismatch:
        // The returned error speaks only of a mismatch, so the log adds that no ordinary key line
        // matched this host.
        if (found.onlyCertAuthority) {
          logf("quenra: known_hosts vouches for SSH server '%s' (%s) only through @cert-authority lines, and host "
               "certificates are not supported; record the host's own key to connect",
               name.c_str(), dialled.c_str());
        }
        return hostKeyMismatchError(name, dialled, host);
      case HostKeyStatus::Unknown:
        break;
    }
    return unknownHostError(name, dialled, port, host);
  };
  return out;
}

}  // namespace quenra::ssh
