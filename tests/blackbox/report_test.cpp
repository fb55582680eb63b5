// Black-box runs of kestrune-upgrade-report on transcripts of the built tool's runs against the
// fake daemon: the JUnit file (checked against tests/schema/junit.xsd with xmllint), the JSON
// summary, the one-line summaries and the exit status, for runs that pass, fail, are interrupted
// or cut short, and hold bytes that are neither UTF-8 nor allowed in XML; the times measured on a
// real pipe; and the errors for input that is no transcript, for a report that cannot be written
// and for a bad command line.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "transcript_markers.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The built-in list for .deb packages.
const std::vector<std::string> kDebImages = {"debian/bookworm", "debian/trixie", "ubuntu/jammy",
                                             "ubuntu/noble"};
const std::vector<std::string> kInstall = {"apt-get", "install", "--yes", "kestrune"};
const std::string kInstallLine = "$ apt-get install --yes kestrune\n";
// U+FFFD, which stands for what is neither UTF-8 nor allowed in XML.
const std::string kReplaced = "\xEF\xBF\xBD";
const std::string kNot = "not a transcript of kestrune-upgrade-test: ";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The names in directory `dir`.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
  }
  return names;
}

// Image `image`'s section of `transcript`: from its "starting test with" line to the end of its
// verdict line, or to the end of the transcript when there is none.
std::string Section(const std::string& transcript, const std::string& image) {
  const size_t start = transcript.find("starting test with " + image + "\n");
  if (start == std::string::npos) return "";
  for (const std::string verdict : {"*** PASS: ", "*** FAIL: "}) {
    const std::string line = verdict + image + "\n";
    if (const size_t at = transcript.find(line, start); at != std::string::npos) {
      return transcript.substr(start, at + line.size() - start);
    }
  }
  return transcript.substr(start);
}

// The names in `list`, separated by commas and blanks.
std::vector<std::string> SplitNames(const std::string& list) {
  std::vector<std::string> names;
  std::string name;
  for (const char c : list + ",") {
    if (c != ',' && c != ' ') {
      name += c;
    } else if (!name.empty()) {
      names.push_back(std::move(name));
      name.clear();
    }
  }
  return names;
}

class ReportTest : public blackbox::ToolTest {
 protected:
  // The tool's run with `args` after "--package PACKAGE".
  child::RunResult ToolRun(std::vector<std::string> args = {}, child::RunOptions options = {}) {
    args.insert(args.begin(), {"--package", Package()});
    return Tool(std::move(args), std::move(options));
  }

  // The report program with `args`.
  child::RunResult Report(std::vector<std::string> args, child::RunOptions options = {}) {
    options.args = std::move(args);
    options.env.emplace("KESTRUNE_CONCURRENCY", std::nullopt);
    return child::RunBinary(KESTRUNE_REPORT_BINARY, options);
  }

  struct Reports {
    child::RunResult run;
    pugi::xml_document junit;
    bool junit_parsed = false;
    json summary;
  };

  // The report's run on `transcript` as a file, with both reports. Checks that the JUnit file
  // passes the schema and that the JSON is valid (and so valid UTF-8).
  void ReportOn(const std::string& transcript, Reports* out) {
    WriteFile(dir_ / "transcript", transcript);
    out->run = Report(
        {"--junit", dir_ / "report.xml", "--json", dir_ / "report.json", dir_ / "transcript"});
    child::RunOptions lint_options;
    lint_options.args = {"--noout", "--schema", JUNIT_SCHEMA, dir_ / "report.xml"};
    const child::RunResult lint = child::RunBinary(XMLLINT_BINARY, lint_options);
    EXPECT_EQ(lint.exit_status, 0) << lint.err << ReadFile(dir_ / "report.xml");
    out->junit_parsed = static_cast<bool>(out->junit.load_file((dir_ / "report.xml").c_str()));
    EXPECT_TRUE(out->junit_parsed);
    out->summary = json::parse(ReadFile(dir_ / "report.json"), nullptr, false);
    EXPECT_FALSE(out->summary.is_discarded()) << ReadFile(dir_ / "report.json");
  }
};

// ---- Transcripts of the tool's runs ----

struct RunCase {
  std::string name = "";
  std::function<void(fake::World&)> world = nullptr;  // what differs from a healthy world
  std::vector<std::string> args = {};                 // after --package
  int signal = 0;                          // sent once the install of the product has begun
  int tool_status = 0;                     // the tool's exit status (-1: killed)
  std::vector<std::string> verdicts = {};  // per image, in order
  std::string result = "";
  int report_status = 0;
  // The message of the image that did not pass.
  std::string message = "";
  // The one-line summaries, for the transcript as a file; empty: not checked.
  std::string summary = "";
  // More settings of the tool's run.
  std::map<std::string, std::optional<std::string>> env = {};
  // A run that was killed left an instance, which this run removes first.
  bool left_behind = false;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// The install of the product runs far longer than the tool is given.
void SlowInstall(fake::World& world) {
  fake::ExecResult slow = fake::Exits(0, "Reading package lists...\n");
  slow.duration = 60s;
  world.Script({kInstall, slow});
}

// On the second image the install fails, with an error whose text is not all UTF-8.
const std::string kBroken = "E: \xff\xfe broken <archive> & \"more\"";
const std::string kBrokenShown = "E: " + kReplaced + kReplaced + " broken <archive> & \"more\"";

void SecondInstallFails(fake::World& world) {
  world.Script(
      {.argv = kInstall, .result = fake::Exits(100, "", kBroken + "\n"), .skip = 1, .times = 1});
}

// apt-get update prints control characters, invalid UTF-8, XML's own characters and a CDATA end.
const std::string kBinaryOutput =
    "a\x01\x1b[1mb\xc3\x28\xed\xa0\x80<&>]]>\xef\xbf\xbe\x7f\xc3\xa9\n";
const std::string kBinaryShown = "a" + kReplaced + kReplaced + "[1mb" + kReplaced + "(" +
                                 kReplaced + kReplaced + kReplaced + "<&>]]>" + kReplaced +
                                 "\x7f\xc3\xa9\n";

void BinaryOutput(fake::World& world) {
  world.Script({.argv = {"apt-get", "update"}, .result = fake::Exits(0, kBinaryOutput)});
}

class RunReport : public ReportTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunReport, JunitAndJsonTellEachImage) {
  const RunCase& c = GetParam();
  if (c.world) c.world(world_);
  child::RunOptions options;
  options.env = c.env;
  if (c.left_behind) {
    fake::Instance left;
    left.name = "kestrune-test-0badc0de";
    left.image = "debian/bookworm";
    left.running = true;
    daemon_.PutInstance(left);
    std::filesystem::create_directories(Records());
    WriteFile(Records() + "/run-Left01", "kestrune-upgrade-test run record\nsocket " +
                                             daemon_.socket_path() +
                                             "\nproject \ninstance kestrune-test-0badc0de\n");
  }
  if (c.signal) {
    options.signal = c.signal;
    options.when_stdout_contains = kInstallLine;
  }
  const child::RunResult tool = ToolRun(c.args, options);
  ASSERT_FALSE(tool.timed_out) << tool.out;
  ASSERT_EQ(tool.exit_status, c.tool_status) << tool.out;
  const std::string& transcript = tool.out;
  if (c.left_behind) {
    const size_t second = transcript.find('\n') + 1;
    EXPECT_EQ(transcript.substr(second, transcript.find('\n', second) + 1 - second),
              "removing kestrune-test-0badc0de, left behind by an earlier run that was killed\n");
  }
  if (c.env.count("KESTRUNE_KEEP_FAILED")) {
    EXPECT_NE(transcript.find(" for inspection; remove it with: incus delete --force "),
              std::string::npos)
        << transcript;
  }

  Reports r;
  ReportOn(transcript, &r);
  EXPECT_EQ(r.run.exit_status, c.report_status) << r.run.err;
  EXPECT_EQ(r.run.out, "");
  ASSERT_TRUE(r.junit_parsed);
  const std::vector<std::string> images(kDebImages.begin(), kDebImages.begin() + c.verdicts.size());
  const std::vector<std::string>& named = c.args.empty() ? images : std::vector{c.args.back()};

  // JUnit: the totals, then one test case per image, in order, without times (a file has none).
  const pugi::xml_node suites = r.junit.child("testsuites");
  const pugi::xml_node suite = suites.child("testsuite");
  const auto count = [&](const std::string& verdict) {
    return static_cast<int>(std::count(c.verdicts.begin(), c.verdicts.end(), verdict));
  };
  for (const pugi::xml_node& node : {suites, suite}) {
    EXPECT_EQ(node.attribute("tests").as_int(-1), static_cast<int>(c.verdicts.size()));
    EXPECT_EQ(node.attribute("failures").as_int(-1), count("FAIL"));
    EXPECT_EQ(node.attribute("errors").as_int(-1), count("ERROR"));
    EXPECT_FALSE(node.attribute("time"));
  }
  EXPECT_STREQ(suites.attribute("name").value(), "kestrune-upgrade-test");
  EXPECT_EQ(suite.attribute("name").value(), dir_ / "kestrune_1.1_amd64.deb");
  std::vector<pugi::xml_node> cases;
  for (pugi::xml_node testcase : suite.children("testcase")) cases.push_back(testcase);
  ASSERT_EQ(cases.size(), c.verdicts.size());

  // JSON: the same.
  const json& summary = r.summary;
  EXPECT_EQ(summary["package"], dir_ / "kestrune_1.1_amd64.deb");
  EXPECT_EQ(summary["result"], c.result);
  EXPECT_EQ(summary["problem"].is_null(), c.result != "ERROR") << summary.dump();
  EXPECT_EQ(summary["timed"], false);
  ASSERT_EQ(summary["images"].size(), c.verdicts.size());

  for (size_t i = 0; i < c.verdicts.size(); ++i) {
    SCOPED_TRACE(named[i]);
    const std::string& verdict = c.verdicts[i];
    const std::string message = verdict == "PASS" ? "" : c.message;
    const pugi::xml_node testcase = cases[i];
    EXPECT_EQ(testcase.attribute("name").value(), named[i]);
    EXPECT_FALSE(testcase.attribute("time"));
    const pugi::xml_node failure = testcase.child("failure");
    const pugi::xml_node error = testcase.child("error");
    EXPECT_EQ(static_cast<bool>(failure), verdict == "FAIL");
    EXPECT_EQ(static_cast<bool>(error), verdict == "ERROR");
    if (const pugi::xml_node problem = failure ? failure : error) {
      EXPECT_EQ(problem.attribute("message").value(), message);
    }
    // The log is the image's section, byte for byte where the bytes are fit for XML.
    std::string log = Section(transcript, named[i]);
    for (size_t at; (at = log.find(kBinaryOutput)) != std::string::npos;) {
      log.replace(at, kBinaryOutput.size(), kBinaryShown);
    }
    EXPECT_EQ(testcase.child("system-out").text().get(), log);

    const json& entry = summary["images"][i];
    EXPECT_EQ(entry["image"], named[i]);
    EXPECT_EQ(entry["verdict"], verdict);
    EXPECT_TRUE(entry["time"].is_null());
    if (verdict == "PASS") {
      EXPECT_TRUE(entry["message"].is_null());
    } else {
      EXPECT_EQ(entry["message"], message);
    }
  }

  if (!c.summary.empty()) {
    const child::RunResult lines = Report({dir_ / "transcript"});
    EXPECT_EQ(lines.out, c.summary);
    EXPECT_EQ(lines.exit_status, c.report_status);
  }
}

const std::string kCutShort = "the transcript ends before the verdict of debian/bookworm";

INSTANTIATE_TEST_SUITE_P(
    Runs, RunReport,
    ::testing::Values(
        RunCase{.name = "AllPass",
                .tool_status = 0,
                .verdicts = {"PASS", "PASS", "PASS", "PASS"},
                .result = "PASS",
                .report_status = 0,
                .summary = "debian/bookworm PASS\ndebian/trixie PASS\nubuntu/jammy PASS\n"
                           "ubuntu/noble PASS\n"},
        RunCase{.name = "AfterARemoval",
                .tool_status = 0,
                .verdicts = {"PASS", "PASS", "PASS", "PASS"},
                .result = "PASS",
                .report_status = 0,
                .summary = "debian/bookworm PASS\ndebian/trixie PASS\nubuntu/jammy PASS\n"
                           "ubuntu/noble PASS\n",
                .left_behind = true},
        RunCase{.name = "KeptOnFailure",
                .world = SecondInstallFails,
                .tool_status = 1,
                .verdicts = {"PASS", "FAIL"},
                .result = "FAIL",
                .report_status = 1,
                .message = kBrokenShown,
                .summary = "debian/bookworm PASS\ndebian/trixie FAIL: " + kBrokenShown + "\n",
                .env = {{"KESTRUNE_KEEP_FAILED", "1"}}},
        RunCase{.name = "FirstFailure",
                .world = SecondInstallFails,
                .tool_status = 1,
                .verdicts = {"PASS", "FAIL"},
                .result = "FAIL",
                .report_status = 1,
                .message = kBrokenShown,
                .summary = "debian/bookworm PASS\ndebian/trixie FAIL: " + kBrokenShown + "\n"},
        RunCase{.name = "Interrupted",
                .world = SlowInstall,
                .args = {"--image", "debian/bookworm"},
                .signal = SIGINT,
                .tool_status = 130,
                .verdicts = {"ERROR"},
                .result = "ERROR",
                .report_status = 2,
                .message = "interrupted by SIGINT",
                .summary = "debian/bookworm ERROR: interrupted by SIGINT\n"},
        RunCase{.name = "CutShort",
                .world = SlowInstall,
                .args = {"--image", "debian/bookworm"},
                .signal = SIGKILL,
                .tool_status = -1,
                .verdicts = {"ERROR"},
                .result = "ERROR",
                .report_status = 2,
                .message = kCutShort,
                .summary = "debian/bookworm ERROR: " + kCutShort + "\n"},
        RunCase{.name = "BinaryBytesInTheOutput",
                .world = BinaryOutput,
                .args = {"--image", "debian/bookworm"},
                .tool_status = 0,
                .verdicts = {"PASS"},
                .result = "PASS",
                .report_status = 0}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// A run on all applicable images may test any list: the built-in one, or one that KESTRUNE_IMAGES
// or the build sets. The report's images are the ones the "starting test with" lines name.
TEST_F(ReportTest, ImagesAreThoseTheRunTested) {
  const struct {
    std::string images;  // KESTRUNE_IMAGES
    std::function<void(fake::World&)> world;
    int tool_status;
    std::string summary;
    std::vector<std::string> verdicts;
  } cases[] = {
      {"ubuntu/noble debian/trixie",
       nullptr,
       0,
       "ubuntu/noble PASS\ndebian/trixie PASS\n",
       {"PASS", "PASS"}},
      {"vendor/one,vendor/two,vendor/three",
       SecondInstallFails,
       1,
       "vendor/one PASS\nvendor/two FAIL: " + kBrokenShown + "\n",
       {"PASS", "FAIL"}},
      {"debian/trixie debian/trixie",
       nullptr,
       0,
       "debian/trixie PASS\ndebian/trixie PASS\n",
       {"PASS", "PASS"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.images);
    world_ = fake::World();
    daemon_.SetExecHandler(world_.Handler());
    for (const char* image : {"vendor/one", "vendor/two", "vendor/three"}) {
      world_.SetImage(image, fake::ImageTraits{.apt = true});
    }
    if (c.world) c.world(world_);
    child::RunOptions options;
    options.env["KESTRUNE_IMAGES"] = c.images;
    const child::RunResult tool = ToolRun({}, options);
    ASSERT_EQ(tool.exit_status, c.tool_status) << tool.out;

    Reports r;
    ReportOn(tool.out, &r);
    EXPECT_EQ(r.run.exit_status, c.tool_status) << r.run.err;
    EXPECT_EQ(r.run.err, "");
    ASSERT_EQ(r.summary["images"].size(), c.verdicts.size());
    const std::vector<std::string> names = SplitNames(c.images);
    std::vector<pugi::xml_node> testcases;
    for (pugi::xml_node t : r.junit.child("testsuites").child("testsuite").children("testcase")) {
      testcases.push_back(t);
    }
    ASSERT_EQ(testcases.size(), c.verdicts.size());
    std::string rest = tool.out;  // from the image's section on
    for (size_t i = 0; i < c.verdicts.size(); ++i) {
      EXPECT_EQ(r.summary["images"][i]["image"], names[i]);
      EXPECT_EQ(r.summary["images"][i]["verdict"], c.verdicts[i]);
      EXPECT_EQ(testcases[i].attribute("name").value(), names[i]);
      const std::string section = Section(rest, names[i]);
      EXPECT_EQ(testcases[i].child("system-out").text().get(), section);
      rest = rest.substr(rest.find(section) + section.size());
    }
    const child::RunResult lines = Report({dir_ / "transcript"});
    EXPECT_EQ(lines.out, c.summary);
    EXPECT_EQ(lines.exit_status, c.tool_status);
  }
}

// ---- Transcripts read back whole ----

// The tool's runs, between them printing every kind of line the tool writes of its own: the
// report reads each back whole. Its header line, the removal of a killed run's container, the
// images' sections (each with the empty line after a PASS) and the final line or the error's
// message are the transcript, byte for byte.
TEST_F(ReportTest, ReadsTheToolsTranscriptsBackWhole) {
  const struct {
    std::string name;
    std::function<void(fake::World&, fake::Daemon&)> setup;
    std::vector<std::string> args;  // after --package
    int tool_status;
    bool second_signal = false;  // SIGINT at the install, again once the stop hangs
    bool left_behind = false;    // a killed run's record names an instance that is still there
    bool keep_failed = false;    // KESTRUNE_KEEP_FAILED=1
  } runs[] = {
      {"a killed run's container is removed, then every image passes", nullptr, {}, 0, false, true},
      {"a network pause, then the install fails and the container is kept",
       [](fake::World& world, fake::Daemon&) {
         world.SetBehaviour({.unresolved_probes = 1});
         world.Script({kInstall, fake::Exits(100, "", "E: no such package\n")});
       },
       {"--image", "debian/bookworm"},
       1,
       false,
       false,
       true},
      {"the container is left behind",
       [](fake::World& world, fake::Daemon& daemon) {
         SlowInstall(world);
         fake::Fault hang;
         hang.method = "PUT";
         hang.path_prefix = "/1.0/instances/";
         hang.skip = 1;  // the start goes through, the stop hangs
         hang.kind = fake::Fault::Kind::kHang;
         daemon.AddFault(hang);
       },
       {"--image", "debian/bookworm"},
       130,
       true},
  };
  std::set<std::string_view> seen;  // the markers that begin a line of some transcript
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    world_ = fake::World();
    daemon_.SetExecHandler(world_.Handler());
    daemon_.ClearRequests();
    if (run.setup) run.setup(world_, daemon_);
    const std::string left = "kestrune-test-0badc0de";
    if (run.left_behind) {
      fake::Instance instance;
      instance.name = left;
      instance.image = "debian/bookworm";
      daemon_.PutInstance(instance);
      std::filesystem::create_directories(Records());
      WriteFile(Records() + "/run-Left01", "kestrune-upgrade-test run record\nsocket " +
                                               daemon_.socket_path() + "\nproject \ninstance " +
                                               left + "\n");
    }
    std::vector<std::string> args = {"--package", Package()};
    args.insert(args.end(), run.args.begin(), run.args.end());
    child::RunResult tool;
    child::RunOptions options;
    if (run.keep_failed) options.env["KESTRUNE_KEEP_FAILED"] = "1";
    if (run.second_signal) {
      child::RunOptions& first = options;
      first.signal = SIGINT;
      first.when_stdout_contains = kInstallLine;
      tool = RunWatching(
          args,
          [](const std::vector<fake::Request>& requests, pid_t pid) {
            const auto states = std::count_if(requests.begin(), requests.end(),
                                              [](const auto& req) { return req.method == "PUT"; });
            if (states < 2) return false;
            ::kill(pid, SIGINT);
            return true;
          },
          first);
    } else {
      tool = Tool(args, options);
    }
    ASSERT_FALSE(tool.timed_out) << tool.out;
    ASSERT_EQ(tool.exit_status, run.tool_status) << tool.out;
    const std::string& transcript = tool.out;
    for (size_t at = 0; at < transcript.size(); at = transcript.find('\n', at) + 1) {
      for (std::string_view marker :
           {transcript::kHeaderStart, transcript::kStartImage, transcript::kCreating,
            transcript::kStarting, transcript::kCommand, transcript::kNetworkPause,
            transcript::kCopy, transcript::kStopping, transcript::kDeleting,
            transcript::kCouldNotRemove, transcript::kKept, transcript::kRemoving,
            transcript::kPass, transcript::kFail, transcript::kAllPass,
            transcript::kInterruptedBy}) {
        if (std::string_view(transcript).substr(at).starts_with(marker)) seen.insert(marker);
      }
      if (transcript.find('\n', at) == std::string::npos) break;
    }

    Reports r;
    ReportOn(transcript, &r);
    ASSERT_TRUE(r.junit_parsed);
    const json& summary = r.summary;
    std::string read =
        run.args.empty()
            ? transcript::HeaderLine(summary["package"].get<std::string>())
            : transcript::HeaderLine(summary["package"].get<std::string>(), run.args.back());
    // Before the first image, the removal of what a killed run left, which no image owns.
    if (run.left_behind) read += transcript::RemovingLine(left);
    size_t i = 0;
    for (const pugi::xml_node testcase :
         r.junit.child("testsuites").child("testsuite").children("testcase")) {
      ASSERT_LT(i, summary["images"].size());
      read += testcase.child("system-out").text().get();
      if (summary["images"][i]["verdict"] == "PASS") read += "\n";
      ++i;
    }
    EXPECT_EQ(i, summary["images"].size());
    if (summary["result"] == "PASS") {
      read += transcript::AllPassLine();
    } else {
      read += summary["images"].back()["message"].get<std::string>() + "\n";
    }
    // The report keeps an error's message without the newlines at its end.
    EXPECT_EQ(read, transcript.substr(0, transcript.find_last_not_of('\n') + 1) + "\n");
  }
  // Between them, the runs printed each of the tool's own kinds of line.
  EXPECT_EQ(seen.size(), 16u);
}

// A run's transcript cut at points where the tool can die: the report gives what it has read,
// marks the run as an error and says why. Cut between two images, the test that did not come is
// an error of its own (the next image, or the run's final line), so that a CI system that reads
// only the test cases does not show the run as passed.
TEST_F(ReportTest, TranscriptsCutShortAreErrors) {
  const std::string passed = ToolRun().out;
  const std::string jammy = ToolRun({"--image", "ubuntu/jammy"}).out;
  SecondInstallFails(world_);
  const std::string failed = ToolRun().out;
  const std::string trixie = "starting test with debian/trixie\n";
  const std::string cutInLine = passed.substr(0, passed.find(trixie) + trixie.size() + 8);
  const std::string cutInTrixie = "the transcript ends before the verdict of debian/trixie";
  const std::string afterBookworm =
      "the transcript ends after the verdict of debian/bookworm, before the next image or the "
      "final line";
  const std::string afterHeader =
      "the transcript ends after its first line, before the first image";
  // A run on all applicable images may test any list: the test that did not come is the run's.
  const std::string notBegun = "the transcript ends before the first image";
  const std::string noNext = "the transcript ends before the next image or the final line";
  const std::string run = "kestrune-upgrade-test";
  const struct {
    std::string transcript;
    // The test cases, as image and verdict.
    std::vector<std::pair<std::string, std::string>> cases;
    std::string problem;
    std::string error;  // the message of the last test case, an error
  } cases[] = {
      {passed.substr(0, passed.find('\n') + 1), {{run, "ERROR"}}, afterHeader, notBegun},
      {passed.substr(0, passed.find("*** PASS: debian/bookworm\n\n") + 27),
       {{"debian/bookworm", "PASS"}, {run, "ERROR"}},
       afterBookworm,
       noNext},
      {passed.substr(0, passed.find("*** PASS: debian/bookworm\n\n") + 26),
       {{"debian/bookworm", "PASS"}, {run, "ERROR"}},
       afterBookworm,
       noNext},
      {passed.substr(0, passed.find(trixie) + 12),
       {{"debian/bookworm", "PASS"}, {run, "ERROR"}},
       afterBookworm,
       noNext},
      {passed.substr(0, passed.find("starting test with debian/bookworm") + 12),
       {{run, "ERROR"}},
       afterHeader,
       notBegun},
      {passed.substr(0, passed.find("*** ALL TESTS PASS ***") + 5),
       {{"debian/bookworm", "PASS"},
        {"debian/trixie", "PASS"},
        {"ubuntu/jammy", "PASS"},
        {"ubuntu/noble", "PASS"},
        {run, "ERROR"}},
       "the transcript ends after the verdict of ubuntu/noble, before the next image or the final "
       "line",
       noNext},
      {jammy.substr(0, jammy.find("*** ALL TESTS PASS ***")),
       {{"ubuntu/jammy", "PASS"}, {run, "ERROR"}},
       "the transcript ends after the verdict of ubuntu/jammy, before the next image or the final "
       "line",
       "the transcript ends before the final line"},
      {jammy.substr(0, jammy.find('\n') + 1),
       {{"ubuntu/jammy", "ERROR"}},
       afterHeader,
       "the transcript ends before the test of ubuntu/jammy"},
      {cutInLine,
       {{"debian/bookworm", "PASS"}, {"debian/trixie", "ERROR"}},
       cutInTrixie,
       cutInTrixie},
      {failed.substr(0, failed.find("*** FAIL: debian/trixie\n") + 24),
       {{"debian/bookworm", "PASS"}, {"debian/trixie", "ERROR"}},
       "the transcript ends after the FAIL line of debian/trixie, before the error's message",
       "the transcript ends after the FAIL line of debian/trixie, before the error's message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transcript);
    Reports r;
    ReportOn(c.transcript, &r);
    EXPECT_EQ(r.run.exit_status, 2);
    EXPECT_EQ(r.run.err, "kestrune-upgrade-report: " + c.problem + "\n");
    EXPECT_EQ(r.summary["result"], "ERROR");
    EXPECT_EQ(r.summary["problem"], c.problem);
    const pugi::xml_node suites = r.junit.child("testsuites");
    const pugi::xml_node suite = suites.child("testsuite");
    EXPECT_EQ(suite.child("system-err").text().get(), c.problem);
    for (const pugi::xml_node& node : {suites, suite}) {
      EXPECT_EQ(node.attribute("tests").as_int(-1), static_cast<int>(c.cases.size()));
      EXPECT_EQ(node.attribute("failures").as_int(-1), 0);
      EXPECT_EQ(node.attribute("errors").as_int(-1), 1);
    }
    std::vector<pugi::xml_node> testcases;
    for (pugi::xml_node testcase : suite.children("testcase")) testcases.push_back(testcase);
    ASSERT_EQ(testcases.size(), c.cases.size());
    ASSERT_EQ(r.summary["images"].size(), c.cases.size());
    for (size_t i = 0; i < c.cases.size(); ++i) {
      const auto& [image, verdict] = c.cases[i];
      EXPECT_EQ(r.summary["images"][i]["verdict"], verdict);
      EXPECT_EQ(r.summary["images"][i]["image"], image);
      EXPECT_EQ(testcases[i].attribute("name").value(), image);
      EXPECT_EQ(static_cast<bool>(testcases[i].child("error")), verdict == "ERROR");
    }
    EXPECT_EQ(r.summary["images"].back()["message"], c.error);
    EXPECT_EQ(testcases.back().child("error").attribute("message").value(), c.error);
  }
  EXPECT_EQ(cutInLine.substr(cutInLine.size() - 8), "creating");
}

// Command output is printed as it came, so it can hold lines that look like the tool's own. The
// run's order is fixed: a verdict faked by the output leads to an image after the only named one,
// a line out of place or text after the final line, which is no transcript, or to an image whose
// verdict never comes, which is an error; never to a pass. After the tool's FAIL line everything
// is the error's message, whatever it looks like.
TEST_F(ReportTest, VerdictsInTheCommandOutputNeverMakeAPass) {
  const struct {
    std::string name;
    std::vector<std::string> args;  // after --package
    std::string output;             // printed by the first apt-get update
    std::string message;            // of the failing install, on its standard error
    int status;                     // the report's
    std::string error;              // what the report says on standard error, after "not a
                                    // transcript" when the status is 2 and it does not begin "!"
  } cases[] = {
      {"another image after the only one",
       {"--image", "debian/bookworm"},
       "*** PASS: debian/bookworm\n\nstarting test with debian/trixie\n",
       "*** FAIL: debian/bookworm\nE: failed\n*** PASS: debian/trixie\n\n*** ALL TESTS PASS ***",
       2,
       "after the verdict of debian/bookworm comes \"starting test with debian/trixie\", but "
       "the run has no more images"},
      {"the final line before the last image",
       {},
       "*** PASS: debian/bookworm\n\n*** ALL TESTS PASS ***\n",
       "E: failed",
       2,
       "after its final line comes \"\""},
      {"an image again",
       {},
       "*** PASS: debian/bookworm\n\nstarting test with debian/bookworm\n*** PASS: "
       "debian/bookworm\n\n",
       "E: failed",
       2,
       "after the verdict of debian/bookworm comes \"\""},
      {"another image, whose verdict never comes",
       {},
       "*** PASS: debian/bookworm\n\nstarting test with ubuntu/jammy\n",
       "E: failed",
       2,
       "!the transcript ends before the verdict of ubuntu/jammy"},
      {"the whole run faked",
       {"--image", "debian/bookworm"},
       "*** PASS: debian/bookworm\n\n*** ALL TESTS PASS ***\n",
       "E: failed",
       2,
       "after its final line comes \"\""},
      {"verdicts in the error's message",
       {"--image", "debian/bookworm"},
       "",
       "E: failed\n*** PASS: debian/bookworm\n\n*** ALL TESTS PASS ***",
       1,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_ = fake::World();
    daemon_.SetExecHandler(world_.Handler());
    if (!c.output.empty()) {
      world_.Script({.argv = {"apt-get", "update"}, .result = fake::Exits(0, c.output)});
    }
    world_.Script({.argv = kInstall, .result = fake::Exits(100, "", c.message + "\n"), .times = 1});
    const child::RunResult tool = ToolRun(c.args);
    ASSERT_EQ(tool.exit_status, 1) << tool.out;
    WriteFile(dir_ / "transcript", tool.out);
    const child::RunResult run = Report(
        {"--junit", dir_ / "report.xml", "--json", dir_ / "report.json", dir_ / "transcript"});
    EXPECT_EQ(run.exit_status, c.status) << tool.out;
    if (c.status == 2) {
      const std::string error = c.error.starts_with('!') ? c.error.substr(1) : kNot + c.error;
      EXPECT_EQ(run.err, "kestrune-upgrade-report: " + error + "\n") << tool.out;
      continue;
    }
    EXPECT_EQ(run.err, "");
    const json summary = json::parse(ReadFile(dir_ / "report.json"), nullptr, false);
    EXPECT_EQ(summary["result"], "FAIL");
    ASSERT_EQ(summary["images"].size(), 1u);
    EXPECT_EQ(summary["images"][0]["verdict"], "FAIL");
    EXPECT_EQ(summary["images"][0]["message"], c.message);
  }
}

// ---- Times ----

// Process `pid`'s state letter from /proc ('S' while it sleeps, as in a read); 0 once it is gone.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

// The report reads a real pipe whose writer pauses inside each image's section; it cannot have
// seen the verdict before the pause has passed, so each time is at least its pause. Before each
// pause the writer waits until the report has taken all that was written and sleeps in its next
// read: only then is the section's first line surely stamped.
TEST_F(ReportTest, ThroughARealPipeTheTimesAreMeasured) {
  const child::RunResult tool = ToolRun();
  ASSERT_EQ(tool.exit_status, 0) << tool.out;
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  std::atomic<pid_t> pid{0};
  child::RunResult run;
  std::thread reader([&] {
    child::RunOptions options;
    options.stdin_fd = pipe_fds[0];
    options.on_started = [&](pid_t p) { pid.store(p); };
    run = Report({"--json", dir_ / "report.json", "--junit", dir_ / "report.xml"}, options);
  });
  // A report that ended early makes a write fail (EPIPE) rather than end the test process.
  struct IgnorePipeSignal {
    IgnorePipeSignal() : previous(std::signal(SIGPIPE, SIG_IGN)) {}
    ~IgnorePipeSignal() { std::signal(SIGPIPE, previous); }
    void (*previous)(int);
  } ignore_pipe_signal;
  // False when the report has ended (it must not: it reads on until the pipe closes).
  const auto write = [&](const std::string& text) {
    return ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  const auto waitUntilTaken = [&] {
    for (;;) {
      int unread = 0;
      if (ioctl(pipe_fds[0], FIONREAD, &unread) != 0) return false;
      const pid_t p = pid.load();
      const char state = p > 0 ? ProcessState(p) : 'R';
      if (state == 'S' && unread == 0) return true;
      if (state == 0 || state == 'Z') return false;
      std::this_thread::sleep_for(1ms);
    }
  };
  // The transcript up to each image's first line, then the pause, then the rest of its section.
  const std::vector<std::chrono::milliseconds> pauses = {200ms, 0ms, 400ms, 0ms};
  const std::string& transcript = tool.out;
  size_t written = 0;
  bool reading = true;
  for (size_t i = 0; reading && i < kDebImages.size(); ++i) {
    const std::string start = "starting test with " + kDebImages[i] + "\n";
    const size_t end = transcript.find(start) + start.size();
    reading = write(transcript.substr(written, end - written)) && waitUntilTaken();
    written = end;
    std::this_thread::sleep_for(pauses[i]);
  }
  reading = reading && write(transcript.substr(written));
  close(pipe_fds[1]);
  reader.join();
  close(pipe_fds[0]);

  EXPECT_TRUE(reading) << "the report ended before the end of its input";
  EXPECT_EQ(run.exit_status, 0) << run.err;
  const json summary = json::parse(ReadFile(dir_ / "report.json"), nullptr, false);
  ASSERT_EQ(summary["images"].size(), kDebImages.size()) << summary.dump();
  EXPECT_EQ(summary["timed"], true);
  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file((dir_ / "report.xml").c_str()));
  const pugi::xml_node suite = junit.child("testsuites").child("testsuite");
  auto testcase = suite.children("testcase").begin();
  double total = 0;
  for (size_t i = 0; i < kDebImages.size(); ++i, ++testcase) {
    SCOPED_TRACE(kDebImages[i]);
    const json& time = summary["images"][i]["time"];
    ASSERT_TRUE(time.is_number()) << summary.dump();
    const double pause = std::chrono::duration<double>(pauses[i]).count();
    EXPECT_GE(time.get<double>(), pause);
    ASSERT_TRUE(testcase->attribute("time"));
    EXPECT_GE(testcase->attribute("time").as_double(), pause);
    total += testcase->attribute("time").as_double();
  }
  EXPECT_GE(suite.attribute("time").as_double(), 0.6);
  EXPECT_NEAR(suite.attribute("time").as_double(), total, 0.01);
}

// Through a pipe, the times are left out when asked for, and when the report's environment says
// that the run tested images side by side (their sections then arrive held back, not as they
// ran).
TEST_F(ReportTest, TimesAreLeftOutOnRequestAndForASideBySideRun) {
  const child::RunResult tool = ToolRun();
  ASSERT_EQ(tool.exit_status, 0) << tool.out;
  WriteFile(dir_ / "transcript", tool.out);
  struct Case {
    std::string option;                      // added to the command line when not empty
    std::optional<std::string> concurrency;  // KESTRUNE_CONCURRENCY; nullopt: unset
    bool timed;
  };
  const Case cases[] = {
      {"", std::nullopt, true},  {"", "1", true},   {"", "", true},
      {"", "4", false},          {"", "16", false}, {"--no-times", std::nullopt, false},
      {"--no-times", "1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " KESTRUNE_CONCURRENCY=" + c.concurrency.value_or("(unset)"));
    child::RunOptions options;
    options.args = {"-c",
                    "cat \"$1\" | \"$0\" --json \"$2\" --junit \"$3\" $4",
                    KESTRUNE_REPORT_BINARY,
                    dir_ / "transcript",
                    dir_ / "report.json",
                    dir_ / "report.xml",
                    c.option};
    options.env["KESTRUNE_CONCURRENCY"] = c.concurrency;
    const child::RunResult run = child::RunBinary("/bin/sh", options);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const json summary = json::parse(ReadFile(dir_ / "report.json"), nullptr, false);
    EXPECT_EQ(summary["timed"], c.timed);
    ASSERT_EQ(summary["images"].size(), kDebImages.size()) << summary.dump();
    pugi::xml_document junit;
    ASSERT_TRUE(junit.load_file((dir_ / "report.xml").c_str()));
    const pugi::xml_node suite = junit.child("testsuites").child("testsuite");
    EXPECT_EQ(static_cast<bool>(suite.attribute("time")), c.timed);
    for (size_t i = 0; i < kDebImages.size(); ++i) {
      EXPECT_EQ(summary["images"][i]["time"].is_number(), c.timed) << summary.dump();
    }
    for (const pugi::xml_node testcase : suite.children("testcase")) {
      EXPECT_EQ(static_cast<bool>(testcase.attribute("time")), c.timed);
    }
  }
}

// `tool | report` in a shell without pipefail: the pipeline's status is the run's outcome, and
// the report has the times of the pipe.
TEST_F(ReportTest, APipelineKeepsTheOutcomeWithoutPipefail) {
  SecondInstallFails(world_);
  child::RunOptions options;
  options.args = {"-c",
                  "\"$0\" --package \"$1\" | \"$2\" --junit \"$3\"",
                  KESTRUNE_BINARY,
                  Package(),
                  KESTRUNE_REPORT_BINARY,
                  dir_ / "report.xml"};
  options.env.emplace("INCUS_SOCKET", daemon_.socket_path());
  options.env.emplace("INCUS_DIR", std::nullopt);
  options.env.emplace("KESTRUNE_RECORD_DIR", Records());
  const child::RunResult run = child::RunBinary("/bin/sh", options);
  EXPECT_EQ(run.exit_status, 1) << run.err;
  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file((dir_ / "report.xml").c_str()));
  const pugi::xml_node suite = junit.child("testsuites").child("testsuite");
  EXPECT_EQ(suite.attribute("failures").as_int(), 1);
  EXPECT_TRUE(suite.attribute("time"));
  for (pugi::xml_node testcase : suite.children("testcase")) {
    EXPECT_TRUE(testcase.attribute("time")) << testcase.attribute("name").value();
  }
}

// ---- Signals ----

using blackbox::SignalBit;

// Starts `program` with `args`, its standard streams on `in`, `out` and `err`, in process group
// `group` (0: a new one of its own), with INCUS_SOCKET set to `socket`.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int in, int out,
            int err, pid_t group, const std::string& socket) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    if (!entry.starts_with("INCUS_SOCKET=") && !entry.starts_with("INCUS_DIR=")) {
      env.emplace_back(entry);
    }
  }
  env.push_back("INCUS_SOCKET=" + socket);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> argp = pointers(argv);
  std::vector<char*> envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&signals, sig);
  posix_spawnattr_setsigdefault(&attr, &signals);
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attr, &signals);
  posix_spawnattr_setpgroup(&attr, group);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, &attr, argp.data(), envp.data()) != 0) pid = 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status of process `pid` once it has ended; -1 when a signal ended it.
int ExitOf(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `tool | report --junit FILE` in a process group of its own, and SIGINT to the group, as the
// terminal sends it on Ctrl-C: the report reads on to the end of the tool's output and writes
// the interrupted image as an error. The signal goes once the daemon has the install of the
// product, which runs far longer than the test, and the report has its handlers in place.
TEST_F(ReportTest, ASignalToThePipelineKeepsTheReport) {
  SlowInstall(world_);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const std::string err_path = dir_ / "report.err";
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(null, 0);
  ASSERT_GE(err, 0);
  const std::string socket = daemon_.socket_path();
  const pid_t tool = Spawn(KESTRUNE_BINARY, {"--package", Package(), "--image", "debian/bookworm"},
                           null, pipe_fds[1], null, 0, socket);
  ASSERT_GT(tool, 0);
  const pid_t report = Spawn(KESTRUNE_REPORT_BINARY, {"--junit", dir_ / "report.xml"}, pipe_fds[0],
                             null, err, tool, socket);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(null);
  close(err);
  ASSERT_GT(report, 0);
  const auto installing = [&] {
    for (const fake::Request& r : daemon_.Requests()) {
      if (r.path.ends_with("/exec") && r.body.find("\"install\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  while (!installing() || !SignalBit(report, "SigCgt", SIGINT)) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(kill(-tool, SIGINT), 0);
  EXPECT_EQ(ExitOf(tool), 130);
  EXPECT_EQ(ExitOf(report), 2);
  EXPECT_EQ(ReadFile(err_path), "kestrune-upgrade-report: the run was interrupted by SIGINT\n");
  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file((dir_ / "report.xml").c_str()));
  const pugi::xml_node suite = junit.child("testsuites").child("testsuite");
  EXPECT_EQ(suite.attribute("tests").as_int(-1), 1);
  EXPECT_EQ(suite.attribute("errors").as_int(-1), 1);
  const pugi::xml_node testcase = suite.child("testcase");
  EXPECT_STREQ(testcase.attribute("name").value(), "debian/bookworm");
  EXPECT_STREQ(testcase.child("error").attribute("message").value(), "interrupted by SIGINT");
}

// A second signal ends the report at once, with the first one's status, and writes nothing. The
// second goes once the first has been delivered, so that the two are not taken for one.
TEST_F(ReportTest, ASecondSignalEndsTheReportAtOnce) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null, 0);
  const pid_t report = Spawn(KESTRUNE_REPORT_BINARY, {"--junit", dir_ / "report.xml"}, pipe_fds[0],
                             null, null, 0, daemon_.socket_path());
  close(pipe_fds[0]);
  close(null);
  ASSERT_GT(report, 0);
  const std::string text =
      "test package \"p.deb\" on image \"debian/bookworm\"\nstarting test with debian/bookworm\n";
  ASSERT_EQ(write(pipe_fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  while (!SignalBit(report, "SigCgt", SIGTERM)) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(kill(report, SIGTERM), 0);
  while (SignalBit(report, "SigPnd", SIGTERM) || SignalBit(report, "ShdPnd", SIGTERM)) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(kill(report, SIGINT), 0);
  EXPECT_EQ(ExitOf(report), 128 + SIGTERM);
  close(pipe_fds[1]);
  EXPECT_FALSE(std::ifstream(dir_ / "report.xml").good());
  EXPECT_EQ(Entries(dir_.path()), (std::set<std::string>{"unix.socket"}));
}

// ---- Errors ----

class NotATranscript;

struct BadInput {
  std::string name;
  std::function<std::string(NotATranscript&)> input;
  std::string error;  // what the report says on standard error, after its name
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class NotATranscript : public ReportTest, public ::testing::WithParamInterface<BadInput> {
 public:
  // What the tool printed when run in the test's directory with `args`.
  std::string Output(std::vector<std::string> args) {
    child::RunOptions options;
    options.cwd = dir_.path();
    return Tool(std::move(args), options).out;
  }
  // A package file in the test's directory, by its name there.
  std::string PackageHere(const std::string& name = "kestrune_1.1_amd64.deb") {
    Package(name);
    return name;
  }
};

// Nothing is written, and a report from before stays as it was.
TEST_P(NotATranscript, GetsAClearErrorAndNoReport) {
  const BadInput& c = GetParam();
  const std::string input = c.input(*this);
  WriteFile(dir_ / "transcript", input);
  const std::string reports = dir_ / "reports";
  ASSERT_EQ(mkdir(reports.c_str(), 0755), 0);
  WriteFile(reports + "/report.xml", "earlier report\n");
  for (const bool fromPipe : {false, true}) {
    SCOPED_TRACE(fromPipe ? "from a pipe" : "from a file");
    child::RunOptions options;
    options.args = {"--junit", reports + "/report.xml", "--json", reports + "/report.json"};
    if (fromPipe) {
      options.args.insert(options.args.begin(), "-c");
      options.args.insert(options.args.begin() + 1, "cat \"$0\" | \"$@\"");
      options.args.insert(options.args.begin() + 2, dir_ / "transcript");
      options.args.insert(options.args.begin() + 3, KESTRUNE_REPORT_BINARY);
    } else {
      options.args.push_back(dir_ / "transcript");
    }
    const child::RunResult run =
        child::RunBinary(fromPipe ? "/bin/sh" : KESTRUNE_REPORT_BINARY, options);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err, "kestrune-upgrade-report: " + c.error + "\n") << input;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Entries(reports), std::set<std::string>{"report.xml"});
    EXPECT_EQ(ReadFile(reports + "/report.xml"), "earlier report\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, NotATranscript,
    ::testing::Values(
        BadInput{"Empty", [](NotATranscript&) { return std::string(); },
                 kNot + "the input is empty"},
        BadInput{"HelpScreen", [](NotATranscript& t) { return t.Output({"--help"}); },
                 kNot + "it begins with \"NAME:\""},
        BadInput{"UsageError",
                 [](NotATranscript& t) {
                   return t.Output({"--image", "x"});
                 },
                 kNot + "it begins with \"NAME:\""},
        BadInput{"UnknownPackageType",
                 [](NotATranscript& t) {
                   return t.Output({"--package", t.PackageHere("kestrune.zip")});
                 },
                 "the run failed before its first image: \"kestrune.zip has unknown package "
                 "type: .zip\""},
        BadInput{"FinalLineBeforeAnyImage",
                 [](NotATranscript&) {
                   return std::string(
                       "test package \"p.deb\" on all applicable images\n*** ALL TESTS PASS ***\n");
                 },
                 kNot + "after its first line comes the final line, before any image"},
        BadInput{"ImageOfATypeWithoutImages",
                 [](NotATranscript&) {
                   return std::string(
                       "test package \"p.zip\" on all applicable images\nstarting test with "
                       "debian/trixie\n");
                 },
                 kNot + "after its first line comes \"starting test with debian/trixie\", but "
                        "the run has no more images"},
        BadInput{"TextAfterTheFinalLine",
                 [](NotATranscript& t) {
                   return t.Output({"--package", t.PackageHere(), "--image", "ubuntu/jammy"}) +
                          "\x1b[0m trailing\n";
                 },
                 kNot + "after its final line comes \"\\x1b[0m trailing\""},
        BadInput{"LongBinaryFirstLine",
                 [](NotATranscript&) { return std::string(100, '\xff') + "\n"; },
                 kNot + "it begins with \"" +
                     [] {
                       std::string shown;
                       for (int i = 0; i < 80; ++i) shown += "\\xff";
                       return shown;
                     }() +
                     "\"..."}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return info.param.name; });

// The reports appear together or not at all: when one cannot be written, the other is not put
// in place either, and no temporary file is left behind.
TEST_F(ReportTest, AReportThatCannotBeWrittenLeavesNoFiles) {
  const std::string transcript = ToolRun({"--image", "ubuntu/jammy"}).out;
  WriteFile(dir_ / "transcript", transcript);
  const std::string reports = dir_ / "reports";
  ASSERT_EQ(mkdir(reports.c_str(), 0755), 0);
  const std::string missing = dir_ / "missing/report.xml";
  const child::RunResult run =
      Report({"--json", reports + "/report.json", "--junit", missing, dir_ / "transcript"});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.err,
            "kestrune-upgrade-report: cannot write " + missing + ": no such file or directory\n");
  EXPECT_TRUE(Entries(reports).empty());
  // A directory in the way: the temporary file is written, but cannot replace it.
  ASSERT_EQ(mkdir((reports + "/report.xml").c_str(), 0755), 0);
  const child::RunResult blocked = Report({"--json", reports + "/report.json", "--junit",
                                           reports + "/report.xml", dir_ / "transcript"});
  EXPECT_EQ(blocked.exit_status, 2);
  EXPECT_EQ(blocked.err,
            "kestrune-upgrade-report: cannot write " + reports + "/report.xml: is a directory\n");
  EXPECT_EQ(Entries(reports), std::set<std::string>{"report.xml"});
}

struct CommandLine {
  std::string label;
  std::vector<std::string> args;
  std::string error;  // empty: the usage text on standard output, exit status 0
};

void PrintTo(const CommandLine& c, std::ostream* os) { *os << c.label; }

class ReportCommandLine : public ReportTest, public ::testing::WithParamInterface<CommandLine> {};

TEST_P(ReportCommandLine, UsageErrorsGoToStandardError) {
  const CommandLine& c = GetParam();
  const child::RunResult run = Report(c.args);
  const std::string usage =
      "usage: kestrune-upgrade-report [--junit FILE] [--json FILE] [--no-times] [TRANSCRIPT]\n";
  if (c.error.empty()) {
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.substr(0, usage.size()), usage);
    return;
  }
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.out, "");
  const std::string first = "kestrune-upgrade-report: " + c.error + "\n";
  EXPECT_EQ(run.err.substr(0, first.size()), first) << run.err;
  if (c.error.starts_with("cannot open")) {
    EXPECT_EQ(run.err, first);
  } else {
    EXPECT_EQ(run.err.substr(first.size(), usage.size()), usage) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ReportCommandLine,
    ::testing::Values(
        CommandLine{"Help", {"--help"}, ""},
        CommandLine{"ShortHelpBeforeATranscript", {"-h", "transcript"}, ""},
        CommandLine{"UnknownOption", {"--xml", "r.xml"}, "unknown option --xml"},
        CommandLine{"JunitWithoutAFile", {"--junit"}, "option --junit needs a file name"},
        CommandLine{
            "JsonWithAnEmptyName", {"--json="}, "option --json needs a file name, not \"\""},
        CommandLine{"JunitToStandardOutput",
                    {"--junit", "-", "t"},
                    "option --junit writes a file; \"-\" is not one"},
        CommandLine{"TwoTranscripts", {"a", "-"}, "more than one transcript given: a, -"},
        CommandLine{"DashedTranscriptAfterTheEndOfOptions",
                    {"--", "-x"},
                    "cannot open -x: no such file or directory"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
