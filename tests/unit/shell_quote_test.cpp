// The quoting of words and texts for the shell: each rule by its cases, and each quoted form read
// back by bash itself, which must give the original text.
#include "shell_quote.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// What bash prints for `script`; nullopt when it cannot be run.
std::string BashPrints(const std::string& script) {
  // popen hands the command to sh, so the script is quoted to reach bash as one argument. This is
  // done by hand and not with ShellWord, so that a mistake there cannot hide itself.
  std::string quoted = "'";
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  FILE* pipe = popen(("bash -c " + quoted).c_str(), "r");
  // No test expects this text, so a failed start shows up as a mismatch.
  if (!pipe) return "<bash could not be run>";
  std::string out;
  std::array<char, 4096> chunk{};
  while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
  pclose(pipe);
  return out;
}

// Texts that hold every character the shell treats specially.
const std::vector<std::string> kAwkward = {
    "kestrune",   "a b",    "it's", "$HOME",     "`id`",       "\"q\"", "back\\slash",
    "semi;colon", "*.conf", "a\nb", "tab\there", "!bang",      "~user", "{a,b}",
    "(x)",        "a|b&c",  "<in>", "#hash",     "%+=:,./_-@",
};

TEST(ShellTest, RunsTheScriptWithBash) {
  // The "--" ends bash's options, so a script that starts with a dash is still taken as the
  // script.
  EXPECT_EQ(Shell("ls -la /etc"), (std::vector<std::string>{"bash", "-c", "--", "ls -la /etc"}));
  EXPECT_EQ(Shell(""), (std::vector<std::string>{"bash", "-c", "--", ""}));
}

// A single quote cannot stand inside single quotes, so the form closes them, writes \' and opens
// them again: it's becomes 'it'\''s'. An empty word needs '' or it would vanish from the command
// line. Bytes outside ASCII are quoted too.
TEST(ShellWordTest, QuotesOnlyWhatTheShellWouldNotTakeLiterally) {
  struct Case {
    std::string word, quoted;
  } cases[] = {
      {"kestrune", "kestrune"},
      {"kestrune@2.service", "kestrune@2.service"},
      {"%+=:,./_-@", "%+=:,./_-@"},
      {"", "''"},
      {"a b", "'a b'"},
      {"$x", "'$x'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"a\nb", "'a\nb'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellWord(c.word), c.quoted) << c.word;
}

TEST(ShellWordTest, BashReadsTheWordBack) {
  for (const std::string& word : kAwkward) {
    // printf %s adds no line break, and the word is its argument and not its format, so a percent
    // sign comes back unchanged.
    EXPECT_EQ(BashPrints("printf %s " + ShellWord(word)), word) << word;
  }
}

// Between double quotes the shell still acts on the dollar sign, the backquote, the double quote
// and the backslash, so these get a backslash. The exclamation mark stays bare: history expansion
// is off in a bash that is not interactive.
TEST(InsideDoubleQuotesTest, EscapesWhatDoubleQuotesWouldExpand) {
  struct Case {
    std::string text, escaped;
  } cases[] = {
      {"kestrune", "kestrune"},
      {"$state", "\\$state"},
      {"`id`", "\\`id\\`"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"a\\b", "a\\\\b"},
      {"it's!", "it's!"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(InsideDoubleQuotes(c.text), c.escaped) << c.text;
}

TEST(InsideDoubleQuotesTest, BashReadsTheTextBack) {
  for (const std::string& text : kAwkward) {
    // The function escapes only the inside, so the caller adds the surrounding quotes, unlike with
    // ShellWord and QuoteForEcho.
    EXPECT_EQ(BashPrints("printf %s \"" + InsideDoubleQuotes(text) + "\""), text) << text;
  }
}

// The result includes its double quotes. A line break becomes a backslash and an n, which the
// shell leaves alone between double quotes and echo -e turns back.
TEST(QuoteForEchoTest, WritesNewlinesAsBackslashN) {
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"", "\"\""},
      {"one line", "\"one line\""},
      {"a\nb\n", "\"a\\nb\\n\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteForEcho(c.text), c.quoted) << c.text;
}

// Texts without '$' and '`', which the repository definition never holds.
TEST(QuoteForEchoTest, EchoEPrintsTheTextBack) {
  for (const std::string text : {"[pelkanova]\nname = Pelkanova Repository - Stable\nenabled = 1\n",
                                 "a \"quoted\" word", "tab\tand\nnewline", "it's"}) {
    // echo ends its output with a line break of its own, hence the one added to the expected text.
    EXPECT_EQ(BashPrints("echo -e " + QuoteForEcho(text)), std::string(text) + "\n") << text;
  }
}

}  // namespace
