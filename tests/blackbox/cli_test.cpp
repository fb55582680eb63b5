// The command line of the built program, as a user sees it: what goes to standard output and
// standard error, and the exit status. Runs that get as far as testing images are pointed at a
// daemon socket that does not exist, so they fail at the connection to Incus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The name that help must show in runs that leave argv0 alone, and also when argv[0] is empty or
// absent.
const std::string kApp = "kestrune-upgrade-test";

// The main help, compared character for character, so a change to the program's wording or column
// padding has to be made here too. `app` differs from the default only in runs started under
// another name.
std::string HelpScreen(const std::string& app = kApp) {
  return "NAME:\n"
         "   " +
         app +
         " - A new cli application\n"
         "\n"
         "USAGE:\n"
         "   " +
         app +
         " [global options] command [command options] [arguments...]\n"
         "\n"
         "COMMANDS:\n"
         "   help, h  Shows a list of commands or help for one command\n"
         "\n"
         "GLOBAL OPTIONS:\n"
         "   --package value  .deb or .rpm file for upgrade testing\n"
         "   --image value    optional, run with specific image\n"
         "   --help, -h       show help\n";
}

// The help of the `help` command itself, shown for the topics "help" and "h", and for the bare
// command when no package is given.
std::string HelpCommandHelp(const std::string& app = kApp) {
  return "NAME:\n"
         "   " +
         app +
         " help - Shows a list of commands or help for one command\n"
         "\n"
         "USAGE:\n"
         "   " +
         app +
         " help [command]\n"
         "\n"
         "OPTIONS:\n"
         "   --help, -h  show help\n";
}

// A usage error: the message before and after the help screen.
std::string UsageError(const std::string& message) {
  // A blank line parts the first message from the screen, while the second follows the screen
  // directly. Messages name an option with one dash however it was typed: `--bogus` is reported as
  // "-bogus".
  return "Incorrect Usage: " + message + "\n\n" + HelpScreen() + message + "\n";
}

// Follows a help text in most cases, but stands alone when a positional argument other than help
// comes first, as in positional_only.
const std::string kRequired = "Required flag \"package\" not set\n";

// The output of a run that fails at the connection on its first image, up to the FAIL line.
std::string FirstImageFails(const std::string& header, const std::string& image) {
  // The line after FAIL is the connection error. It is left out here, and Transcript checks it by
  // its prefix alone.
  return header + "starting test with " + image + "\n*** FAIL: " + image + "\n";
}
// The caller passes the path already quoted, so that a case can spell out the escaping it expects:
// a quote inside the name appears as \" in the header.
std::string AllImages(const std::string& quotedPackage) {
  return "test package " + quotedPackage + " on all applicable images\n";
}
// Unlike the package, the image gets its quotes here and no escaping, so this fits only names that
// need none.
std::string OnImage(const std::string& quotedPackage, const std::string& image) {
  return "test package " + quotedPackage + " on image \"" + image + "\"\n";
}

// One run and what it must print. Cases are filled in by position, so a new field belongs at the
// end, and a case that sets testsImages must also give `err` before it. The label becomes part of
// the test's name: letters, digits and underscores only, and unique within its group, though "deb"
// may appear in two groups.
struct CliCase {
  std::string label;
  std::vector<std::string> args;
  std::string out;  // all of standard output; for runs that test images, up to the FAIL line
  int status;
  std::string err = "";
  bool testsImages = false;  // standard output goes on with the connection error
  std::string images = "";   // KESTRUNE_IMAGES; empty: unset
};

// googletest finds this by argument type and prints the label in its messages instead of the raw
// bytes of the struct.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.label; }

// Package files the cases refer to, relative to the program's working directory.
class CliTest : public testing::TestWithParam<CliCase> {
 protected:
  // googletest treats each instantiation below as a suite of its own, so this runs once per group
  // and the group's cases share one directory. A case must therefore not depend on another having
  // run, nor change these files.
  static void SetUpTestSuite() {
    temp_ = std::make_unique<TempDir>("kestrune-cli");
    // With an empty path the names below would be relative, and the files would land in the test's
    // own working directory.
    ASSERT_FALSE(temp_->path().empty());
    dir_ = temp_->path();
    // The names matter, not the content: they cover both known extensions, a wrong case, two dots,
    // a name that is nothing but an extension, no extension, an unknown one, and a quote that the
    // header has to escape.
    for (const char* file : {"agent.deb", "agent.rpm", "agent.DEB", "agent.tar.rpm", ".deb",
                             "noext", "agent.txt", "we\"ird.txt"}) {
      std::ofstream(dir_ / file) << "package";
    }
    // The only dot is in the directory's name, which must not be taken for the file's extension.
    fs::create_directories(dir_ / "build.d");
    std::ofstream(dir_ / "build.d" / "agent") << "package";
    fs::create_directories(dir_ / "x.deb");
    // The target is relative to the link's own directory, so it leads to the agent.rpm made above.
    fs::create_symlink("agent.rpm", dir_ / "link.rpm");
  }
  static void TearDownTestSuite() { temp_.reset(); }

  // Pins down the settings that a developer's environment could otherwise bring into the run, so
  // that the expected text holds on any machine.
  static child::RunOptions Options(std::vector<std::string> args, const std::string& images) {
    child::RunOptions options;
    options.args = std::move(args);
    options.cwd = dir_.string();
    // The directory no-daemon is never created, so the connection fails even where Incus is
    // running.
    options.env["INCUS_SOCKET"] = (dir_ / "no-daemon" / "unix.socket").string();
    options.env["INCUS_DIR"] = std::nullopt;
    options.env["KESTRUNE_IMAGES"] = std::nullopt;
    // An empty string cannot be passed on as a value: it leaves the variable removed, as set just
    // above.
    if (!images.empty()) options.env["KESTRUNE_IMAGES"] = images;
    options.env["KESTRUNE_RECORD_DIR"] = (dir_ / "records").string();
    // Bounds a run that hangs; Transcript then stops at its timed_out check.
    options.timeout = std::chrono::seconds(30);
    return options;
  }

  // Static because the suite's set-up is static, and googletest builds a new fixture object for
  // each test. The TempDir has to outlive all cases of the group.
  static std::unique_ptr<TempDir> temp_;
  static fs::path dir_;
};

std::unique_ptr<TempDir> CliTest::temp_;
fs::path CliTest::dir_;

TEST_P(CliTest, Transcript) {
  const CliCase& c = GetParam();
  const child::RunResult r = child::RunBinary(KESTRUNE_BINARY, Options(c.args, c.images));
  // The three assertions stop the test when the program did not start, hung or was killed by a
  // signal, since its status and output would then say nothing about the command line.
  ASSERT_EQ(r.failure, "");
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_status, c.status);
  EXPECT_EQ(r.err, c.err);
  if (!c.testsImages) {
    EXPECT_EQ(r.out, c.out);
    return;
  }
  // substr cuts at the end of a shorter output, so that case fails here by comparison. Passing
  // also guarantees that r.out is at least as long as c.out, without which the substr below could
  // throw.
  ASSERT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
  const std::string rest = r.out.substr(c.out.size());
  // rfind with position 0 looks only at the start, so this asks for a prefix. What follows the
  // prefix is not compared.
  EXPECT_EQ(rest.rfind("failed to connect to incus: ", 0), 0u) << rest;
  // The first newline must also be the last character. For an empty rest both sides wrap to the
  // same value and this would pass, but the prefix check above has already failed.
  EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "one line expected: " << rest;
}

// Help asked for by option and by command differ. The option wins over a missing package, a
// missing file or an unknown type, and reports an unknown topic on standard output with status 1.
// The command without --package prints its own help and then the required-flag message, whatever
// topic follows; with a package it shows the main help or the topic, and an unknown topic goes to
// standard error with status 3. A topic is taken as typed, even "--bogus". In neither form does
// the package file have to exist.
INSTANTIATE_TEST_SUITE_P(
    Help, CliTest,
    testing::Values(
        CliCase{"short_help", {"-h"}, HelpScreen(), 0},
        CliCase{"long_help", {"--help"}, HelpScreen(), 0},
        CliCase{"one_dash_long_help", {"-help"}, HelpScreen(), 0},
        CliCase{"two_dash_short_help", {"--h"}, HelpScreen(), 0},
        CliCase{"help_true", {"--help=true"}, HelpScreen(), 0},
        CliCase{
            "help_before_missing_file", {"--help", "--package", "missing.deb"}, HelpScreen(), 0},
        CliCase{"help_after_missing_file", {"--package", "missing.deb", "-h"}, HelpScreen(), 0},
        CliCase{"help_with_unknown_type", {"--package", "agent.txt", "--help"}, HelpScreen(), 0},
        CliCase{"help_topic_help", {"--help", "help"}, HelpCommandHelp(), 0},
        CliCase{"help_topic_h", {"-h", "h", "more"}, HelpCommandHelp(), 0},
        CliCase{"help_unknown_topic", {"--help", "foo"}, "No help topic for 'foo'\n", 1},
        CliCase{"help_unknown_topic_with_package",
                {"--package", "agent.deb", "-h", "install"},
                "No help topic for 'install'\n",
                1},
        CliCase{"help_false_without_package", {"--help=false"}, HelpScreen() + kRequired, 1},
        CliCase{"help_command_without_package", {"help"}, HelpCommandHelp() + kRequired, 1},
        CliCase{"help_alias_without_package", {"h", "foo"}, HelpCommandHelp() + kRequired, 1},
        CliCase{"help_command", {"--package", "agent.deb", "help"}, HelpScreen(), 0},
        CliCase{"help_alias", {"--package", "agent.deb", "h"}, HelpScreen(), 0},
        CliCase{"help_command_topic_is_any_text",
                {"--package", "agent.deb", "h", "--bogus"},
                "",
                3,
                "No help topic for '--bogus'\n"},
        CliCase{"help_command_with_missing_file",
                {"--package", "missing.deb", "help"},
                HelpScreen(),
                0},
        CliCase{"help_command_topic_help",
                {"--package", "agent.deb", "help", "help"},
                HelpCommandHelp(),
                0},
        CliCase{"help_command_topic_h", {"--package", "agent.deb", "h", "h"}, HelpCommandHelp(), 0},
        CliCase{"help_command_unknown_topic",
                {"--package", "agent.deb", "help", "foo"},
                "",
                3,
                "No help topic for 'foo'\n"}),
    [](const testing::TestParamInfo<CliCase>& info) { return info.param.label; });

// Nothing here reaches the package file. Options are read only up to the first positional
// argument: in `run --package agent.deb` the package counts as not given, and the message comes
// without the help screen. One dash or two are the same, three are bad syntax, and so is a dash
// with no name, as in "-=x". An option that comes last without its value is an error. The two
// forms of help clash by being given at all, whatever their values, so `-h=false --help` fails as
// well.
INSTANTIATE_TEST_SUITE_P(
    Usage, CliTest,
    testing::Values(
        CliCase{"nothing", {}, HelpScreen() + kRequired, 1},
        CliCase{"positional_only", {"agent.deb"}, kRequired, 1},
        CliCase{"package_after_positional", {"run", "--package", "agent.deb"}, kRequired, 1},
        CliCase{"image_without_package", {"--image", "ubuntu/jammy"}, HelpScreen() + kRequired, 1},
        CliCase{
            "unknown_option", {"--bogus"}, UsageError("flag provided but not defined: -bogus"), 1},
        CliCase{"unknown_option_with_package",
                {"--package", "agent.deb", "-pkg=agent.deb"},
                UsageError("flag provided but not defined: -pkg"),
                1},
        CliCase{"version_option",
                {"--version"},
                UsageError("flag provided but not defined: -version"),
                1},
        CliCase{"package_without_value",
                {"--package"},
                UsageError("flag needs an argument: -package"),
                1},
        CliCase{"image_without_value",
                {"--package", "agent.deb", "-image"},
                UsageError("flag needs an argument: -image"),
                1},
        CliCase{"bad_syntax",
                {"---package", "agent.deb"},
                UsageError("bad flag syntax: ---package"),
                1},
        CliCase{"bad_syntax_equals", {"-=x"}, UsageError("bad flag syntax: -=x"), 1},
        CliCase{"bad_truth_value",
                {"--help=maybe"},
                UsageError("invalid boolean value \"maybe\" for -help: parse error"),
                1},
        CliCase{"both_help_forms",
                {"-h", "--help"},
                UsageError("Cannot use two forms of the same flag: h help"),
                1},
        CliCase{"both_help_forms_one_false",
                {"-h=false", "--help", "--package", "agent.deb"},
                UsageError("Cannot use two forms of the same flag: h help"),
                1}),
    [](const testing::TestParamInfo<CliCase>& info) { return info.param.label; });

// These runs end before any image is tried, so the whole output is compared. The order shows in
// it: a file that cannot be found is reported before the header line, an unknown type after it. A
// named image does not excuse a missing file, and `--image=` counts as no image, so the extension
// still decides. The type is the text from the last dot of the last path element, case included:
// "noext" gives an empty type, "agent.DEB" gives ".DEB". The header escapes a quote in the path,
// while the error line prints it as it is.
INSTANTIATE_TEST_SUITE_P(
    PackageFile, CliTest,
    testing::Values(
        CliCase{"missing_file",
                {"--package", "missing.deb"},
                "unknown package file: stat missing.deb: no such file or directory\n",
                1},
        CliCase{"missing_file_with_image",
                {"--package", "missing.deb", "--image", "ubuntu/jammy"},
                "unknown package file: stat missing.deb: no such file or directory\n",
                1},
        CliCase{"empty_package",
                {"--package="},
                "unknown package file: stat : no such file or directory\n",
                1},
        CliCase{"file_as_directory",
                {"--package", "agent.deb/x"},
                "unknown package file: stat agent.deb/x: not a directory\n",
                1},
        CliCase{"unknown_type",
                {"--package", "agent.txt"},
                AllImages("\"agent.txt\"") + "agent.txt has unknown package type: .txt\n",
                1},
        CliCase{"no_extension",
                {"--package", "noext"},
                AllImages("\"noext\"") + "noext has unknown package type: \n",
                1},
        CliCase{"dot_only_in_directory",
                {"--package", "build.d/agent"},
                AllImages("\"build.d/agent\"") + "build.d/agent has unknown package type: \n",
                1},
        CliCase{"extension_is_case_sensitive",
                {"--package", "agent.DEB"},
                AllImages("\"agent.DEB\"") + "agent.DEB has unknown package type: .DEB\n",
                1},
        CliCase{"empty_image_uses_extension",
                {"--package", "agent.txt", "--image="},
                AllImages("\"agent.txt\"") + "agent.txt has unknown package type: .txt\n",
                1},
        CliCase{"header_quotes_the_path",
                {"--package", "we\"ird.txt"},
                AllImages("\"we\\\"ird.txt\"") + "we\"ird.txt has unknown package type: .txt\n",
                1}),
    [](const testing::TestParamInfo<CliCase>& info) { return info.param.label; });

// Each run gets as far as its first image, fails to connect and exits with 1. Without --image the
// extension picks the list, which starts with debian/bookworm for .deb and fedora/44 for .rpm; a
// change to the head of either built-in list has to be made here too. With --image the extension
// is not looked at, so agent.txt and noext run as well. An option's value is the next argument
// even if it begins with a dash: `--image -h` names an image "-h" and shows no help. A directory
// called x.deb passes for a package at this stage.
INSTANTIATE_TEST_SUITE_P(
    TestRun, CliTest,
    testing::Values(
        CliCase{"deb",
                {"--package", "agent.deb"},
                FirstImageFails(AllImages("\"agent.deb\""), "debian/bookworm"),
                1,
                "",
                true},
        CliCase{"rpm",
                {"--package=agent.rpm"},
                FirstImageFails(AllImages("\"agent.rpm\""), "fedora/44"),
                1,
                "",
                true},
        CliCase{"last_dot_counts",
                {"-package", "agent.tar.rpm"},
                FirstImageFails(AllImages("\"agent.tar.rpm\""), "fedora/44"),
                1,
                "",
                true},
        CliCase{"name_is_only_extension",
                {"--package", ".deb"},
                FirstImageFails(AllImages("\".deb\""), "debian/bookworm"),
                1,
                "",
                true},
        CliCase{"directory_named_deb",
                {"--package", "x.deb"},
                FirstImageFails(AllImages("\"x.deb\""), "debian/bookworm"),
                1,
                "",
                true},
        CliCase{"symlink_followed",
                {"--package", "link.rpm"},
                FirstImageFails(AllImages("\"link.rpm\""), "fedora/44"),
                1,
                "",
                true},
        CliCase{"path_kept_as_typed",
                {"--package", "./build.d/../agent.deb"},
                FirstImageFails(AllImages("\"./build.d/../agent.deb\""), "debian/bookworm"),
                1,
                "",
                true},
        CliCase{"last_package_wins",
                {"--package", "agent.txt", "--package", "agent.rpm"},
                FirstImageFails(AllImages("\"agent.rpm\""), "fedora/44"),
                1,
                "",
                true},
        CliCase{"positional_arguments_ignored",
                {"--package", "agent.deb", "extra", "--bogus", "help"},
                FirstImageFails(AllImages("\"agent.deb\""), "debian/bookworm"),
                1,
                "",
                true},
        CliCase{"after_double_dash_ignored",
                {"--package", "agent.deb", "--", "-h"},
                FirstImageFails(AllImages("\"agent.deb\""), "debian/bookworm"),
                1,
                "",
                true},
        CliCase{"help_false_runs",
                {"--help=0", "--package", "agent.deb"},
                FirstImageFails(AllImages("\"agent.deb\""), "debian/bookworm"),
                1,
                "",
                true},
        CliCase{"image_named",
                {"--package", "agent.deb", "--image", "ubuntu/jammy"},
                FirstImageFails(OnImage("\"agent.deb\"", "ubuntu/jammy"), "ubuntu/jammy"),
                1,
                "",
                true},
        CliCase{"image_with_unknown_type",
                {"-image=centos/7", "-package=agent.txt"},
                FirstImageFails(OnImage("\"agent.txt\"", "centos/7"), "centos/7"),
                1,
                "",
                true},
        CliCase{"image_without_extension",
                {"--package", "noext", "--image", "any/thing"},
                FirstImageFails(OnImage("\"noext\"", "any/thing"), "any/thing"),
                1,
                "",
                true},
        CliCase{"image_value_with_dash",
                {"--package", "agent.rpm", "--image", "-h"},
                FirstImageFails(OnImage("\"agent.rpm\"", "-h"), "-h"),
                1,
                "",
                true}),
    [](const testing::TestParamInfo<CliCase>& info) { return info.param.label; });

// KESTRUNE_IMAGES, which replaces the built-in list of the package's type. It is checked before
// the package file, and not read at all when an image is named.
const std::string kNotAList = "KESTRUNE_IMAGES: \"ubuntu:noble\" is not an image name\n";

// Only the first image of a list shows, since the run fails there. Spaces, tabs, commas and
// newlines all separate names, and empty pieces are dropped: " \t,centos/10-Stream,\n" holds one
// image. The list does not stand in for a package type, so agent.txt is still refused. With
// missing.deb and a bad list, the list's message appears and not the one about the file.
// `--image=` names no image, so the list is checked; the help command ends the run without reading
// it.
INSTANTIATE_TEST_SUITE_P(
    ImagesSetting, CliTest,
    testing::Values(
        CliCase{"deb",
                {"--package", "agent.deb"},
                FirstImageFails(AllImages("\"agent.deb\""), "ubuntu/noble"),
                1,
                "",
                true,
                "ubuntu/noble debian/trixie"},
        CliCase{"rpm",
                {"--package", "agent.rpm"},
                FirstImageFails(AllImages("\"agent.rpm\""), "centos/10-Stream"),
                1,
                "",
                true,
                " \t,centos/10-Stream,\n"},
        CliCase{"blank_is_unset",
                {"--package", "agent.rpm"},
                FirstImageFails(AllImages("\"agent.rpm\""), "fedora/44"),
                1,
                "",
                true,
                ""},
        CliCase{"unknown_type_has_no_list",
                {"--package", "agent.txt"},
                AllImages("\"agent.txt\"") + "agent.txt has unknown package type: .txt\n",
                1,
                "",
                false,
                "ubuntu/noble"},
        CliCase{"checked_before_the_package_file",
                {"--package", "missing.deb"},
                kNotAList,
                1,
                "",
                false,
                "ubuntu:noble"},
        CliCase{"checked_with_an_empty_image",
                {"--package", "agent.deb", "--image="},
                kNotAList,
                1,
                "",
                false,
                "ubuntu:noble"},
        CliCase{"not_read_with_an_image",
                {"--package", "agent.deb", "--image", "debian/trixie"},
                FirstImageFails(OnImage("\"agent.deb\"", "debian/trixie"), "debian/trixie"),
                1,
                "",
                true,
                "ubuntu:noble"},
        CliCase{"not_read_for_help",
                {"--package", "agent.deb", "help"},
                HelpScreen(),
                0,
                "",
                false,
                "ubuntu:noble"}),
    [](const testing::TestParamInfo<CliCase>& info) { return info.param.label; });

// Only argv[0] changes; the program started is still the built one, so the path need not exist.
// These tests do without CliTest's settings because each run ends before an image is tried.
TEST(CliNameTest, ApplicationNameIsLastPathElement) {
  child::RunOptions options;
  options.args = {"--help"};
  options.argv0 = "/opt/tools/kut";
  const child::RunResult r = child::RunBinary(KESTRUNE_BINARY, options);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, HelpScreen("kut"));

  // The options are reused, so the program is still called kut. The package file does not exist,
  // which the help command does not mind.
  options.args = {"--package", "/nonexistent/x.deb", "help", "help"};
  EXPECT_EQ(child::RunBinary(KESTRUNE_BINARY, options).out, HelpCommandHelp("kut"));
}

// An empty argv[0] has no last path element to show, so the help must fall back to the default
// name.
TEST(CliNameTest, EmptyProgramPathGetsDefaultName) {
  child::RunOptions options;
  options.argv0 = "";
  const child::RunResult r = child::RunBinary(KESTRUNE_BINARY, options);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, HelpScreen() + kRequired);
}

// Here the program is started with no arguments at all, not even its own name.
TEST(CliNameTest, EmptyArgumentVectorGetsDefaultName) {
  child::RunOptions options;
  options.empty_argv = true;
  const child::RunResult r = child::RunBinary(KESTRUNE_BINARY, options);
  // Checked first so that a crash while reading the absent name shows up as a signal and not just
  // as wrong output.
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, HelpScreen() + kRequired);
}

}  // namespace
