#pragma once

// Our own reader and matcher of OpenSSH known_hosts files: plain and hashed (|1|) host names,
// patterns with * and ?, negation with !, [host]:port entries, and the @cert-authority and
// @revoked markers. Every key remembers the file and line it came from.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quenra::ssh {

// A public key as the SSH wire format carries it: the algorithm name and the whole key blob.
struct PublicKey {
  std::string type;
  std::string blob;
  bool operator==(const PublicKey& other) const = default;
};

enum class KnownHostsMarker { None, CertAuthority, Revoked };

struct KnownKey {
  PublicKey key;
  std::string file;
  int line = 0;
  KnownHostsMarker marker = KnownHostsMarker::None;
};

// Lines longer than this (without the line break) make a file unreadable, as in OpenSSH's reader.
inline constexpr size_t kKnownHostsMaxLine = 64 * 1024;

enum class HostKeyStatus {
  Accepted,  // the key is recorded for the host
  Revoked,   // the key appears in a @revoked line
  Mismatch,  // the host has recorded keys, none of which is this one
  Unknown,   // nothing is recorded for the host
};

struct HostKeyLookup {
  HostKeyStatus status = HostKeyStatus::Unknown;
  // For Mismatch: the keys recorded for the host, the first of each key type in file order; keys
  // of @cert-authority lines are listed too (after the host keys of the same type), so a caller
  // can tell them apart by their marker or by their line.
  std::vector<KnownKey> recorded;
  // Only @cert-authority lines vouch for the host: host certificates are what it would take.
  bool onlyCertAuthority = false;
};

// The name a host is recorded under: the host for port 22, "[host]:port" otherwise.
std::string knownHostsName(std::string_view host, int port);

// Splits "host:port" or "[host]:port" (as the dialler writes its address); nullopt when malformed.
struct HostPort {
  std::string host;
  int port = 22;
};
std::optional<HostPort> splitHostPort(std::string_view address);

// OpenSSH's pattern rule for one comma-separated list: true when some pattern matches the name and
// no negated one does. Matching ignores ASCII case; * and ? are wildcards.
bool matchHostPatternList(std::string_view patterns, std::string_view name);
// One hashed entry "|1|<base64 salt>|<base64 HMAC-SHA1 of the name>".
bool matchHashedHost(std::string_view entry, std::string_view name);

// The entries of any number of known_hosts files.
class KnownHostsDatabase {
 public:
  // Reads a whole file; errors name the file and, for a bad line, "<file>:<line>: <reason>".
  Status addFile(const std::string& path);
  // Parses text as if it were the named file.
  Status addText(std::string_view text, const std::string& file);

  // Looks the presented key up for the host and port of address ("host:port" as dialled).
  HostKeyLookup lookup(std::string_view address, const PublicKey& key) const;

  size_t size() const { return lines_.size(); }

 private:
  struct Line {
    KnownHostsMarker marker = KnownHostsMarker::None;
    std::string patterns;  // as written: a comma-separated list or one hashed entry
    KnownKey known;
  };
  bool matches(const Line& line, std::string_view name) const;
  Status addLine(std::string_view text, const std::string& file, int number);

  std::vector<Line> lines_;
};

// Whether line n (from 1) of the file begins with the word "@cert-authority". An unreadable file,
// a line longer than kKnownHostsMaxLine before it, or a file with fewer lines gives false.
bool isCertAuthorityLine(const std::string& file, int n);

// The algorithm name inside a key blob (its first SSH string); nullopt when the blob is malformed.
std::optional<std::string> keyBlobType(std::string_view blob);

}  // namespace quenra::ssh
