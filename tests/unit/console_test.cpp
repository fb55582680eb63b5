#include <gtest/gtest.h>

#include "console.h"
#include "error.h"

TEST(QuoteTest, EscapesWhatDoesNotPrintAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"agent.deb", R"("agent.deb")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xa6", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xa6\""},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(ErrorTest, WrappingPrefixesTheCauseAndKeepsIt) {
  const Error cause = Error::New("stat x: no such file or directory");
  const Error err = Error::Wrap("unknown package file", cause);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unknown package file: stat x: no such file or directory");
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->message(), cause.message());
  EXPECT_FALSE(Error::Wrap("prefix", Error()));
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Error::New(""));  // an empty message is still a failure
}
