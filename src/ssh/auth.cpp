#include "ssh/auth.h"

#include <libssh/libssh.h>

#include "core/base64.h"
#include "core/log.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace quenra::ssh {

namespace {

constexpr std::string_view kOpenSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHMagic{"openssh-key-v1\0", 15};

// The library must never prompt for a passphrase: our standard input is the protocol.
int refusePassphrasePrompt(const char*, char*, size_t, int, int, void*) { return -1; }

PrivateKey adopt(ssh_key key) { return PrivateKey(key, [](ssh_key k) { ssh_key_free(k); }); }

std::optional<std::string> openSSHKeyBody(std::string_view text) {
  size_t begin = text.find(kOpenSSHBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  size_t end = text.find(kOpenSSHEnd, begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::string encoded;
  for (char c : text.substr(begin + kOpenSSHBegin.size(), end - begin - kOpenSSHBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') encoded.push_back(c);
  }
  return base64::decode(encoded);
}

Result<std::string> readKeyFile(const std::string& path) {
  auto file = platform::ReadOnlyFile::open(path);
  if (!file) return fail(Error::plain(file.error().text));
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = file->read(buf, sizeof buf);
    if (!n) return fail(Error::plain(n.error().text));
    if (*n == 0) return out;
    out.append(buf, *n);
    if (out.size() > (1u << 20)) return fail(Error::plain("read " + path + ": larger than 1 MiB, not a key file"));
  }
}

}  // namespace

bool isEncryptedPrivateKey(std::string_view text) {
  if (auto body = openSSHKeyBody(text)) {
    std::string_view b(*body);
    if (b.substr(0, kOpenSSHMagic.size()) != kOpenSSHMagic || b.size() < kOpenSSHMagic.size() + 4) return false;
    b.remove_prefix(kOpenSSHMagic.size());
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    uint32_t len = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    if (b.size() - 4 < len) return false;
    return b.substr(4, len) != "none";
  }
  return text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos ||
         text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
}

Result<PrivateKey> parsePrivateKey(std::string_view text, const std::string& passphrase) {
  if (text.find('\0') != std::string_view::npos) {
    return fail(Error::plain("not a private key in the OpenSSH or PEM format"));
  }
  const std::string owned(text);
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(owned.c_str(), nullptr, refusePassphrasePrompt, nullptr, &key) == SSH_OK) {
    return adopt(key);
  }
  if (!isEncryptedPrivateKey(text)) return fail(Error::plain("not a private key in the OpenSSH or PEM format"));
  if (passphrase.empty()) return fail(Error::plain("this private key is passphrase protected"));
  key = nullptr;
  if (ssh_pki_import_privkey_base64(owned.c_str(), passphrase.c_str(), refusePassphrasePrompt, nullptr, &key) ==
      SSH_OK) {
    return adopt(key);
  }
  return fail(Error::plain("the password did not open this passphrase-protected key (wrong passphrase)"));
}

std::vector<AuthMethod> tryAddKeyAuth(std::vector<AuthMethod> methods, const config::SSHServerConfig& server) {
  const std::string path = platform::expandTilde(server.keyFile);
  auto text = readKeyFile(path);
  if (!text) {
    logf("quenra: SSH key file %s unreadable: %s", path.c_str(), text.error().text().c_str());
    return methods;
  }
  auto key = parsePrivateKey(*text, server.password);
  if (!key) {
    logf("quenra: SSH key file %s parse failed: %s", path.c_str(), key.error().text().c_str());
    return methods;
  }
  AuthMethod method;
  method.kind = AuthMethod::Kind::PublicKey;
  method.key = std::move(*key);
  methods.push_back(std::move(method));
  return methods;
}

Result<std::vector<AuthMethod>> buildAuthMethods(const config::SSHServerConfig& server) {
  std::vector<AuthMethod> methods;
  if (!server.keyFile.empty()) methods = tryAddKeyAuth(std::move(methods), server);
  if (!server.password.empty()) {
    AuthMethod method;
    method.kind = AuthMethod::Kind::Password;
    method.password = server.password;
    methods.push_back(std::move(method));
  }
  if (methods.empty()) return fail(Error::plain("no authentication methods available (provide key_file or password)"));
  return methods;
}

}  // namespace quenra::ssh
