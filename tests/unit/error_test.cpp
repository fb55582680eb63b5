/*
 * Checks how errors are wrapped and how a result holds either a value or a failure. A
 * default-built Error stands for success, and wrapping or converting it must not turn it into a
 * failure. Making a result from such an Error is misuse, and its outcome depends on whether NDEBUG
 * is defined.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ErrorTest, WrapAddsThePrefixAndKeepsTheCauseAndItsKind) {
  const Error cause = Error::New("connection refused", ErrorKind::kNotSent);
  const Error err = Error::Wrap("failed to connect to incus", cause);
  EXPECT_EQ(err.message(), "failed to connect to incus: connection refused");
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->message(), "connection refused");
  EXPECT_TRUE(err.Is(ErrorKind::kNotSent));
}

TEST(ErrorTest, WrappingSuccessIsSuccess) {
  EXPECT_FALSE(Error::Wrap("prefix", Error()).failed());
  EXPECT_FALSE(Error().As(ErrorKind::kDaemon).failed());
}

Result<int> FromSuccess() { return Error(); }

#ifdef NDEBUG
TEST(ResultTest, MadeFromSuccessHoldsAFailureInReleaseBuilds) {
  const Result<int> result = FromSuccess();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "a result was made from success without a value");
}
#else
TEST(ResultDeathTest, MadeFromSuccessStopsDebugBuilds) {
  // The threadsafe style re-executes the test binary for the child instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(IgnoreError(FromSuccess().error()), "made from a value or from a failure");
}
#endif

TEST(ResultTest, HoldsTheValueOrTheFailure) {
  const Result<std::string> value = std::string("text");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "text");
  // On a result with a value, error() is still callable and yields success.
  EXPECT_FALSE(value.error().failed());
  const Result<std::string> failure = Error::New("broken", ErrorKind::kDaemon);
  ASSERT_FALSE(failure.ok());
  EXPECT_TRUE(failure.error().Is(ErrorKind::kDaemon));
}

}  // namespace
