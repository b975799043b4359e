/*
 * Feeds literal URLs and query strings to the parser, the escapers and the builder and compares
 * the results with literal expectations. Parsing gives either a Url or an error with a fixed text,
 * so the tests assert success before they read a field. Host, user info, path and fragment come
 * out decoded, while rawQuery stays encoded until query() splits it. The last tests go the other
 * way, from fields to text, and then from text through a Url back to the same text.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace quenra::net {
namespace {

struct ParseCase {
  const char* input;
  const char* scheme;
  const char* user;      // nullptr: no user info
  const char* password;  // nullptr: no password
  const char* host;
  const char* port;
  const char* path;
  const char* rawQuery;
  const char* fragment;
};

TEST(ParseUrl, SplitsAndDecodesEveryPart) {
  // The delimiters are found before escapes are decoded, so %40 and %2F can stand in user info.
  // The last "@" ends the user info and the first ":" in it ends the user name: "u:p@ss@h" gives
  // "p@ss" and "u:p:ss@h" gives "p:ss".
  const ParseCase cases[] = {
      {"postgres://u:p@db.example:5432/app?sslmode=disable", "postgres", "u", "p", "db.example", "5432", "/app",
       "sslmode=disable", ""},
      {"POSTGRESQL://h/x", "postgresql", nullptr, nullptr, "h", "", "/x", "", ""},
      {"MySql://h", "mysql", nullptr, nullptr, "h", "", "", "", ""},
      {"redis://:secret@h:6379/15", "redis", "", "secret", "h", "6379", "/15", "", ""},
      {"ssh://alice@h", "ssh", "alice", nullptr, "h", "", "", "", ""},
      {"ssh://al%40ice:p%2Fw%3Ax@h", "ssh", "al@ice", "p/w:x", "h", "", "", "", ""},
      {"mysql://u:p@ss@h/db", "mysql", "u", "p@ss", "h", "", "/db", "", ""},
      {"mysql://u:p:ss@h/db", "mysql", "u", "p:ss", "h", "", "/db", "", ""},
      {"mysql://u:p%20w@h", "mysql", "u", "p w", "h", "", "", "", ""},
      {"mysql://u:a+b@h", "mysql", "u", "a+b", "h", "", "", "", ""},  // "+" is a blank only in a query
      {"postgres://[::1]:5432/db", "postgres", nullptr, nullptr, "::1", "5432", "/db", "", ""},
      {"postgres://[fe80::1%25eth0]/db", "postgres", nullptr, nullptr, "fe80::1%eth0", "", "/db", "", ""},
      {"postgres://u@[2001:db8::7]", "postgres", "u", nullptr, "2001:db8::7", "", "", "", ""},
      {"sqlite:///var/lib/app.db?name=x", "sqlite", nullptr, nullptr, "", "", "/var/lib/app.db", "name=x", ""},
      {"sqlite://rel/app.db", "sqlite", nullptr, nullptr, "rel", "", "/app.db", "", ""},
      {"http://h:/x", "http", nullptr, nullptr, "h", "", "/x", "", ""},  // empty port: none
      {"http://h/a%20b/c?q=1#frag%21", "http", nullptr, nullptr, "h", "", "/a b/c", "q=1", "frag!"},
      {"https://h?x=1?y", "https", nullptr, nullptr, "h", "", "", "x=1?y", ""},
      {"/just/a/path?x=1", "", nullptr, nullptr, "", "", "/just/a/path", "x=1", ""},
      {"relative/path", "", nullptr, nullptr, "", "", "relative/path", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parseUrl(c.input);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(url->scheme, c.scheme);
    if (c.user == nullptr) {
      EXPECT_FALSE(url->user.has_value());
    } else {
      ASSERT_TRUE(url->user.has_value());
      EXPECT_EQ(url->user->username, c.user);
      if (c.password == nullptr) {
        EXPECT_FALSE(url->user->password.has_value());
      } else {
        EXPECT_EQ(url->user->password.value_or("<none>"), c.password);
      }
    }
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->rawQuery, c.rawQuery);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

TEST(ParseUrl, OpaqueFormKeepsTheRest) {
  // No "//" follows the scheme, so the "@" does not mark user info and the host stays empty.
  auto url = parseUrl("mailto:someone@example.org");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "mailto");
  EXPECT_EQ(url->opaque, "someone@example.org");
  EXPECT_TRUE(url->host.empty());
}

struct BadCase {
  const char* input;
  const char* reason;
};

TEST(ParseUrl, RejectsMalformedInputWithoutEchoingIt) {
  // In "u:secretpw/x@h" the slash cuts the host part to "u:secretpw", so password text lands where
  // the port belongs. That is why an error has to name the kind of mistake without quoting the
  // input.
  const BadCase cases[] = {
      {"://h/x", "missing protocol scheme"},
      {"mysql://h:port/db", "invalid port after host"},
      {"mysql://u:secretpw/x@h/db", "invalid port after host"},  // "/" ends the host part early
      {"mysql://h:12a", "invalid port after host"},
      {"mysql://[::1]x/db", "invalid port after host"},
      {"mysql://[::1/db", "missing ']' in host"},
      {"mysql://[zz]/db", "invalid IPv6 address in host"},
      {"mysql://u:p%zzsecret@h", "invalid URL escape in user info"},
      {"mysql://u:p%2@h", "invalid URL escape in user info"},
      {"mysql://u:pa ss@h", "invalid character in user info"},
      {"mysql://u:pa\"ss@h", "invalid character in user info"},
      {"mysql://h%41st/db", "invalid URL escape in host"},
      {"mysql://ho st/db", "invalid character in host name"},
      {"mysql://h/a%zz", "invalid URL escape in path"},
      {"mysql://h/x\x01y", "invalid control character in URL"},
      {"a:b/c", nullptr},  // a scheme "a" with an opaque part: valid
      {"1a:b", "first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parseUrl(c.input);
    if (c.reason == nullptr) {
      EXPECT_TRUE(url);
      continue;
    }
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text(), c.reason);
    EXPECT_EQ(url.error().text().find("secret"), std::string::npos);
  }
}

TEST(Query, FirstValueCountsAndPlusIsBlank) {
  // Pairs are split at "&" and "=" before decoding, so x%26y%3Dz stays one value. query() drops
  // just the pair whose escape is broken and keeps the others.
  auto url = parseUrl("mysql://h/db?name=a+b&name=second&desc=x%26y%3Dz&flag&empty=&=v&bad=%zz");
  ASSERT_TRUE(url);
  QueryValues q = url->query();
  EXPECT_EQ(q.get("name"), "a b");
  ASSERT_NE(q.values("name"), nullptr);
  EXPECT_EQ(q.values("name")->size(), 2u);
  EXPECT_EQ(q.values("name")->at(1), "second");
  EXPECT_EQ(q.get("desc"), "x&y=z");
  EXPECT_TRUE(q.has("flag"));
  EXPECT_EQ(q.get("flag"), "");
  EXPECT_TRUE(q.has("empty"));
  EXPECT_TRUE(q.has(""));  // "=v" has an empty key
  EXPECT_FALSE(q.has("bad"));
  EXPECT_FALSE(q.has("missing"));

  // Unlike query(), parseQuery() rejects the entire string for one bad pair.
  auto strict = parseQuery("a=1&bad=%zz&b=2");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "invalid URL escape in query");
  auto semicolon = parseQuery("a=1;b=2");
  ASSERT_FALSE(semicolon);
  EXPECT_EQ(semicolon.error().text(), "invalid semicolon separator in query");
}

TEST(Escape, QueryAndPathEscapingRoundTrip) {
  struct Case {
    const char* plain;
    const char* query;
    const char* path;
  };
  // A query escapes "=", "&", "+", "@" and ":" while a path leaves them as they are. Both escape
  // "/", so pathEscape() suits one segment and not a whole path. Non-ASCII text is escaped byte by
  // byte.
  const Case cases[] = {
      {"abc-._~XYZ019", "abc-._~XYZ019", "abc-._~XYZ019"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"k=v&x+y", "k%3Dv%26x%2By", "k=v&x+y"},
      {"p@ss:w;,", "p%40ss%3Aw%3B%2C", "p@ss:w%3B%2C"},
      {"100%", "100%25", "100%25"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(queryEscape(c.plain), c.query);
    EXPECT_EQ(pathEscape(c.plain), c.path);
    EXPECT_EQ(queryUnescape(c.query).value_or("<error>"), c.plain);
    EXPECT_EQ(pathUnescape(c.path).value_or("<error>"), c.plain);
  }
  EXPECT_EQ(pathUnescape("a+b").value_or("<error>"), "a+b");
  EXPECT_FALSE(queryUnescape("%g0"));
  EXPECT_FALSE(queryUnescape("abc%"));
}

TEST(Escape, EncodeSortsKeysAndKeepsValueOrder) {
  // add() appends to a key's values and set() replaces them, so "a" ends with just "y/z".
  QueryValues q;
  q.add("query", "c++ & rust");
  q.add("b", "2");
  q.add("b", "1");
  q.set("a", "x");
  q.set("a", "y/z");
  EXPECT_EQ(q.encode(), "a=y%2Fz&b=2&b=1&query=c%2B%2B+%26+rust");
  q.remove("b");
  EXPECT_EQ(q.encode(), "a=y%2Fz&query=c%2B%2B+%26+rust");
}

TEST(ToString, BuildsEscapedUrls) {
  Url url;
  url.scheme = "https";
  url.host = "api.example.com";
  url.path = "/v1/libs/a b";
  QueryValues q;
  q.add("topic", "hooks & state");
  // rawQuery is written out as it stands, so it must be encoded beforehand; path, user info and
  // fragment are given plain and escaped by toString().
  url.rawQuery = q.encode();
  EXPECT_EQ(url.toString(), "https://api.example.com/v1/libs/a%20b?topic=hooks+%26+state");

  url.user = UserInfo{"us@r", std::string("p:w/?")};
  // The host is stored without brackets; toString() puts them round an IPv6 address so that its
  // colons cannot be taken for the port separator.
  url.host = "::1";
  url.port = "8080";
  url.path.clear();
  url.rawQuery.clear();
  url.fragment = "top part";
  EXPECT_EQ(url.toString(), "https://us%40r:p%3Aw%2F%3F@[::1]:8080#top%20part");
}

TEST(ToString, ParsedUrlsRoundTrip) {
  // A decoded path would read "/a/b/c" for "/a%2Fb/c" and lose which slash was escaped, so
  // toString() has to give back the parsed spelling. Likewise "?x" must not grow an "=".
  const char* inputs[] = {
      "postgres://u:p%40ss@h:5432/db?sslmode=require&name=x",
      "http://h/a%2Fb/c",  // an escaped slash stays escaped
      "sqlite:///tmp/x.db?name=y",
      "mailto:a@b",
      "https://[::1]:443/",
      "/rel/path?x",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    auto url = parseUrl(in);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(url->toString(), in);
  }
}

}  // namespace
}  // namespace quenra::net
