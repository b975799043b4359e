/*
 * Runs parseRedisCommand over a table of command lines and compares either the resulting arguments
 * or the text and kind of the validation error. The table fixes the quoting rules, which resemble
 * a shell's but know no escape sequences or line breaks.
 */
#include "redis/command_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenra::redis {
namespace {

// A set error decides that the case must fail, and args is then ignored. Empty args without an
// error means success with no arguments, as for a line of blanks.
struct ParseCase {
  const char* name;
  std::string command;
  std::vector<std::string> args;     // when it parses
  std::optional<std::string> error;  // the error text otherwise
};

TEST(ParseRedisCommand, SplitsLikeAShell) {
  // Outside single quotes a backslash makes the next character literal, so \n yields the letter n;
  // inside them it is kept. Quotes only group: a'b c'd is the one argument "ab cd", and '' is an
  // empty argument. The NUL case passes its length of 9, since the literal would otherwise end at
  // the NUL.
  const std::vector<ParseCase> cases = {
      {"plain words", "GET key", {"GET", "key"}, {}},
      {"runs of blanks and tabs", "  SET \t k\t\tv  ", {"SET", "k", "v"}, {}},
      {"double quotes keep blanks", R"(SET greeting "hello world")", {"SET", "greeting", "hello world"}, {}},
      {"escaped blank joins words", R"(SET k a\ b)", {"SET", "k", "a b"}, {}},
      {"backslash in single quotes is kept", R"(SET k 'a\nb')", {"SET", "k", R"(a\nb)"}, {}},
      {"escaped double quote inside double quotes", R"(SET k "say \"hi\"")", {"SET", "k", R"(say "hi")"}, {}},
      {"no escape sequences", R"(SET k \n\t)", {"SET", "k", "nt"}, {}},
      {"escaped backslash", R"(SET k a\\b)", {"SET", "k", R"(a\b)"}, {}},
      {"escaped quote outside quotes", R"(SET k \'x)", {"SET", "k", "'x"}, {}},
      {"empty single quotes", "SET k ''", {"SET", "k", ""}, {}},
      {"empty double quotes", R"(SET k "")", {"SET", "k", ""}, {}},
      {"quoted parts join the text around them", "SET k a'b c'd", {"SET", "k", "ab cd"}, {}},
      {"double quote inside single quotes", R"(SET k '"')", {"SET", "k", R"(")"}, {}},
      {"single quote inside double quotes", R"(SET k "it's")", {"SET", "k", "it's"}, {}},
      {"a newline is part of an argument", "SET k a\nb", {"SET", "k", "a\nb"}, {}},
      {"escaped multibyte character", "SET k \\\xC3\xA9t\xC3\xA9", {"SET", "k", "\xC3\xA9t\xC3\xA9"}, {}},
      {"non-ASCII text", "SET k \xE2\x82\xAC", {"SET", "k", "\xE2\x82\xAC"}, {}},
      {"only blanks", "   \t ", {}, {}},
      {"unclosed double quote", R"(SET k "abc)", {}, "Validation error: unclosed quote in command"},
      {"unclosed single quote", "SET k 'abc", {}, "Validation error: unclosed quote in command"},
      {"quote escaped away", R"(SET k "abc\")", {}, "Validation error: unclosed quote in command"},
      {"trailing backslash", R"(SET k abc\)", {}, "Validation error: trailing backslash in command"},
      {"NUL byte", std::string("SET k a\0b", 9), {}, "Validation error: command contains a NUL character"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to each failure message, as all cases share the same assertion lines.
    SCOPED_TRACE(c.name);
    auto parsed = parseRedisCommand(c.command);
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().text(), *c.error);
      EXPECT_TRUE(parsed.error().hasKind(ErrorKind::Validation));
    } else {
      // A failing ASSERT leaves the whole test, so the cases after it do not run.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
      EXPECT_EQ(*parsed, c.args);
    }
  }
}

}  // namespace
}  // namespace quenra::redis
