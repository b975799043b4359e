/*
 * Splits URL text into decoded parts, builds text from those parts again, and converts query
 * strings to and from lists of values per key. Escaping and unescaping each have one routine,
 * steered by a Part, because a character that is plain text in one place is a delimiter in
 * another. parseUrl() cuts the text in a fixed order (fragment, scheme, query, authority, path),
 * so a delimiter inside an already removed piece is not mistaken for a later one. Url::toString()
 * goes the other way, using rawPath and forceQuery to restore spelling that the decoded fields
 * cannot show. The helpers share no state beyond the Url or QueryValues passed to them.
 */
#include "net/url.h"

#include <algorithm>
#include <cctype>

namespace quenra::net {

namespace {

// Where a piece of text sits in a URL decides which characters it may hold unescaped.
enum class Part { Path, PathSegment, Host, UserPassword, QueryComponent, Fragment };

// Compares ranges directly, so the locale plays no part and bytes of 0x80 and above are never
// alphanumeric.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked isHex() first: any other character falls through to the last line
// and gives a meaningless number.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// True when `c` must be written as %XX in `part`. The same answer serves unescape(), which uses it
// to reject plain characters in a host, so a change for Part::Host alters what parses as well as
// what is printed.
bool shouldEscape(char c, Part part) {
  if (isAlnum(c)) return false;
  if (part == Part::Host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (part) {
        // In a whole path "/" stays a separator, and only "?" would end the path early by starting
        // the query.
        case Part::Path: return c == '?';
        // A single segment must also hide "/", or its text would split in two: pathEscape("a/b")
        // gives "a%2Fb".
        case Part::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        // Each of these would move a boundary: ":" splits name from password, "@" starts the host,
        // and "/" or "?" ends the authority.
        case Part::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::QueryComponent: return true;
        case Part::Fragment: return false;
        // Only "/", "?" and "@" get here for a host; the switch above has already let the other
        // characters of this case through.
        case Part::Host: return true;
      }
      return true;
    default: break;
  }
  if (part == Part::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view text, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && part == Part::QueryComponent) {
      out += '+';
    } else if (shouldEscape(c, part)) {
      // The cast matters where char is signed: byte 0xC3 would be negative and index before kHex.
      // As an unsigned value it gives 12 and 3, written "%C3".
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// Reverses escape() for the same part and fails on the first malformed escape. Only a query
// component turns "+" into a space; "a+b" in a path segment keeps its plus.
Result<std::string> unescape(std::string_view text, Part part) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2, so i + 2 reaches the end and the text is refused
      // before it is read out of bounds.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
        return fail(Error::plain("invalid URL escape"));
      }
      int byte = hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]);
      // A host may escape only bytes beyond ASCII (international names) and "%" itself (zones).
      if (part == Part::Host && byte < 0x80 && byte != '%') {
        return fail(Error::plain("invalid URL escape in host"));
      }
      out += static_cast<char>(byte);
      // Steps over the two digits; the loop's own increment steps over the "%".
      i += 2;
    } else if (c == '+' && part == Part::QueryComponent) {
      out += ' ';
    } else {
      // Unescaped bytes beyond ASCII are let through, although shouldEscape() is true for them, so
      // a host may hold an international name in either form.
      if (part == Part::Host && static_cast<unsigned char>(c) < 0x80 && shouldEscape(c, part)) {
        return fail(Error::plain("invalid character in host name"));
      }
      out += c;
    }
  }
  return out;
}

bool containsControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// The scheme is letters, digits, "+", "-" and "." after a leading letter, ended by ":". Text without
// such a prefix has no scheme.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with one of these, so the whole text is handed back with no scheme,
      // even if a ":" follows later.
      if (i == 0) return std::pair<std::string, std::string_view>{"", text};
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(Error::plain("missing protocol scheme"));
      std::string scheme(text.substr(0, i));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      return std::pair<std::string, std::string_view>{scheme, text.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", text};  // not a scheme character
  }
  return std::pair<std::string, std::string_view>{"", text};
}

// A port after the host: nothing, or ":" followed by digits only (possibly none).
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  return std::all_of(colonPort.begin() + 1, colonPort.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The inside of "[...]": hexadecimal groups, ":" and an embedded IPv4 tail, optionally followed by
// a zone ("%25eth0").
bool plausibleIPv6(std::string_view inside) {
  std::string_view address = inside.substr(0, inside.find('%'));
  if (address.find(':') == std::string_view::npos) return false;
  return std::all_of(address.begin(), address.end(),
                     [](char c) { return isHex(c) || c == ':' || c == '.'; });
}

// Stores the host decoded and without brackets, and the port without its colon:
// "[fe80::1%25eth0]:80" becomes host "fe80::1%eth0" and port "80". "host:" and "host" both leave
// the port empty.
Status parseHostPort(std::string_view text, Url& url) {
  std::string_view host = text;
  std::string_view colonPort;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.rfind(']');
    if (close == std::string_view::npos) return fail(Error::plain("missing ']' in host"));
    colonPort = text.substr(close + 1);
    if (!validOptionalPort(colonPort)) return fail(Error::plain("invalid port after host"));
    // `close` is at least 1 because the text starts with "[", so the length cannot wrap; "[]"
    // gives an empty inside, which is then refused.
    std::string_view inside = text.substr(1, close - 1);
    if (!plausibleIPv6(inside)) return fail(Error::plain("invalid IPv6 address in host"));
    host = inside;
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    colonPort = text.substr(colon);
    if (!validOptionalPort(colonPort)) return fail(Error::plain("invalid port after host"));
    host = text.substr(0, colon);
  }
  auto decoded = unescape(host, Part::Host);
  if (!decoded) return fail(decoded.error());
  url.host = std::move(*decoded);
  url.port = colonPort.empty() ? std::string() : std::string(colonPort.substr(1));
  return {};
}

// Letters, digits, "-._~", the sub-delimiters, ":", "@" and "%" (escapes are checked on decoding).
bool validUserInfo(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    if (isAlnum(c)) return true;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        return true;
      default:
        return false;
    }
  });
}

// The host is parsed first, so its error is the one reported when the user info is bad too.
// "u@x:p@h" gives user "u@x", password "p" and host "h".
Status parseAuthority(std::string_view authority, Url& url) {
  // The host follows the last "@": an unescaped "@" in a user name or password still works.
  size_t at = authority.rfind('@');
  std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto s = parseHostPort(hostPort, url); !s) return s;
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!validUserInfo(info)) return fail(Error::plain("invalid character in user info"));
  UserInfo user;
  size_t colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Part::UserPassword);
  if (!name) return fail(Error::plain("invalid URL escape in user info"));
  user.username = std::move(*name);
  // An absent password and an empty one stay distinct: "u@h" leaves it unset, "u:@h" sets it to
  // "", and toString() writes the colon only for the second.
  if (colon != std::string_view::npos) {
    auto password = unescape(info.substr(colon + 1), Part::UserPassword);
    if (!password) return fail(Error::plain("invalid URL escape in user info"));
    user.password = std::move(*password);
  }
  url.user = std::move(user);
  return {};
}

Status setPath(std::string_view raw, Url& url) {
  auto decoded = unescape(raw, Part::Path);
  if (!decoded) return fail(Error::plain("invalid URL escape in path"));
  url.path = std::move(*decoded);
  // The original spelling is kept only when escaping the decoded path would not reproduce it.
  // "/a%20b" needs no rawPath, but "/a%2Fb" decodes to "/a/b" and would otherwise lose the
  // difference between a separator and an escaped slash.
  url.rawPath = escape(url.path, Part::Path) == raw ? std::string() : std::string(raw);
  return {};
}

// Decodes "a=1&b=2" into `out`; returns the first problem, keeping every pair that could be read.
std::optional<Error> decodeQuery(std::string_view raw, QueryValues& out) {
  std::optional<Error> first;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A piece with a semicolon is dropped whole rather than split: "a=1;b=2&c=3" keeps only c and
    // records the error.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error::plain("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // Only the first "=" divides, so "a=b=c" gives key "a" and value "b=c"; "a" alone gives an
    // empty value.
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      if (!first) first = Error::plain("invalid URL escape in query");
      continue;
    }
    out.add(*key, *value);
  }
  return first;
}

}  // namespace

// An absent key and a key with an empty first value look the same here; has() tells them apart.
std::string QueryValues::get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

bool QueryValues::has(std::string_view key) const { return values_.find(key) != values_.end(); }

// Null when the key is absent. The pointer refers to storage inside this object and must not be
// used after remove() or set() on that key.
const std::vector<std::string>* QueryValues::values(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// Repeated keys collect their values in the order added; nothing is replaced.
void QueryValues::add(std::string_view key, std::string_view value) {
  auto it = values_.find(key);
  if (it == values_.end()) it = values_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void QueryValues::set(std::string_view key, std::string_view value) {
  remove(key);
  add(key, value);
}

void QueryValues::remove(std::string_view key) {
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

std::string QueryValues::encode() const {
  std::string out;
  for (const auto& [key, list] : values_) {
    std::string escapedKey = queryEscape(key);
    for (const auto& value : list) {
      // Testing `out` is enough to place separators, because every pair written contains at least
      // "=", even with an empty key and value.
      if (!out.empty()) out += '&';
      out += escapedKey;
      out += '=';
      out += queryEscape(value);
    }
  }
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  if (containsControlByte(text)) return fail(Error::plain("invalid control character in URL"));
  Url url;
  // The fragment goes first because it may hold "?", ":" and "/" itself: "/p#a?b" has the fragment
  // "a?b" and no query.
  size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    auto fragment = unescape(text.substr(hash + 1), Part::Fragment);
    if (!fragment) return fail(Error::plain("invalid URL escape in fragment"));
    url.fragment = std::move(*fragment);
    text = text.substr(0, hash);
  }
  if (text == "*") {
    url.path = "*";
    return url;
  }
  auto scheme = splitScheme(text);
  if (!scheme) return fail(scheme.error());
  url.scheme = std::move(scheme->first);
  std::string_view rest = scheme->second;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // With a scheme but no leading slash the rest is kept undecoded, as in "mailto:a@b".
    // "localhost:80" also lands here, with scheme "localhost" and opaque "80".
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // A relative reference such as "a:b" would read as a scheme.
    std::string_view firstSegment = rest.substr(0, rest.find('/'));
    if (firstSegment.find(':') != std::string_view::npos) {
      return fail(Error::plain("first path segment in URL cannot contain colon"));
    }
  }

  bool authorityFollows = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
  if (authorityFollows && (!url.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view afterSlashes = rest.substr(2);
    size_t slash = afterSlashes.find('/');
    std::string_view authority = afterSlashes.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : afterSlashes.substr(slash);
    url.hasAuthority = true;
    if (auto s = parseAuthority(authority, url); !s) return fail(s.error());
  }
  if (auto s = setPath(rest, url); !s) return fail(s.error());
  return url;
}

// Decodes rawQuery afresh on each call and returns a separate object, so changes to it reach the
// URL only when encode() is stored back in rawQuery.
QueryValues Url::query() const { return parseQueryLenient(rawQuery); }

std::string Url::hostPort() const {
  // A colon in the host marks an IPv6 address, whose brackets were removed in parsing: "::1" with
  // port "80" gives "[::1]:80".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string Url::escapedPath() const {
  if (!rawPath.empty()) {
    auto decoded = unescape(rawPath, Part::Path);
    // rawPath counts only while it still decodes to `path`; after a caller assigns a new path the
    // old spelling is ignored.
    if (decoded && *decoded == path) return rawPath;
  }
  // escape() would turn this into "%2A", and the special form "*" would not survive a round trip.
  if (path == "*") return path;
  return escape(path, Part::Path);
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // Escaping after the brackets are added is harmless, as they are allowed in a host, and it
    // turns the "%" before a zone back into "%25".
    std::string escapedHost = escape(hostPort(), Part::Host);
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        out += escape(user->username, Part::UserPassword);
        if (user->password) out += ":" + escape(*user->password, Part::UserPassword);
        out += "@";
      }
      out += escapedHost;
    }
    std::string p = escapedPath();
    // A path assigned without a leading slash would otherwise run into the host: "h" and "a" would
    // become "ha".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    if (out.empty()) {
      // "a:b" as a relative path would read as a scheme: "./a:b" keeps it a path.
      std::string_view firstSegment = std::string_view(p).substr(0, p.find('/'));
      if (firstSegment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + escape(fragment, Part::Fragment);
  return out;
}

// One bad pair fails the whole query, and the pairs already read are discarded;
// parseQueryLenient() returns those pairs and drops the error.
Result<QueryValues> parseQuery(std::string_view rawQuery) {
  QueryValues out;
  if (auto problem = decodeQuery(rawQuery, out)) return fail(*problem);
  return out;
}

QueryValues parseQueryLenient(std::string_view rawQuery) {
  QueryValues out;
  (void)decodeQuery(rawQuery, out);
  return out;
}

std::string queryEscape(std::string_view text) { return escape(text, Part::QueryComponent); }

Result<std::string> queryUnescape(std::string_view text) { return unescape(text, Part::QueryComponent); }

// For one segment, not a whole path, since "/" is escaped. A space becomes "%20" here but "+" in
// queryEscape(), so each result needs its matching unescape function.
std::string pathEscape(std::string_view text) { return escape(text, Part::PathSegment); }

Result<std::string> pathUnescape(std::string_view text) { return unescape(text, Part::PathSegment); }

}  // namespace quenra::net
