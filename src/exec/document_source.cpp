/*
 * Decides whether a document source may be handed on, and normalises it. resolveReadDocumentPath
 * trims the text and sends it down one of two paths: http and https URLs go through assertSafeURL,
 * other text without a scheme is checked as a local file. For a URL, the literal host is compared
 * with known names, then parsed as an address and tested against the internal ranges. The parsers
 * are purely textual and do no name lookup; they share the IPAddress layout, in which the v4 flag
 * tells how the bytes are to be read.
 */
#include "exec/document_source.h"

#include <algorithm>
#include <vector>

#include "core/format.h"
#include "core/validation.h"
#include "net/url.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace quenra::exec {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty text gives one empty part. Both
// callers rely on this to refuse misplaced dots.
std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Four decimal parts of one to three digits, no leading zeros, each at most 255.
std::optional<std::array<uint8_t, 4>> parseDottedDecimal(std::string_view text) {
  auto parts = splitDots(text);
  if (parts.size() != 4) return std::nullopt;
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    std::string_view p = parts[i];
    // A leading zero is refused because "010" means 8 in the legacy notation, which has its own
    // parser. Three digits at most also keep `value` below 1000, so it cannot overflow.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    int value = 0;
    for (char c : p) {
      if (!isDigit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(value);
  }
  return out;
}

// Fills the bytes from left to right, with `i` as the next free one, and notes where "::" stood.
// The gap is opened only at the end, once the number of bytes given is known. A zone is dropped,
// as IPAddress has no place for it.
std::optional<IPAddress> parseIPv6(std::string_view text) {
  if (size_t percent = text.find('%'); percent != std::string_view::npos) {
    if (percent + 1 == text.size()) return std::nullopt;  // an empty zone
    text = text.substr(0, percent);
  }
  IPAddress ip;
  int ellipsis = -1;  // byte index where "::" stands
  size_t i = 0;
  std::string_view s = text;
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  while (i < 16) {
    size_t digits = 0;
    unsigned value = 0;
    while (digits < s.size() && hexDigit(s[digits]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hexDigit(s[digits]));
      // Four hex digits at most, so a group fits the two bytes written below.
      if (++digits > 4) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    // `s` has not moved past the digits just scanned, so parseDottedDecimal sees the tail from its
    // first digit. Without "::" the tail must follow exactly six groups, hence byte 12.
    if (digits < s.size() && s[digits] == '.') {
      // An IPv4 tail fills the last four bytes.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      auto v4 = parseDottedDecimal(s);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.bytes.begin() + static_cast<long>(i));
      i += 4;
      s = {};
      break;
    }
    ip.bytes[i] = static_cast<uint8_t>(value >> 8);
    ip.bytes[i + 1] = static_cast<uint8_t>(value);
    i += 2;
    s.remove_prefix(digits);
    if (s.empty()) break;
    // A single colon at the end, as in "1:", is refused; a final "::" is accepted below.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text left over after sixteen bytes means too many groups.
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    const size_t gap = 16 - i;
    // Moves the groups after "::" to the end, last byte first so that overlapping bytes are not
    // overwritten before they are copied. For "fe80::1", i is 4, ellipsis 2 and gap 12: bytes 2
    // and 3 go to 14 and 15, then bytes 2 to 13 are zeroed.
    for (size_t j = i; j-- > static_cast<size_t>(ellipsis);) ip.bytes[j + gap] = ip.bytes[j];
    for (size_t j = static_cast<size_t>(ellipsis); j < static_cast<size_t>(ellipsis) + gap; ++j) ip.bytes[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

IPAddress fromV4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddress ip;
  ip.v4 = true;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

// Matches ::ffff:a.b.c.d, ten zero bytes followed by two of 0xff.
bool isV4Mapped(const IPAddress& ip) {
  if (ip.v4) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

// Reads only the first four bytes. The masks select ranges of the second byte: 16 to 31 after 172
// (31 & 0xf0 is 16), and 64 to 127 after 100 (127 & 0xc0 is 64).
bool isPrivateV4(const std::array<uint8_t, 16>& b) {
  return b[0] == 127                                     // loopback
         || (b[0] == 169 && b[1] == 254)                 // link-local unicast
         || (b[0] == 224 && b[1] == 0 && b[2] == 0)      // link-local multicast
         || b[0] == 10                                   // RFC 1918
         || (b[0] == 172 && (b[1] & 0xf0) == 16)         // RFC 1918
         || (b[0] == 192 && b[1] == 168)                 // RFC 1918
         || (b[0] == 100 && (b[1] & 0xc0) == 64)         // shared address space, RFC 6598
         || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);  // unspecified
}

// The link-local mask covers fe80 to febf, as 0xbf & 0xc0 is 0x80. For multicast only the low half
// of the second byte, the scope, counts; the flags in the high half are ignored. Unique local
// takes both 0xfc and 0xfd.
bool isPrivateV6(const std::array<uint8_t, 16>& b) {
  bool zeroHead = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  return (zeroHead && (b[15] == 1 || b[15] == 0))  // loopback, unspecified
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)  // link-local unicast
         || (b[0] == 0xff && (b[1] & 0x0f) == 0x02)  // link-local multicast
         || (b[0] == 0xff && (b[1] & 0x0f) == 0x01)  // interface-local multicast
         || (b[0] & 0xfe) == 0xfc;                   // unique local
}

// Expects the host already in lower case and without its trailing dot, as blockedHostLiteral
// passes it.
bool isCloudMetadataName(std::string_view host) {
  // GCE answers both the full name and the short one its resolver completes.
  return host == "metadata.google.internal" || host == "metadata";
}

Error validation(std::string message) { return Error::kinded(ErrorKind::Validation, std::move(message)); }

Result<std::string> resolveLocalPath(std::string_view trimmed) {
  // The tilde is expanded first, since "~/a.pdf" would not pass as an absolute path.
  std::string expanded = platform::expandTilde(trimmed);
  if (auto err = requireAbsolutePath(expanded)) return fail(*err);
  auto st = platform::statPath(expanded);
  if (!st) {
    Error cause = Error::plain(st.error().text);
    switch (st.error().kind) {
      case platform::FsErrorKind::NotFound:
        return fail(Error::kinded(ErrorKind::NotFound, "path not found: " + expanded, cause));
      case platform::FsErrorKind::PermissionDenied:
        return fail(Error::kinded(ErrorKind::IO, "permission denied: " + expanded, cause));
      case platform::FsErrorKind::Other:
        break;
    }
    return fail(Error::kinded(ErrorKind::IO, "cannot access path: " + expanded, cause));
  }
  if (st->type == platform::EntryType::Directory) {
    return fail(validation("path is a directory, not a file: " + expanded));
  }
  return expanded;
}

}  // namespace

Result<std::string> resolveReadDocumentPath(std::string_view path) {
  const std::string_view trimmed = trimSpace(path);
  if (trimmed.empty()) return fail(validation("the 'path' parameter is required"));
  // Used only to recognise the scheme. The URL is returned in its own letter case, because the
  // path of a URL can be case-sensitive.
  const std::string lower = toLower(trimmed);
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    if (auto err = assertSafeURL(trimmed)) return fail(*err);
    return std::string(trimmed);
  }
  if (hasNonHTTPScheme(trimmed)) {
    return fail(validation("unsupported URL scheme in path: " + std::string(trimmed) +
                           " (only http and https URLs are accepted)"));
  }
  return resolveLocalPath(trimmed);
}

bool hasNonHTTPScheme(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<long>(sep), [](char c) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return (l >= 'a' && l <= 'z') || isDigit(l) || l == '+' || l == '-' || l == '.';
  });
}

std::optional<Error> assertSafeURL(std::string_view url) {
  auto parsed = net::parseUrl(url);
  if (!parsed) return validation("invalid URL: " + parsed.error().text());
  if (parsed->host.empty()) return validation("URL is missing a host: " + std::string(url));
  // The URL travels on the converter's command line, which every local user can read, and a user
  // part in front of the host is the usual way of disguising where a URL leads.
  if (parsed->user) {
    return validation("refusing URL with embedded credentials: the converter's command line would show them; "
                      "use a URL without a user name or password");
  }
  // Read after the checks above, so opting in lifts only the internal-host refusal; a URL with a
  // user part or without a host still fails.
  if (platform::getEnv(std::string(kAllowInternalUrlsVariable)) == "1") return std::nullopt;
  HostVerdict verdict = blockedHostLiteral(parsed->host);
  if (!verdict.blocked) return std::nullopt;
  return validation(strprintf("refusing to fetch internal URL %s: %s. Set %s=1 to opt in.", quote(url).c_str(),
                              verdict.reason.c_str(), std::string(kAllowInternalUrlsVariable).c_str()));
}

HostVerdict blockedHostLiteral(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string h = toLower(host);
  if (h == "localhost" || h == "ip6-localhost" || h == "ip6-loopback") return {true, "loopback hostname"};
  if (isCloudMetadataName(h)) return {true, "cloud metadata endpoint"};
  auto address = parseIPAddress(h);
  // Tried only when the standard notation fails, which lets "0177.0.0.1" and "127.1" be judged as
  // 127.0.0.1. Malformed IPv6 text fails here too, since a colon is no digit.
  if (!address) address = parseLegacyIPv4(h);
  if (address && isPrivateIP(*address)) return {true, "private/loopback IP literal"};
  return {};
}

std::optional<IPAddress> parseIPAddress(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parseIPv6(text);
  auto v4 = parseDottedDecimal(text);
  if (!v4) return std::nullopt;
  return fromV4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
}

// A lone "0" is decimal zero, "0x" without digits is refused, and "08" is refused because 8 is no
// octal digit.
std::optional<uint64_t> parseIPv4NumericPart(std::string_view text) {
  unsigned base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    base = 8;
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int d = hexDigit(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    // Tested before multiplying, since unsigned overflow would wrap silently to a small value.
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / base) return std::nullopt;
    value = value * base + static_cast<uint64_t>(d);
  }
  return value;
}

std::optional<IPAddress> parseLegacyIPv4(std::string_view text) {
  auto parts = splitDots(text);
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> values;
  for (std::string_view p : parts) {
    auto v = parseIPv4NumericPart(p);
    if (!v) return std::nullopt;
    values.push_back(*v);
  }
  const size_t k = values.size();
  for (size_t i = 0; i + 1 < k; ++i) {
    if (values[i] > 255) return std::nullopt;
  }
  const unsigned lastBits = 8 * static_cast<unsigned>(5 - k);
  if (values[k - 1] >= (uint64_t{1} << lastBits)) return std::nullopt;
  uint32_t address = 0;
  for (size_t i = 0; i + 1 < k; ++i) address |= static_cast<uint32_t>(values[i]) << (24 - 8 * i);
  address |= static_cast<uint32_t>(values[k - 1]);
  return fromV4(static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address));
}

bool isPrivateIP(const IPAddress& address) {
  if (address.v4) return isPrivateV4(address.bytes);
  if (isV4Mapped(address)) {
    std::array<uint8_t, 16> v4{};
    std::copy(address.bytes.begin() + 12, address.bytes.end(), v4.begin());
    return isPrivateV4(v4);
  }
  return isPrivateV6(address.bytes);
}

}  // namespace quenra::exec
