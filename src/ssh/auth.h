#pragma once

// Which authentication methods a new connection offers, in the order they are tried: the key file
// (opened with the password as its passphrase when it is encrypted), then the password.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"

struct ssh_key_struct;

namespace quenra::ssh {

using PrivateKey = std::shared_ptr<ssh_key_struct>;

struct AuthMethod {
  enum class Kind { PublicKey, Password };
  Kind kind = Kind::Password;
  PrivateKey key;        // PublicKey only
  std::string password;  // Password only
};

// The methods for server; fails with "no authentication methods available (provide key_file or
// password)" when there are none.
Result<std::vector<AuthMethod>> buildAuthMethods(const config::SSHServerConfig& server);

// Adds public-key authentication when the key file can be read and parsed; otherwise writes why to
// the diagnostic log and adds nothing.
std::vector<AuthMethod> tryAddKeyAuth(std::vector<AuthMethod> methods, const config::SSHServerConfig& server);

// Parses a private key in the OpenSSH or PEM format. When the key is encrypted and passphrase is
// non-empty, the passphrase opens it. The error explains what is wrong with the key.
Result<PrivateKey> parsePrivateKey(std::string_view text, const std::string& passphrase);

// Whether the key text is an encrypted OpenSSH or PEM key.
bool isEncryptedPrivateKey(std::string_view text);

}  // namespace quenra::ssh
