#pragma once

// URLs in the generic form scheme://user:password@host:port/path?query#fragment, parsed and built
// by the usual web rules: the scheme is lower-cased, percent-escapes in the user info, path, query
// values and fragment are decoded, "+" in a query value is a blank, an IPv6 host is written in
// brackets and a port is digits only.
//
// Error reasons never repeat parts of the input: a connection string may carry a password, and a
// reason is often shown to people.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quenra::net {

// Query parameters: each key with its values in the order they appeared. Keys are kept sorted, which
// is also the order `encode` writes them in.
class QueryValues {
 public:
  // The first value of the key, or the empty string.
  std::string get(std::string_view key) const;
  bool has(std::string_view key) const;
  const std::vector<std::string>* values(std::string_view key) const;
  void add(std::string_view key, std::string_view value);
  // Replaces every value of the key by this one.
  void set(std::string_view key, std::string_view value);
  void remove(std::string_view key);
  bool empty() const { return values_.empty(); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& all() const { return values_; }

  // "a=1&b=x+y": keys sorted, keys and values escaped with queryEscape.
  std::string encode() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

struct UserInfo {
  std::string username;
  std::optional<std::string> password;  // absent when the user info has no ":"
};

struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // the text after "scheme:" when it does not start with "/" ("mailto:x@y")
  std::optional<UserInfo> user;
  std::string host;  // decoded, without the brackets of an IPv6 address and without the port
  std::string port;  // digits, or empty when the URL names none
  std::string path;  // decoded
  std::string rawPath;  // the path as written, kept only when it differs from the plain escaping of `path`
  bool hasAuthority = false;  // "//" was present (a file URL may have an empty host)
  bool forceQuery = false;    // a "?" without a query
  std::string rawQuery;       // without the "?", still escaped
  std::string fragment;       // decoded, without the "#"

  // The query parsed leniently: pairs that cannot be decoded are left out.
  QueryValues query() const;
  // "host:port", with brackets around an IPv6 address.
  std::string hostPort() const;
  // The escaped path, suitable for a request line.
  std::string escapedPath() const;
  // The URL written out again, escaped where needed.
  std::string toString() const;
};

// Parses an absolute URL or a relative reference.
Result<Url> parseUrl(std::string_view text);

// Parses "a=1&b=2". Pairs that cannot be decoded are skipped; the first such problem is the error.
// A key may appear several times; its values keep their order.
Result<QueryValues> parseQuery(std::string_view rawQuery);
// Same, keeping whatever could be decoded.
QueryValues parseQueryLenient(std::string_view rawQuery);

// Escaping for a query key or value: a blank becomes "+", everything but letters, digits and
// "-._~" becomes %XX.
std::string queryEscape(std::string_view text);
Result<std::string> queryUnescape(std::string_view text);
// Escaping for one path segment: letters, digits, "-._~" and "$&+:=@" stay, everything else
// (the blank, "/", "?", ";", "," included) becomes %XX.
std::string pathEscape(std::string_view text);
Result<std::string> pathUnescape(std::string_view text);

}  // namespace quenra::net
