// The option parser, the application name and the help texts.
#include "options.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "paths.h"
#include "test_name.h"

namespace {

using Args = std::vector<std::string>;

// One row of the table of successful parses. The label becomes part of the test's name, so it must
// be unique and made of letters, digits and underscores.
struct ParseCase {
  std::string label;
  Args arguments;
  // Optional, because a package that was not given differs from an empty one: no argument gives
  // nullopt, "--package=" gives "". For the image both cases are the empty string.
  std::optional<std::string> package;
  std::string image;
  bool help;
  Args positional;
};

// GoogleTest finds this overload by the argument's type and prints the label on a failure; without
// it the output would be the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

class ParseTest : public testing::TestWithParam<ParseCase> {};

// Each row is checked against all four results, so an option that changes a field it should leave
// alone is caught as well.
TEST_P(ParseTest, Parses) {
  const ParseCase& c = GetParam();
  const ParseOutcome out = ParseOptions(c.arguments);
  // After a failed parse the options mean nothing, so the test stops here and shows the parser's
  // message.
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.options.package, c.package);
  EXPECT_EQ(out.options.image, c.image);
  EXPECT_EQ(out.options.help, c.help);
  EXPECT_EQ(out.args, c.positional);
}

// A short name that keeps the rows below readable.
const std::nullopt_t none = std::nullopt;

// One dash and two mean the same. The value is cut at the first equals sign, so "--package=x=y"
// gives x=y; without one, the next argument is taken as it is, even "-h" or "--". A repeated
// option keeps its last value. Parsing stops at the first argument that is not an option, and a
// "--" in that place is dropped once: --package a -- -- help leaves "--" and "help".
INSTANTIATE_TEST_SUITE_P(
    Options, ParseTest,
    testing::Values(
        ParseCase{"nothing", {}, none, "", false, {}},
        ParseCase{"two_dashes_next_argument", {"--package", "a.deb"}, "a.deb", "", false, {}},
        ParseCase{"one_dash_next_argument", {"-package", "a.deb"}, "a.deb", "", false, {}},
        ParseCase{"two_dashes_equals", {"--package=a.deb"}, "a.deb", "", false, {}},
        ParseCase{"one_dash_equals", {"-package=a.deb"}, "a.deb", "", false, {}},
        ParseCase{"value_keeps_later_equals", {"--package=x=y"}, "x=y", "", false, {}},
        ParseCase{"empty_value_is_present", {"--package="}, "", "", false, {}},
        ParseCase{"empty_next_argument_is_present", {"--package", ""}, "", "", false, {}},
        ParseCase{"value_beginning_with_dash", {"--package", "-h"}, "-h", "", false, {}},
        ParseCase{"value_double_dash", {"--package", "--"}, "--", "", false, {}},
        ParseCase{
            "value_kept_verbatim", {"--package", " ./a b.deb "}, " ./a b.deb ", "", false, {}},
        ParseCase{"image_and_package",
                  {"--image", "ubuntu/jammy", "-package=p.rpm"},
                  "p.rpm",
                  "ubuntu/jammy",
                  false,
                  {}},
        ParseCase{"empty_image", {"--image="}, none, "", false, {}},
        ParseCase{"last_package_wins", {"--package", "a", "-package=b"}, "b", "", false, {}},
        ParseCase{"last_image_wins", {"--image=a", "--image", "b"}, none, "b", false, {}},
        ParseCase{"short_help", {"-h"}, none, "", true, {}},
        ParseCase{"short_help_two_dashes", {"--h"}, none, "", true, {}},
        ParseCase{"long_help_one_dash", {"-help"}, none, "", true, {}},
        ParseCase{"long_help", {"--help"}, none, "", true, {}},
        ParseCase{"same_form_twice", {"-h", "--h"}, none, "", true, {}},
        ParseCase{"help_takes_no_next_argument", {"--help", "false"}, none, "", true, {"false"}},
        ParseCase{"last_truth_value_wins", {"-h=true", "-h=false"}, none, "", false, {}},
        ParseCase{"stops_at_positional",
                  {"--package", "a", "x", "--image", "i", "-h"},
                  "a",
                  "",
                  false,
                  {"x", "--image", "i", "-h"}},
        ParseCase{"positional_first",
                  {"run", "--package", "a"},
                  none,
                  "",
                  false,
                  {"run", "--package", "a"}},
        ParseCase{"empty_argument_is_positional", {"", "-h"}, none, "", false, {"", "-h"}},
        ParseCase{"lone_dash_is_positional",
                  {"-", "--package", "a"},
                  none,
                  "",
                  false,
                  {"-", "--package", "a"}},
        ParseCase{
            "double_dash_dropped", {"--", "--package", "a"}, none, "", false, {"--package", "a"}},
        ParseCase{"only_first_double_dash_dropped",
                  {"--package", "a", "--", "--", "help"},
                  "a",
                  "",
                  false,
                  {"--", "help"}},
        ParseCase{"no_error_after_end_of_options",
                  {"x", "--bogus", "---"},
                  none,
                  "",
                  false,
                  {"x", "--bogus", "---"}},
        ParseCase{"help_command",
                  {"--package", "a.deb", "help", "h"},
                  "a.deb",
                  "",
                  false,
                  {"help", "h"}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.label; });

struct TruthCase {
  std::string text;
  bool value;
};

// Shows the text beside the expected value, such as "T is true", so a failure explains itself.
void PrintTo(const TruthCase& c, std::ostream* os) {
  *os << c.text << " is " << (c.value ? "true" : "false");
}

class TruthValueTest : public testing::TestWithParam<TruthCase> {};

// Runs each of the twelve texts through four spellings of the flag, 48 parses in all. The value
// has to be attached with an equals sign, because help does not take the next argument: "--help
// false" turns help on and leaves "false" as a positional argument.
TEST_P(TruthValueTest, EqualsFormOfBothNames) {
  // The list holds plain C strings; the loop variable makes each a std::string so that the text
  // can be appended with +.
  for (const std::string name : {"--help=", "-help=", "-h=", "--h="}) {
    const ParseOutcome out = ParseOptions({name + GetParam().text});
    ASSERT_FALSE(out.error) << name << GetParam().text << ": " << out.error.message();
    EXPECT_EQ(out.options.help, GetParam().value) << name << GetParam().text;
  }
}

// These are the accepted spellings: a digit, a single letter, or the word in lower case, in
// capitals or with a leading capital. Other words, such as "yes", are errors and belong to the
// table of failures below.
INSTANTIATE_TEST_SUITE_P(Options, TruthValueTest,
                         testing::Values(TruthCase{"1", true}, TruthCase{"t", true},
                                         TruthCase{"T", true}, TruthCase{"TRUE", true},
                                         TruthCase{"true", true}, TruthCase{"True", true},
                                         TruthCase{"0", false}, TruthCase{"f", false},
                                         TruthCase{"F", false}, TruthCase{"FALSE", false},
                                         TruthCase{"false", false}, TruthCase{"False", false}),
                         PrintedName());

// One row of the table of failing parses, with the complete message the user should see.
struct ErrorCase {
  std::string label;
  Args arguments;
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.label; }

class ParseErrorTest : public testing::TestWithParam<ErrorCase> {};

// The message is compared in full, so a change in wording fails the test. ASSERT comes first
// because a successful parse has no message to compare.
TEST_P(ParseErrorTest, FailsWithMessage) {
  const ParseOutcome out = ParseOptions(GetParam().arguments);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error.message(), GetParam().message);
}

// Messages name the flag with one dash however it was typed, so "--bogus" is reported as -bogus;
// only a syntax error repeats the argument unchanged. A bad truth value is quoted with escapes, so
// a quote, a backslash or a newline in it stays visible. The first bad argument ends the parse.
// Using both -h and --help is reported after the arguments have been read, which is why a later
// --bogus wins over it, and the names come in the order "h help" whichever was typed first.
INSTANTIATE_TEST_SUITE_P(
    Options, ParseErrorTest,
    testing::Values(
        ErrorCase{"unknown_long", {"--bogus"}, "flag provided but not defined: -bogus"},
        ErrorCase{"unknown_short", {"-x"}, "flag provided but not defined: -x"},
        ErrorCase{"unknown_with_value", {"--pkg=a.deb"}, "flag provided but not defined: -pkg"},
        ErrorCase{"names_are_case_sensitive",
                  {"--Package", "a.deb"},
                  "flag provided but not defined: -Package"},
        ErrorCase{"short_package_does_not_exist", {"-p", "a"}, "flag provided but not defined: -p"},
        ErrorCase{
            "version_does_not_exist", {"--version"}, "flag provided but not defined: -version"},
        ErrorCase{
            "unknown_after_valid", {"--package", "a", "--x"}, "flag provided but not defined: -x"},
        ErrorCase{"package_without_value", {"--package"}, "flag needs an argument: -package"},
        ErrorCase{"image_without_value", {"-image"}, "flag needs an argument: -image"},
        ErrorCase{"value_missing_after_others",
                  {"--package", "a", "--image"},
                  "flag needs an argument: -image"},
        ErrorCase{"three_dashes", {"---package", "a"}, "bad flag syntax: ---package"},
        ErrorCase{"only_three_dashes", {"---"}, "bad flag syntax: ---"},
        ErrorCase{"equals_after_one_dash", {"-=a"}, "bad flag syntax: -=a"},
        ErrorCase{"equals_after_two_dashes", {"--=a"}, "bad flag syntax: --=a"},
        ErrorCase{"bad_truth_value",
                  {"--help=yes"},
                  "invalid boolean value \"yes\" for -help: parse error"},
        ErrorCase{"empty_truth_value", {"-h="}, "invalid boolean value \"\" for -h: parse error"},
        ErrorCase{"truth_value_is_quoted",
                  {"--h=a\"b\\c\n"},
                  "invalid boolean value \"a\\\"b\\\\c\\n\" for -h: parse error"},
        ErrorCase{"both_forms", {"-h", "--help"}, "Cannot use two forms of the same flag: h help"},
        ErrorCase{"both_forms_long_first",
                  {"-help", "--h"},
                  "Cannot use two forms of the same flag: h help"},
        ErrorCase{"both_forms_whatever_values",
                  {"-h=false", "--help"},
                  "Cannot use two forms of the same flag: h help"},
        ErrorCase{"first_argument_error_wins_over_both_forms",
                  {"-h", "--help", "--bogus"},
                  "flag provided but not defined: -bogus"},
        ErrorCase{
            "first_error_wins", {"--bogus", "--package"}, "flag provided but not defined: -bogus"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.label; });

// The function takes the whole argument list and looks at its first element. Trailing slashes are
// removed before the last part is taken, so "dir/kut/" gives kut, while "/" has nothing else to
// offer and stays as it is.
TEST(AppNameTest, IsLastPathElement) {
  EXPECT_EQ(AppName({"/usr/local/bin/kestrune-upgrade-test", "--help"}), "kestrune-upgrade-test");
  EXPECT_EQ(AppName({"./build/kut"}), "kut");
  EXPECT_EQ(AppName({"kut"}), "kut");
  EXPECT_EQ(AppName({"dir/kut/"}), "kut");
  EXPECT_EQ(AppName({"/"}), "/");
}

// A program can be started with no arguments at all or with an empty first one. Both get the fixed
// name, so the help texts do not show a blank.
TEST(AppNameTest, FallsBackWithoutProgramPath) {
  EXPECT_EQ(AppName({}), "kestrune-upgrade-test");
  EXPECT_EQ(AppName({""}), "kestrune-upgrade-test");
}

// The comparison is exact and depends on case. "-h" is not a command, because the option parser
// deals with it before commands are considered.
TEST(HelpTest, HelpCommandNames) {
  EXPECT_TRUE(IsHelpCommand("help"));
  EXPECT_TRUE(IsHelpCommand("h"));
  EXPECT_FALSE(IsHelpCommand("Help"));
  EXPECT_FALSE(IsHelpCommand("-h"));
  EXPECT_FALSE(IsHelpCommand(""));
}

// The whole screen is compared, spaces and final newline included, so a new or renamed option has
// to be entered here too. The application name goes into two places, the NAME and the USAGE line.
TEST(HelpTest, HelpScreen) {
  EXPECT_EQ(HelpScreen("kut"),
            "NAME:\n"
            "   kut - A new cli application\n"
            "\n"
            "USAGE:\n"
            "   kut [global options] command [command options] [arguments...]\n"
            "\n"
            "COMMANDS:\n"
            "   help, h  Shows a list of commands or help for one command\n"
            "\n"
            "GLOBAL OPTIONS:\n"
            "   --package value  .deb or .rpm file for upgrade testing\n"
            "   --image value    optional, run with specific image\n"
            "   --help, -h       show help\n");
}

// The column depends on the longest option and not on the application name, so a long name is used
// here to show that it shifts nothing. The longest entry is "--package value": 3 spaces of indent,
// 15 characters and a gap of 2 make 20.
TEST(HelpTest, HelpTextsStartAtColumnTwenty) {
  const std::string screen = HelpScreen("kestrune-upgrade-test");
  for (const std::string help : {".deb or .rpm file for upgrade testing",
                                 "optional, run with specific image", "show help"}) {
    // Finds the first match, so each text must not occur earlier on the screen. "show help" is
    // distinct from the "Shows a list" of the command line by its small letter.
    const size_t at = screen.find(help);
    ASSERT_NE(at, std::string::npos) << help;
    // The newline before the match, plus one, is the start of its line. On the very first line
    // rfind gives npos, and adding one wraps to 0, which is still right.
    EXPECT_EQ(at - (screen.rfind('\n', at) + 1), 20u) << help;
  }
}

// The column is worked out separately for this text: "--help, -h" is the only entry, so its
// description starts at 3 + 10 + 2 = 15 and not at 20 as on the main screen.
TEST(HelpTest, HelpCommandHelp) {
  EXPECT_EQ(HelpCommandHelp("kut"),
            "NAME:\n"
            "   kut help - Shows a list of commands or help for one command\n"
            "\n"
            "USAGE:\n"
            "   kut help [command]\n"
            "\n"
            "OPTIONS:\n"
            "   --help, -h  show help\n");
}

}  // namespace
