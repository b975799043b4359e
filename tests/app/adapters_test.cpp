/*
 * Checks how an optional output and an optional error become one adapter result, and which errors
 * count as tool errors. A table of cases runs through either the general finisher or the exec one,
 * and each row states whether a prepared error result, a passed-on error and an output value
 * should come back. The two finishers differ in one tabled case: a plain error with output is
 * passed on by the general one but prepared by the exec one.
 */
#include <gtest/gtest.h>

#include "app/adapters.h"

namespace quenra::app {
namespace {

struct Out {
  std::string value;
};

struct Case {
  const char* name;
  bool exec;
  bool withOutput;
  std::optional<Error> error;
  // expectations
  bool prepared;          // an error result carrying the output was prepared
  bool errorPassedOn;     // the wrapper answers with the error's text only
  // Empty when there was no output, and also when the error is passed on: "plain error with
  // output" drops "out".
  std::string outValue;   // the output record handed on
};

TEST(FinishAdapter, DecidesWhatTheResultHolds) {
  const Error notFound = Error::kinded(ErrorKind::NotFound, "path does not exist: /x");
  // The kind sits one level down, so this row fails if only the outermost error is examined.
  const Error wrappedTimeout = Error::wrapf("running", Error::kinded(ErrorKind::Timeout, "timed out after 1s"));
  const Error plain = Error::plain("disk on fire");
  const Case cases[] = {
      {"output only", false, true, std::nullopt, false, false, "out"},
      {"nothing at all", false, false, std::nullopt, false, false, ""},
      {"kinded error with output", false, true, notFound, true, false, "out"},
      {"kinded error in the chain with output", false, true, wrappedTimeout, true, false, "out"},
      {"plain error with output", false, true, plain, false, true, ""},
      {"kinded error without output", false, false, notFound, false, true, ""},
      {"exec: plain error with output", true, true, plain, true, false, "out"},
      {"exec: kinded error with output", true, true, notFound, true, false, "out"},
      {"exec: error without output", true, false, plain, false, true, ""},
      {"exec: output only", true, true, std::nullopt, false, false, "out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Out> out = c.withOutput ? std::optional<Out>(Out{"out"}) : std::nullopt;
    auto r = c.exec ? finishExecAdapter(out, c.error) : finishAdapter(out, c.error);
    EXPECT_EQ(r.prepared.has_value(), c.prepared);
    EXPECT_EQ(r.error.has_value(), c.errorPassedOn);
    EXPECT_EQ(r.output.value, c.outValue);
    // Rows expecting a prepared result must set an error, since its text is dereferenced below.
    if (c.prepared) {
      EXPECT_TRUE(r.prepared->isError);
      // ASSERT stops the whole test here, so content[0] is not read from an empty list; later rows
      // are then skipped.
      ASSERT_EQ(r.prepared->content.size(), 1u);
      EXPECT_EQ(r.prepared->content[0]["text"], c.error->text());
    }
  }
}

TEST(ShouldSurfaceAsToolError, OnlyKindedErrorsOfKnownKinds) {
  EXPECT_TRUE(shouldSurfaceAsToolError(Error::kinded(ErrorKind::Validation, "x")));
  EXPECT_TRUE(shouldSurfaceAsToolError(Error::kinded(ErrorKind::IO, "x")));
  EXPECT_TRUE(shouldSurfaceAsToolError(Error::wrapf("outer", Error::kinded(ErrorKind::SSH, "x"))));
  // Having a kind is not enough: a value outside the recognised ones must give false.
  EXPECT_FALSE(shouldSurfaceAsToolError(Error::kinded(static_cast<ErrorKind>(11), "x")));
  EXPECT_FALSE(shouldSurfaceAsToolError(Error::plain("x")));
  EXPECT_FALSE(shouldSurfaceAsToolError(Error::canceled()));
}

}  // namespace
}  // namespace quenra::app
