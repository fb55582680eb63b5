// The report's handling of texts: the package name read back from the header's quoted form, and
// the texts made fit for XML, JSON and a terminal line.
#include <gtest/gtest.h>

#include <string>

#include "clean_text.h"
#include "console.h"
#include "transcript.h"

namespace {

// What Quote writes, Unquote reads back, for every kind of character that Quote escapes.
TEST(UnquoteTest, ReadsBackWhatQuoteWrote) {
  for (const std::string& text :
       {std::string(""), std::string("kestrune_1.1_amd64.deb"), std::string("a \"b\" \\c"),
        std::string("\a\b\f\n\r\t\v\x01\x7f", 10), std::string("nul\0byte", 8),
        std::string("\xff\xfe bytes \xc3"), std::string("caf\xc3\xa9 \xe2\x80\x8b \xef\xbf\xbe"),
        std::string("\xf3\xa0\x80\x81 \xf0\x9f\x98\x80")}) {
    SCOPED_TRACE(Quote(text));
    std::string_view rest;
    const std::string header = Quote(text) + " on image";
    const std::optional<std::string> back = report::Unquote(header, &rest);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
    EXPECT_EQ(rest, " on image");
  }
}

TEST(UnquoteTest, RefusesWhatQuoteCannotHaveWritten) {
  std::string_view rest;
  for (const char* text :
       {"", "plain", "\"open", "\"bad \\q\"", "\"short \\x4\"", "\"upper \\xFF\"",
        "\"surrogate \\ud800\"", "\"big \\U00110000\"", "\"ends in \\"}) {
    EXPECT_FALSE(report::Unquote(text, &rest)) << text;
  }
}

struct CleanCase {
  std::string in;
  std::string utf8;      // ValidUtf8
  std::string xml;       // XmlText
  std::string terminal;  // TerminalLine
};

TEST(CleanTextTest, ReplacesWhatEachFormCannotHold) {
  const std::string r(report::kReplacement);
  const CleanCase cases[] = {
      {"plain text", "plain text", "plain text", "plain text"},
      {"tab\tnew\nline\rend", "tab\tnew\nline\rend", "tab\tnew\nline\rend", "tab new line end"},
      {std::string("nul\0esc\x1b", 8), std::string("nul\0esc\x1b", 8), "nul" + r + "esc" + r,
       "nul" + r + "esc" + r},
      {"del\x7f c1\xc2\x85", "del\x7f c1\xc2\x85", "del\x7f c1\xc2\x85", "del" + r + " c1" + r},
      // A lone byte, a truncated sequence, an overlong one, a surrogate, beyond U+10FFFF.
      {"\xff|\xe2\x82|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80", "", "", ""},
      // U+FFFE and U+FFFF are UTF-8 but not XML; U+10FFFF and U+FFFD are both.
      {"\xef\xbf\xbe\xef\xbf\xbf\xf4\x8f\xbf\xbf\xef\xbf\xbd",
       "\xef\xbf\xbe\xef\xbf\xbf\xf4\x8f\xbf\xbf\xef\xbf\xbd", r + r + "\xf4\x8f\xbf\xbf" + r,
       r + r + "\xf4\x8f\xbf\xbf" + r},
  };
  for (CleanCase c : cases) {
    SCOPED_TRACE(Quote(c.in));
    if (c.utf8.empty()) {
      const std::string invalid =
          r + "|" + r + r + "|" + r + r + "|" + r + r + r + "|" + r + r + r + r;
      c.utf8 = c.xml = c.terminal = invalid;
    }
    EXPECT_EQ(report::ValidUtf8(c.in), c.utf8);
    EXPECT_EQ(report::XmlText(c.in), c.xml);
    EXPECT_EQ(report::TerminalLine(c.in), c.terminal);
  }
}

}  // namespace
