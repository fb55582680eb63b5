/*
 * Checks three parts the tool's output rests on: text printing, quoting and errors. The print
 * tests swap standard output for a pipe or stack two sinks and compare what arrives. The quoting
 * test runs a table of byte strings, and the error test checks how a wrapped error keeps its
 * cause.
 */
#include "console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "error.h"

TEST(ConsoleSinkTest, WithoutOnePrintWritesStandardOutputAtOnce) {
  // Empties the stdio buffer first, since text left from earlier output would go into the pipe and
  // mix with the eight bytes expected.
  std::fflush(stdout);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  Print("at once\n");
  // Read while standard output is still the pipe: nothing but Print's own flush has run.
  char buffer[64];
  // The write end is still open here, so this read returns only because Print has already flushed;
  // an unflushed text would leave it waiting.
  const ssize_t n = read(fds[0], buffer, sizeof buffer);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "at once\n");
}

TEST(ConsoleSinkTest, TakesWhatIsPrintedWhileItLivesAndNests) {
  std::string outer, inner;
  {
    const ScopedConsoleSink first([&](std::string_view text) { outer += text; });
    Print("one\n");
    {
      // The newer sink takes over alone: "two\n" reaches inner and not outer. Its destructor
      // brings the first one back, which then gets "three\n".
      const ScopedConsoleSink second([&](std::string_view text) { inner += text; });
      Print("two\n");
    }
    Print("three\n");
  }
  EXPECT_EQ(outer, "one\nthree\n");
  EXPECT_EQ(inner, "two\n");
}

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
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xa6",
       "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xa6\""},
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
  // Wrapping no error yields no error, so a caller can wrap a result without testing it first.
  EXPECT_FALSE(Error::Wrap("prefix", Error()));
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Error::New(""));  // an empty message is still a failure
}
