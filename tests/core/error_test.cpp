/*
 * Treats errors as chains of causes and checks both their text and the searches through them.
 * Kinded errors and wrapf put their own part before the cause's text, while wrap shows only the
 * text it was given. findKinded stops at the outermost kinded error, whereas is() finds a sentinel
 * at any depth tested here. Result and Status carry these errors, and copies share one node.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace quenra {
namespace {

TEST(ErrorKindLabel, EveryKindAndOutOfRange) {
  struct Case {
    // An int, so that the table can hold numbers such as -1 and 99 that lie outside the labelled
    // range 0 to 11; the cast below passes them on unchanged.
    int value;
    std::string_view label;
  };
  const Case cases[] = {
      {0, "Validation error"}, {1, "API error"},    {2, "Not found"},     {3, "Configuration error"},
      {4, "Decode error"},     {5, "Timeout"},      {6, "Database error"}, {7, "SSH error"},
      {8, "Redis error"},      {9, "HTTP error"},   {10, "IO error"},      {11, "Unknown error"},
      {-1, "Unknown error"},   {99, "Unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorKindLabel(static_cast<ErrorKind>(c.value)), c.label) << c.value;
  }
}

TEST(ErrorText, KindedWithAndWithoutCause) {
  struct Case {
    Error error;
    std::string_view text;
  };
  // The parts are joined with ": " at each level. The IO case reads "IO error" and "outer", then
  // the full text of its cause, "Not found: inner", with the cause's label kept.
  const Case cases[] = {
      {Error::kinded(ErrorKind::NotFound, "x"), "Not found: x"},
      {Error::kinded(ErrorKind::Timeout, "x", Error::deadlineExceeded()), "Timeout: x: context deadline exceeded"},
      {Error::kinded(ErrorKind::Database, "query failed on connection 'main'", Error::plain("syntax error")),
       "Database error: query failed on connection 'main': syntax error"},
      {Error::kinded(ErrorKind::IO, "outer", Error::kinded(ErrorKind::NotFound, "inner")),
       "IO error: outer: Not found: inner"},
      {Error::kinded(static_cast<ErrorKind>(42), "odd"), "Unknown error: odd"},
      {Error::wrapf("reading config", Error::plain("EACCES")), "reading config: EACCES"},
      {Error::wrapf("a", Error::wrapf("b", Error::canceled())), "a: b: context canceled"},
      {Error::wrap("custom text", Error::plain("hidden")), "custom text"},
      {Error::canceled(), "context canceled"},
      {Error::deadlineExceeded(), "context deadline exceeded"},
      {Error::sentinel(Sentinel::EndOfFile), "EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(ErrorChain, KindedKeepsMessageAndCause) {
  Error cause = Error::plain("boom");
  // The cause is still used afterwards: wrapping it must leave it a plain error, as the last check
  // confirms.
  Error e = Error::kinded(ErrorKind::SSH, "dial failed", cause);
  ASSERT_TRUE(e.isKinded());
  EXPECT_EQ(e.kind(), ErrorKind::SSH);
  EXPECT_EQ(e.message(), "dial failed");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "boom");
  EXPECT_EQ(Error::kinded(ErrorKind::SSH, "m").cause(), nullptr);
  EXPECT_FALSE(cause.isKinded());
}

TEST(ErrorChain, FindKindedFindsOutermostThroughPlainWraps) {
  Error inner = Error::kinded(ErrorKind::Timeout, "inner", Error::deadlineExceeded());
  Error middle = Error::kinded(ErrorKind::Database, "middle", Error::wrapf("step", inner));
  // From the outside in, the chain is now "top", "again", Database "middle", "step", Timeout
  // "inner" and the deadline sentinel. The search must skip two plain wraps and stop at Database,
  // even though Timeout lies deeper.
  Error outer = Error::wrapf("top", Error::wrapf("again", middle));

  const Error* found = outer.findKinded();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->kind(), ErrorKind::Database);
  EXPECT_EQ(found->message(), "middle");
  EXPECT_TRUE(outer.hasKind(ErrorKind::Database));
  EXPECT_FALSE(outer.hasKind(ErrorKind::Timeout)) << "only the outermost kinded error counts";
  EXPECT_TRUE(inner.hasKind(ErrorKind::Timeout));

  Error plainOnly = Error::wrapf("a", Error::plain("b"));
  EXPECT_EQ(plainOnly.findKinded(), nullptr);
  // The label table gives 0 to validation errors, so a chain without a kind that was treated as
  // kind zero would wrongly match here.
  EXPECT_FALSE(plainOnly.hasKind(ErrorKind::Validation));
  EXPECT_FALSE(Error::canceled().hasKind(ErrorKind::Validation));
}

TEST(ErrorChain, SentinelsAreFoundThroughWraps) {
  // Unlike the search for a kind, this one goes on past the kinded error and the plain wrap below
  // it to reach the sentinel.
  Error wrapped = Error::kinded(ErrorKind::Timeout, "t", Error::wrapf("x", Error::deadlineExceeded()));
  EXPECT_TRUE(wrapped.is(Sentinel::DeadlineExceeded));
  EXPECT_FALSE(wrapped.is(Sentinel::Canceled));
  EXPECT_TRUE(wrapped.isCancellation());

  Error canceled = Error::wrapf("y", Error::canceled());
  EXPECT_TRUE(canceled.is(Sentinel::Canceled));
  EXPECT_TRUE(canceled.isCancellation());

  // A plain error with the same text is not the sentinel.
  Error lookalike = Error::plain("context canceled");
  // Sentinels are matched by identity, not by text, so a message that happens to read the same
  // never counts as a cancellation.
  EXPECT_FALSE(lookalike.is(Sentinel::Canceled));
  EXPECT_FALSE(lookalike.isCancellation());
  EXPECT_TRUE(Error::wrapf("read", Error::sentinel(Sentinel::EndOfFile)).is(Sentinel::EndOfFile));
}

TEST(ErrorValue, ResultAndStatusCarryErrors) {
  Result<int> r = fail(Error::kinded(ErrorKind::Decode, "bad"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Decode error: bad");
  Status ok;
  EXPECT_TRUE(ok);
  Error copy = r.error();  // copies share the node
  // Compares addresses, not contents: text() returns a reference into the node, and two equal
  // addresses prove that the copy did not duplicate the string.
  EXPECT_EQ(&copy.text(), &r.error().text());
}

}  // namespace
}  // namespace quenra
