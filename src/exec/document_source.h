#pragma once

// What read_document may convert: an existing local file named by an absolute path, or an http or
// https URL whose literal host is not internal. Everything here runs before any process starts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quenra::exec {

// "1" lets URLs with internal hosts through; read at every call.
constexpr std::string_view kAllowInternalUrlsVariable = "QUENRA_READ_DOCUMENT_ALLOW_INTERNAL_URLS";

// The source handed to the converter: the trimmed text for a URL that passed assertSafeURL, or the
// tilde-expanded absolute path of something that exists and is not a directory.
Result<std::string> resolveReadDocumentPath(std::string_view path);

// True when "://" follows at least one character and everything before its first occurrence is a
// scheme name (letters, digits, "+", "-", "."; any letter case).
bool hasNonHTTPScheme(std::string_view text);

// Validation errors for a URL that does not parse, has no host, carries credentials, or names an
// internal host literally (unless opted in). Only the literal host is judged: names are not
// resolved, and redirects followed later by the converter are not seen.
std::optional<Error> assertSafeURL(std::string_view url);

struct HostVerdict {
  bool blocked = false;
  std::string reason;
};
// Loopback names, the cloud metadata name, and IP literals (standard or legacy IPv4 notation,
// IPv6 with IPv4-mapped forms) of internal addresses; one trailing "." and letter case ignored.
HostVerdict blockedHostLiteral(std::string_view host);

// An IPv4 address is kept in the first four bytes; IPv6 in all sixteen.
struct IPAddress {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};
};

// Standard notation: dotted decimal IPv4 without leading zeros, or IPv6 (with "::", an IPv4 tail and
// an optional "%zone").
std::optional<IPAddress> parseIPAddress(std::string_view text);
// The IPv4 forms the classic C address parser accepts: one to four parts in decimal, octal
// (leading "0") or hexadecimal ("0x"), the last part filling the remaining bytes.
std::optional<IPAddress> parseLegacyIPv4(std::string_view text);
std::optional<uint64_t> parseIPv4NumericPart(std::string_view text);
// Loopback, link-local, interface-local multicast, private, unspecified, or shared address space;
// IPv4-mapped IPv6 addresses are judged as IPv4.
bool isPrivateIP(const IPAddress& address);

}  // namespace quenra::exec
