#include "config/redact.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "config/dsn.h"

namespace quenra::config {
namespace {

struct Case {
  const char* text;
  const char* redacted;
};

TEST(RedactPasswords, HidesThePasswordWhateverItHolds) {
  const Case cases[] = {
      {"mysql://u:pw@h/db?name=x", "mysql://u:***@h/db?name=x"},
      {"postgres://:secret@h", "postgres://:***@h"},
      {"MYSQL://U:PW@H", "MYSQL://U:***@H"},
      {"redis://u:p%2Fw%3F@h", "redis://u:***@h"},     // percent-encoded
      {"mysql://u:pa/ss@h/db?name=x", "mysql://u:***@h/db?name=x"},  // "/"
      {"mysql://u:pa?ss@h/db", "mysql://u:***@h/db"},  // "?"
      {"mysql://u:pa#ss@h/db", "mysql://u:***@h/db"},  // "#"
      {"mysql://u:p@ss@h/db", "mysql://u:***@h/db"},   // "@"
      {"mysql://u:p:ss@h/db", "mysql://u:***@h/db"},   // ":"
      {"mysql://u:pa ss@h/db", "mysql://u:***@h/db"},
      {"mysql://u:pa\"ss'x@h", "mysql://u:***@h"},
      {"postgres://user@server:pw@h/db", "postgres://user@server:***@h/db"},  // "@" in the user name
      {"mysql://root:secret/db?name=x", "mysql://root:***/db?name=x"},        // host part forgotten
      {"mysql://u:pa", "mysql://u:***"},                                      // cut off at a ";"
      {"redis://u:12/ss@h/0?name=r", "redis://u:***@h/0?name=r"},  // digits, then "/" in the password
      {"postgres://:@h/db", "postgres://:***@h/db"},               // an empty password
      // Mistyped prefixes still introduce a user name.
      {"//u:pw@h", "//u:***@h"},
      {"mysql:/u:pw@h/db", "mysql:/u:***@h/db"},
      {"mysql//u:pw@h/db", "mysql//u:***@h/db"},
      {"redis:/:pw@h", "redis:/:***@h"},
      {"mysql:u:pw@h/db", "mysql:***@h/db"},  // no slash at all: read as a user "mysql" without scheme
      {"a mysql://u:pw@h and mysql://v:pw2@g", "a mysql://u:***@h and mysql://v:***@g"},
      // Nothing to hide: ports, IPv6 hosts, user names alone, text without a URL.
      {"mysql://h:3306/db?name=x", "mysql://h:3306/db?name=x"},
      {"postgres://[::1]:5432/db", "postgres://[::1]:5432/db"},
      {"mysql://u@h:3306/db", "mysql://u@h:3306/db"},
      {"mysql://u@h:x/db?name=a", "mysql://u@h:x/db?name=a"},  // a bad port after a user name
      {"sqlite:///tmp/a.db?name=x", "sqlite:///tmp/a.db?name=x"},
      {"user:secret@host", "user:***@host"},  // no scheme
      {"root:pw/x@tcp(127.0.0.1:3306)/app", "root:***@tcp(127.0.0.1:3306)/app"},
      {"missing 'name' parameter in DSN", "missing 'name' parameter in DSN"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redactPasswords(c.text), c.redacted);
  }
}

// An "@" in the path or query of a well-formed string (a mailbox in a description) ends no password,
// so the host and port stay visible, which a port error needs.
TEST(RedactPasswords, AnAtSignInThePathOrQueryIsNotAPasswordEnd) {
  const Case cases[] = {
      {"postgres://u:pw@h/db?description=ops@example.com", "postgres://u:***@h/db?description=ops@example.com"},
      {"postgres://u:pw@h:99999/db?name=x&description=ops@example.com",
       "postgres://u:***@h:99999/db?name=x&description=ops@example.com"},
      {"mysql://h:3306/db?name=x&description=ops@example.com", "mysql://h:3306/db?name=x&description=ops@example.com"},
      {"mysql://h/a@b?name=x", "mysql://h/a@b?name=x"},
      {"mysql://u:p@ss/w?x#y@h/db", "mysql://u:***@ss/w?x#y@h/db"},  // read as the URL parser reads it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redactPasswords(c.text), c.redacted);
  }
}

// Inputs built to make a scanner go back and forth, and passwords cut into many repeated pieces,
// whose copies once multiplied the message. The work must stay linear, and the text grows at most
// by the "***" that stand for hidden runs.
TEST(RedactPasswords, HostileInputsStayLinearAndSmall) {
  std::string slashes, colons, pieces, ats;
  for (int i = 0; i < 20000; ++i) {
    slashes += "//u:";
    colons += ":a/";
    pieces += "*/";
    ats += "@/:";
  }
  for (const std::string& text : {slashes, colons, "x://u:" + pieces + "@h", "//u:" + ats, "u:" + ats}) {
    std::string out = redactPasswords(text);
    EXPECT_LE(out.size(), 3 * text.size() + 3);
    std::string message = redactMessage(text + " " + text, text);
    EXPECT_LE(message.size(), 3 * (2 * text.size() + 1));
  }
  // The crafted value of the report: a password of repeated one-character pieces.
  std::string dsn = "mysql://u:";
  for (int i = 0; i < 100; ++i) dsn += "*/";
  dsn += "@h/db";
  std::string reason = "invalid database DSN \"" + dsn + "\": " + dsn;
  EXPECT_LE(redactMessage(reason, dsn).size(), 3 * reason.size());
}

// Where the published expression hides the whole password (one "@", no "/", "?", "#", blank or quote
// in the password), the result is exactly the expression's.
TEST(RedactPasswords, MatchesTheClassicExpressionWhereThatOneWorks) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 classic(R"re(([A-Za-z][A-Za-z0-9+.-]*://[^:/?#@\s"']*):[^/?#\s"']*@)re", options);
  ASSERT_TRUE(classic.ok());
  const char* inputs[] = {
      "mysql://u:pw@h/db?name=x",
      "postgres://app:s3cr%3At@db.internal:5432/app?sslmode=require&name=main",
      "redis://:pw@127.0.0.1:6379/2?name=cache",
      "rediss://default:a+b-c.d_e~f!$&()*,;=@h?name=c",
      "ssh://deploy:pw@web1?name=web&key=/k",
      "invalid database DSN \"mysql://u:pw@h/db\" from QUENRA_DATABASES: x",
      "mysql://h/db?name=x",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    std::string expected = in;
    RE2::GlobalReplace(&expected, classic, "\\1:***@");
    EXPECT_EQ(redactPasswords(in), expected);
  }
}

struct MessageCase {
  const char* dsn;
  const char* password;  // must not survive in any form
  const char* redactedMessage;
};

// A password holding "/", "?" or "#" ends the host part early, so the URL parser reads the rest as a
// path, query or port, and the parser's reason may repeat those pieces.
TEST(RedactMessage, HidesPiecesOfAMisplacedPassword) {
  const MessageCase cases[] = {
      {"redis://u:12/ss@h/0?name=r", "ss", "invalid Redis database number '***@h/0', expected 0-255"},
      {"postgres://u:99999999999999999999/x@h/db?name=a", "99999999999999999999",
       "invalid port in database DSN: parsing \"***\": value out of range"},
      {"redis://u:7/a%41b@h?name=r", "aAb", "invalid Redis database number '***@h', expected 0-255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    std::string reason;
    if (auto db = parseDatabaseDSN(c.dsn); !db) reason = db.error();
    if (std::string_view(c.dsn).substr(0, 5) == "redis") reason = parseRedisDSN(c.dsn).error();
    ASSERT_FALSE(reason.empty());
    ASSERT_NE(reason.find(c.password), std::string::npos) << "the fixture should show the leak: " << reason;
    std::string redacted = redactMessage(reason, c.dsn);
    EXPECT_EQ(redacted, c.redactedMessage);
    EXPECT_EQ(redacted.find(c.password), std::string::npos);
  }
}

TEST(RedactMessage, LeavesOrdinaryReasonsAlone) {
  EXPECT_EQ(redactMessage("missing 'name' parameter in DSN", "mysql://u:secret@h/db"),
            "missing 'name' parameter in DSN");
  // Pieces are replaced only where they stand alone, not inside longer words.
  EXPECT_EQ(redactMessage("unsupported database scheme: oracle", "oracle://u:p/w@h/db"),
            "unsupported database scheme: oracle");
}

}  // namespace
}  // namespace quenra::config
