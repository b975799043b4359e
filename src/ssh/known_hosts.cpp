/*
 * Parses known_hosts text into lines and answers whether a key is accepted, revoked, mismatched or
 * unknown for an address. addFile reads a file and passes it through addText to addLine, which
 * checks each entry before storing it, so lookup can rely on stored lines being well formed.
 * lookup first searches for revocations, then turns the address into the name form used in
 * known_hosts and tests it against plain patterns or hashed names. Files add to the same list, so
 * the order of addFile calls decides the order of recorded keys.
 */
#include "ssh/known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "core/base64.h"
#include "core/format.h"
#include "platform/fs.h"

namespace quenra::ssh {

namespace {

constexpr std::string_view kHashedPrefix = "|1|";

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Glob matching with * and ?, ignoring ASCII case (OpenSSH's match_pattern).
bool globMatch(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    // The star is tested before literal equality, so it stays a wildcard even when the name holds
    // a '*' at that place.
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || lowerAscii(pattern[p]) == lowerAscii(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      // Lets the latest star take one more character and retries from there. For "h*1" against
      // "h21" the star first matches nothing, '1' fails on '2', then the star takes '2' and '1'
      // matches. Going back to earlier stars is not needed, as the latest one can absorb whatever
      // they would.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up here, so the pattern matches only if nothing but stars was left of it.
  return p == pattern.size();
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The next white-space-separated word of text, advancing it past the word.
std::string_view nextWord(std::string_view& text) {
  size_t start = 0;
  while (start < text.size() && isBlank(text[start])) ++start;
  size_t end = start;
  while (end < text.size() && !isBlank(text[end])) ++end;
  std::string_view word = text.substr(start, end - start);
  text.remove_prefix(end);
  return word;
}

std::optional<uint32_t> readU32(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  // Big-endian, as in the SSH wire format; reading through unsigned char keeps bytes above 127
  // from being sign-extended.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// Each line of text without its line break; a line longer than the limit stops the reading.
template <class OnLine>
std::optional<int> forEachLine(std::string_view text, OnLine onLine) {
  int number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kKnownHostsMaxLine) return number;
    if (!onLine(line, number)) return std::nullopt;
    // The last line may lack a line break. Text that does end in one leaves an empty remainder, so
    // no extra blank line is reported.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

Result<std::string> readWholeFile(const std::string& path) {
  auto file = platform::ReadOnlyFile::open(path);
  if (!file) return fail(Error::plain(file.error().text));
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = file->read(buf, sizeof buf);
    if (!n) return fail(Error::plain(n.error().text));
    // A read of zero bytes marks the end of the file.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace

std::optional<std::string> keyBlobType(std::string_view blob) {
  auto len = readU32(blob);
  // readU32 has already ensured four bytes, so the subtraction cannot wrap. For ssh-ed25519 the
  // length is 11, and the blob needs at least 15 bytes; the rest of the key is not examined.
  if (!len || *len == 0 || blob.size() - 4 < *len) return std::nullopt;
  return std::string(blob.substr(4, *len));
}

std::string knownHostsName(std::string_view host, int port) {
  // Entries for the default port carry the bare host, others the bracketed form: host "h" on port
  // 2222 becomes "[h]:2222".
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::optional<HostPort> splitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    // For "[::1]:22" the bracket closes at index 4, giving host "::1" and port "22".
    size_t close = address.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // An unbracketed host with a colon is ambiguous, since "::1:22" could be an address with or
    // without a port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Five digits at most keep value under 100000, so the sum below cannot overflow before the range
  // check.
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return HostPort{std::string(host), value};
}

bool matchHostPatternList(std::string_view patterns, std::string_view name) {
  bool positive = false;
  while (true) {
    size_t comma = patterns.find(',');
    std::string_view pattern = patterns.substr(0, comma);
    bool negated = !pattern.empty() && pattern.front() == '!';
    if (negated) pattern.remove_prefix(1);
    if (!pattern.empty() && globMatch(pattern, name)) {
      // A negated match overrides the whole list at once, while a positive one must wait for the
      // remaining patterns: "*.lan,!db.lan" matches "web.lan" but not "db.lan".
      if (negated) return false;
      positive = true;
    }
    if (comma == std::string_view::npos) break;
    patterns.remove_prefix(comma + 1);
  }
  return positive;
}

bool matchHashedHost(std::string_view entry, std::string_view name) {
  if (entry.substr(0, kHashedPrefix.size()) != kHashedPrefix) return false;
  entry.remove_prefix(kHashedPrefix.size());
  size_t bar = entry.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base64::decode(entry.substr(0, bar));
  auto hash = base64::decode(entry.substr(bar + 1));
  // An HMAC-SHA1 is 20 bytes long, so a hash of another length cannot match.
  if (!salt || !hash || hash->size() != 20) return false;
  std::string lowered(name);
  // The HMAC covers exact bytes, so case can only be ignored by lowering the name before hashing.
  for (char& c : lowered) c = lowerAscii(c);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(lowered.data()), lowered.size(), mac, &macLen) == nullptr) {
    return false;
  }
  return macLen == hash->size() && std::memcmp(mac, hash->data(), macLen) == 0;
}

Status KnownHostsDatabase::addFile(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return fail(text.error());
  return addText(*text, path);
}

Status KnownHostsDatabase::addText(std::string_view text, const std::string& file) {
  std::optional<Error> lineError;
  std::optional<int> tooLong = forEachLine(text, [&](std::string_view line, int number) {
    if (auto s = addLine(line, file, number); !s) {
      lineError = s.error();
      return false;
    }
    return true;
  });
  // forEachLine returns nullopt after an early stop, so the callback's error has to be checked
  // separately. Lines stored before the failing one stay in the database.
  if (lineError) return fail(*lineError);
  if (tooLong) {
    return fail(Error::plain(strprintf("%s:%d: line longer than %zu bytes", file.c_str(), *tooLong, kKnownHostsMaxLine)));
  }
  return {};
}

// Blank and comment lines succeed without storing anything. Words after the key are ignored.
Status KnownHostsDatabase::addLine(std::string_view text, const std::string& file, int number) {
  auto bad = [&](const std::string& reason) {
    return fail(Error::plain(strprintf("%s:%d: %s", file.c_str(), number, reason.c_str())));
  };
  std::string_view rest = text;
  std::string_view first = nextWord(rest);
  if (first.empty() || first.front() == '#') return {};

  Line line;
  if (first.front() == '@') {
    if (first == "@cert-authority") {
      line.marker = KnownHostsMarker::CertAuthority;
    } else if (first == "@revoked") {
      line.marker = KnownHostsMarker::Revoked;
    } else {
      return bad("unknown marker " + quote(first));
    }
    // After a marker, the host patterns are the next word.
    first = nextWord(rest);
  }
  std::string_view type = nextWord(rest);
  std::string_view encoded = nextWord(rest);
  // Rejecting empty words here is also what lets matches() read the first character of the stored
  // patterns.
  if (first.empty() || type.empty() || encoded.empty()) return bad("expected host patterns, key type and key");
  if (first.front() == '|') {
    if (first.substr(0, kHashedPrefix.size()) != kHashedPrefix) return bad("unsupported hashed host " + quote(first));
    std::string_view body = first.substr(kHashedPrefix.size());
    size_t bar = body.find('|');
    // Checking both base64 parts now reports a damaged entry with its line number, where
    // matchHashedHost would merely not match.
    if (bar == std::string_view::npos || !base64::decode(body.substr(0, bar)) || !base64::decode(body.substr(bar + 1))) {
      return bad("malformed hashed host " + quote(first));
    }
  }
  auto blob = base64::decode(encoded);
  if (!blob) return bad("key of type " + quote(type) + " is not valid base64");
  auto blobType = keyBlobType(*blob);
  if (!blobType) return bad("key of type " + quote(type) + " is malformed");
  // Lookups group keys by type, so the type written on the line must agree with the one inside the
  // key data.
  if (*blobType != type) return bad("key type " + quote(type) + " does not match the key data (" + quote(*blobType) + ")");

  line.patterns = std::string(first);
  line.known = KnownKey{PublicKey{std::string(type), std::move(*blob)}, file, number, line.marker};
  lines_.push_back(std::move(line));
  return {};
}

bool KnownHostsDatabase::matches(const Line& line, std::string_view name) const {
  if (line.patterns.front() == '|') return matchHashedHost(line.patterns, name);
  return matchHostPatternList(line.patterns, name);
}

HostKeyLookup KnownHostsDatabase::lookup(std::string_view address, const PublicKey& key) const {
  HostKeyLookup result;
  // A revoked key is refused for every host, whatever its line's patterns say.
  for (const Line& line : lines_) {
    // This pass runs before the address is parsed, so a revoked key is refused even when the
    // address is malformed, and an accepting line elsewhere cannot win.
    if (line.marker == KnownHostsMarker::Revoked && line.known.key == key) {
      result.status = HostKeyStatus::Revoked;
      return result;
    }
  }
  auto hp = splitHostPort(address);
  if (!hp) return result;
  const std::string name = knownHostsName(hp->host, hp->port);

  // Authorities are gathered apart so that they end up after the host's own keys, whatever the
  // order of the lines.
  std::vector<KnownKey> authorities;
  // Keeps one key of each type for the report only. Every ordinary matching line is still compared
  // with the presented key, so a second ssh-rsa entry for a host can be accepted even though the
  // list shows just the first.
  auto firstOfType = [](std::vector<KnownKey>& list, const KnownKey& known) {
    for (const KnownKey& k : list) {
      if (k.key.type == known.key.type) return;
    }
    list.push_back(known);
  };
  for (const Line& line : lines_) {
    if (line.marker == KnownHostsMarker::Revoked || !matches(line, name)) continue;
    if (line.marker == KnownHostsMarker::CertAuthority) {
      firstOfType(authorities, line.known);
      continue;
    }
    if (line.known.key == key) {
      result.status = HostKeyStatus::Accepted;
      // Earlier matching lines may have left other keys in the list, which mean nothing once the
      // key is accepted.
      result.recorded.clear();
      return result;
    }
    firstOfType(result.recorded, line.known);
  }
  // Must be worked out before the authorities are appended, as recorded would no longer show
  // whether an ordinary key was found.
  result.onlyCertAuthority = result.recorded.empty() && !authorities.empty();
  result.recorded.insert(result.recorded.end(), authorities.begin(), authorities.end());
  result.status = result.recorded.empty() ? HostKeyStatus::Unknown : HostKeyStatus::Mismatch;
  return result;
}

// Counts lines from 1 through the same forEachLine as addText, so a stored line number points at
// the same line. An unreadable file, a number below 1 or one past the end gives false.
bool isCertAuthorityLine(const std::string& file, int n) {
  auto text = readWholeFile(file);
  if (!text || n < 1) return false;
  bool answer = false;
  forEachLine(*text, [&](std::string_view line, int number) {
    // Returning true skips ahead; the wanted line then sets the answer and ends the reading.
    if (number < n) return true;
    std::string_view rest = line;
    answer = nextWord(rest) == "@cert-authority";
    return false;
  });
  return answer;
}

}  // namespace quenra::ssh
