// The test container against the fake daemon over a real Unix socket, with the simulated world
// answering the commands run in the container.
#include "container.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "build_settings.h"
#include "console.h"
#include "fake_incusd.h"
#include "sleeper.h"
#include "temp_dir.h"
#include "test_name.h"
#include "world.h"
#include "world_text.h"

namespace {

using Argv = std::vector<std::string>;

// The instance name that SetUp gives to container_, and the key under which tests look up the
// instance in the daemon and its commands and files in the world. The tests can share one name
// because SetUp builds a new daemon and a new world for each of them; a test that creates twice
// must delete the first instance or expect it gone.
const std::string kName = "kestrune-test-unit";
const std::string kHost = settings::kRepoHost;
// The same path is spelled out in kSourceWrite and kSourceLine, as the `signed-by` value. A change
// here must be made there too, or the source line would point apt at a keyring other than the one
// the tests look for.
const std::string kKeyring = "/etc/apt/trusted.gpg.d/pelkanova-archive_compat.gpg";
const std::string kSourceList = "/etc/apt/sources.list.d/pelkanova.list";
const std::string kRepoFile = "/etc/yum.repos.d/pelkanova.repo";
// zypper keeps its repository files in a directory of its own, so checks on a written definition
// have to choose between this path and kRepoFile by the package manager. The content is the same
// for both: RepoWrite differs in the target file alone.
const std::string kZypperRepoFile = "/etc/zypp/repos.d/pelkanova.repo";
const std::string kConf = "/etc/kestrune/kestrune.conf";

// The `--` ends bash's options, so the script is taken as the command string even if it began with
// a dash. Commands are compared element by element, which is why kDnfCheckUpdate and
// kYumCheckUpdate, which have no `--`, are written out instead of being built here.
Argv Shell(const std::string& script) { return {"bash", "-c", "--", script}; }

// The first probe of the detection. It depends on `which` being there: an image that has apt but
// no `which` fails it, and the detection goes on to dnf, as the case "apt without which" shows.
const Argv kWhichApt = {"which", "apt"};
const Argv kDnfProbe = {"dnf", "--version"};
const Argv kYumProbe = {"yum", "version"};
const Argv kZypperProbe = {"zypper", "--version"};
// `getent hosts` resolves the name through the system's own resolver and exits non-zero when it
// finds nothing, so the exit status alone tells whether the network is up. No tool has to be
// installed for it, which matters because it runs before the repository set-up.
const Argv kNetworkProbe = {"getent", "hosts", settings::kNetworkProbeHost};
const Argv kAptUpdate = {"apt-get", "update"};
// What the next steps need on a bare image: wget fetches the key, ca-certificates lets it verify
// the https host, and gpg converts the key in the key line. The install therefore has to stand
// between the first update and the download.
const Argv kAptTools = {"apt-get", "install", "--yes", "ca-certificates", "gpg", "wget"};
const Argv kWgetKey = {"wget", "https://" + kHost + "/pelkanova-archive_compat.key"};
// Checking the digest and converting the key are one command line on apt images. A wrong digest
// and a gpg that cannot read the key both show up as a failure of this one step, told apart by the
// output, as KeyMismatch and FailingGpgEndsTheSetUpAtTheKeyLine check.
const Argv kKeyCheck = Shell(fake::text::AptKeyLine(settings::kRepoKeySha256));
// tee writes the file and also copies the line to standard output, so the console shows what was
// written. The single quotes keep the brackets from the shell, and echo supplies the newline that
// ends kSourceLine.
const Argv kSourceWrite =
    Shell("echo 'deb [signed-by=/etc/apt/trusted.gpg.d/pelkanova-archive_compat.gpg] https://" +
          kHost + "/debian stable main' | tee /etc/apt/sources.list.d/pelkanova.list");
// The read-back is for the reader of the console. Its failure does not stop the set-up: the case
// "read-back of the source list" expects all seven commands and a usable container.
const Argv kSourceCat = Shell("cat /etc/apt/sources.list.d/pelkanova.list");
// On RPM images the key is fetched with curl and imported into rpm's database only if it matches.
const Argv kCurlKey = {"curl",
                       "--fail",
                       "--silent",
                       "--show-error",
                       "--location",
                       "--remote-name",
                       "https://" + kHost + "/pelkanova-archive_compat.key"};
// sha256sum -c reads the digest and file name from its standard input and exits non-zero on a
// mismatch, and `&&` then keeps rpm from running. As check and import form a single command, a
// mismatch makes this the last command of the set-up, with no repository file written after it.
const Argv kRpmKeyImport = Shell("echo '" + std::string(settings::kRepoKeySha256) +
                                 " pelkanova-archive_compat.key' | sha256sum -c && rpm --import "
                                 "pelkanova-archive_compat.key");
// The repository definition as `echo -e` gets it: each line ended by a backslash and an "n".
Argv RepoWrite(const std::string& file) {
  // In these raw strings `\n` stays two characters, and `echo -e` turns it into a newline inside
  // the container. The text already ends in `\n` and echo adds a newline of its own, so the file
  // ends with an empty line; that is why the tests compare it with kRepoDefinition plus "\n".
  return Shell(R"(echo -e "[pelkanova]\nname = Pelkanova Repository - Stable\n)"
               R"(baseurl = https://)" +
               kHost +
               R"(/stable/x86_64/main\n)"
               R"(enabled = 1\ngpgcheck = 1\n)"
               R"(gpgkey = file:///root/pelkanova-archive_compat.key\n" > )" +
               file);
}
const Argv kRepoWrite = RepoWrite(kRepoFile);
const Argv kRepoCat = Shell("cat /etc/yum.repos.d/pelkanova.repo");
const Argv kZypperRepoWrite = RepoWrite(kZypperRepoFile);
const Argv kZypperRepoCat = Shell("cat /etc/zypp/repos.d/pelkanova.repo");
const Argv kZypperRefresh = {"zypper", "refresh"};
// check-update exits 100 when updates are available, which is no failure here, so `|| true` turns
// that and any other status of dnf into success. The line as a whole can still fail, for instance
// when the time limit ends bash itself.
const Argv kDnfCheckUpdate = {"bash", "-c", "dnf check-update || true"};
const Argv kYumCheckUpdate = {"bash", "-c", "yum check-update || true"};
// The fourth element holds one real newline and is 72 bytes long.
const Argv kConfWrite =
    Shell("echo '[[inputs.cpu]]\n[[outputs.file]]' | tee /etc/kestrune/kestrune.conf");
const Argv kConfList = Shell("ls -la /etc/kestrune/");
Argv Systemctl(const std::string& verb, const std::string& unit) {
  return {"systemctl", verb, unit};
}
Argv Journal(const std::string& unit) { return {"journalctl", "--no-pager", "--unit", unit}; }
// The watch of a started service for `seconds`, as the simulated world knows it.
Argv Settle(const std::string& unit, int seconds) {
  // The script comes from the fake's own helper, so a match shows that the tool and the simulated
  // world agree on the text. WatchCommandIsExact holds the same script written out, which pins the
  // text itself.
  return Shell(fake::text::WatchScript(unit, std::to_string(seconds)));
}
// The settle time expected of a container whose SettleSeconds the test has not set. CheckCommands
// uses it as its default, so tests that do set SettleSeconds have to pass their own value along.
const int kSettle = settings::kServiceSettleSeconds;
// The commands of a service check whose start (or restart) and status succeed.
std::vector<Argv> CheckCommands(const std::string& unit, int settle = kSettle,
                                const std::string& verb = "start") {
  // The configuration is written and listed before the service is started, so the start reads the
  // new file. A check that fails earlier runs a shorter list, and one that fails at the service
  // adds the journal; those tests spell out or extend the list themselves.
  std::vector<Argv> commands = {kConfWrite, kConfList, Systemctl(verb, unit),
                                Systemctl("status", unit)};
  // A settle time of 0 means no watch at all, not a watch of zero seconds:
  // CheckCommands("kestrune", 0) holds four commands, and with 5 it holds five, the last being the
  // watch.
  if (settle > 0) commands.push_back(Settle(unit, settle));
  return commands;
}
// The version queries of package file `file` and of the installed product, per manager.
const std::string kRpmFormat = "%{EPOCH}:%{VERSION}-%{RELEASE}\\n";
// Any manager other than "apt" gets the rpm query, so tests pass "rpm" for dnf, yum and zypper
// alike. rpm prints "(none)" for a package without an epoch, hence texts such as "(none):1.0-1" in
// the verdicts. No shell runs these commands: the backslash and "n" at the end of the format reach
// rpm, which makes the newline.
Argv FileVersion(const std::string& manager, const std::string& file) {
  if (manager == "apt") return {"dpkg-deb", "--field", file, "Version"};
  return {"rpm", "--query", "--package", "--queryformat", kRpmFormat, file};
}
// This asks the package database by product name, while FileVersion reads the uploaded file. It
// runs twice in an upgrade: before the install to refuse a file that is not newer, and after it to
// confirm that the file's version is the one installed.
Argv InstalledVersion(const std::string& manager, const std::string& product = "kestrune") {
  if (manager == "apt") return {"dpkg-query", "--show", "--showformat", "${Version}\\n", product};
  return {"rpm", "--query", "--queryformat", kRpmFormat, product};
}
// The query of what tells the service's runs apart.
Argv RunQuery(const std::string& unit = "kestrune") {
  // systemd gives a unit a new invocation ID at each start, so equal answers before and after an
  // install mean that the same run goes on. The start time and the restart counter are further
  // marks of a run. Properties and unit must stand in this order, as the commands are compared
  // word for word.
  return {"systemctl",
          "show",
          "--property=InvocationID",
          "--property=ExecMainStartTimestampMonotonic",
          "--property=NRestarts",
          unit};
}
// The upgrade on apt images: dpkg keeps a locally changed configuration file.
Argv AptInstallFile(const std::string& path) {
  // confdef takes dpkg's default answer where there is one, and confold keeps the installed file
  // where there is none. With both, dpkg has no question left to ask. The plain install command
  // has neither option and fails at the prompt, as the case with plain_install shows.
  return {"apt-get",
          "install",
          "--yes",
          "-o",
          "Dpkg::Options::=--force-confdef",
          "-o",
          "Dpkg::Options::=--force-confold",
          path};
}

// kAptUpdate stands here twice on purpose: the first run makes the tools installable on a fresh
// image, the second reads the repository that kSourceWrite has just added. A scripted failure of
// this command has to say which run it means, through its skip and times values.
const std::vector<Argv> kAptSetup = {kAptUpdate,   kAptTools,  kWgetKey,  kKeyCheck,
                                     kSourceWrite, kSourceCat, kAptUpdate};
// RepositorySetUp expects a failing set-up to have run a prefix of this list: a failure at step 2
// means kCurlKey and kRpmKeyImport ran and nothing after them. The order of the elements is thus
// part of what is tested, with the key imported before the repository file exists.
const std::vector<Argv> kDnfSetup = {kCurlKey, kRpmKeyImport, kRepoWrite, kRepoCat,
                                     kDnfCheckUpdate};
const std::vector<Argv> kYumSetup = {kCurlKey, kRpmKeyImport, kRepoWrite, kRepoCat,
                                     kYumCheckUpdate};
// openSUSE's images may lack curl: the set-up looks for it first.
const Argv kWhichCurl = {"which", "curl"};
// The first element is the look for curl, and ZypperInstallsCurlWhereItIsMissing relies on that:
// it takes the list from the second element on and puts the probe and the installation of curl in
// front.
const std::vector<Argv> kZypperSetup = {kWhichCurl,       kCurlKey,       kRpmKeyImport,
                                        kZypperRepoWrite, kZypperRepoCat, kZypperRefresh};
// The probes that find no package manager before zypper's.
const std::vector<Argv> kBeforeZypper = {kWhichApt, kDnfProbe, kYumProbe, kZypperProbe};

// The line as it stands in the file, with the newline from echo. tee's output and the read-back
// consist of the same text, so this constant serves for the file's content and for the console.
const std::string kSourceLine =
    "deb [signed-by=/etc/apt/trusted.gpg.d/pelkanova-archive_compat.gpg] https://" + kHost +
    "/debian stable main\n";
// The definition after `echo -e` has expanded it: six lines, each ended by a newline. echo's own
// newline is not included, so a comparison with the file on disk has to add it.
const std::string kRepoDefinition =
    "[pelkanova]\nname = Pelkanova Repository - Stable\nbaseurl = https://" + kHost +
    "/stable/x86_64/main\nenabled = 1\ngpgcheck = 1\n" +
    "gpgkey = file:///root/pelkanova-archive_compat.key\n";
const std::string kConfContent = "[[inputs.cpu]]\n[[outputs.file]]\n";

// Joins command lists in the order given, which lets a table row name its phases.
// Concat({{kWhichApt, kNetworkProbe}, kAptSetup}) gives 2 + 7 = 9 commands: detection, network
// probe, then the set-up.
std::vector<Argv> Concat(std::initializer_list<std::vector<Argv>> parts) {
  std::vector<Argv> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// `times` must not be negative: the cast to size_t would turn -1 into a huge count.
std::vector<Argv> Repeat(const Argv& command, int times) {
  return std::vector<Argv>(static_cast<size_t>(times), command);
}

// Words are separated by one space and nothing is quoted, as in the console's echo. The result is
// for comparing text, not for running: a word that holds spaces can no longer be told from several
// words.
std::string Joined(const Argv& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) out += (i ? " " : "") + argv[i];
  return out;
}

// The lines of the console that mark the steps: progress lines of the Incus operations, the
// echoes of commands (up to an embedded newline) and the network wait's messages.
std::vector<std::string> Steps(const std::string& out) {
  // A mark counts only at the start of a line, so "$ " inside a command's output is passed over,
  // while an output line that begins with a mark would be taken for a step. A new kind of progress
  // line has to be added here, or tests that compare steps will not see it.
  static const char* kMarks[] = {"$ ",        "creating ", "starting ",          "stopping ",
                                 "deleting ", "cp ",       "waiting for network"};
  std::vector<std::string> steps;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // Text that does not end in a newline still yields its last line: `end` becomes the size, and
    // the next start, one past it, ends the loop.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    for (const char* mark : kMarks) {
      if (line.rfind(mark, 0) == 0) {
        steps.push_back(line);
        break;
      }
    }
    start = end + 1;
  }
  return steps;
}

// The step lines that running `commands` prints, after `progress`.
std::vector<std::string> Echoes(const std::vector<Argv>& commands,
                                std::vector<std::string> progress = {}) {
  for (const Argv& command : commands) {
    const std::string echo = "$ " + Joined(command);
    // When the command has no newline, find() gives npos and substr() keeps the whole echo. For
    // kConfWrite the echo stops after "[[inputs.cpu]]", because Steps() splits the console at that
    // newline and drops the rest, which begins with no mark.
    progress.push_back(echo.substr(0, echo.find('\n')));
  }
  return progress;
}

std::vector<std::string> CreateLines(const std::string& image) {
  return {"creating " + kName + " with images:" + image, "starting " + kName};
}

// It returns an AssertionResult rather than a bool so that a failing EXPECT_TRUE shows the text
// that was searched. An empty `part` is found in any text; UpgradeVerdict relies on this for
// upgrades that succeed and have no error message to look for.
testing::AssertionResult Contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "\"" << part << "\" not in:\n" << text;
}

// The sizes are compared first because they are unsigned: for a text shorter than `end` the
// subtraction would wrap around to a huge position, and compare() would throw.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A fault that answers matching requests with `status` and `body`.
fake::Fault ErrorReply(std::string method, std::string path_prefix, unsigned status,
                       std::string body) {
  fake::Fault fault;
  fault.method = std::move(method);
  fault.path_prefix = std::move(path_prefix);
  fault.kind = fake::Fault::Kind::kErrorReply;
  fault.status = status;
  fault.body = std::move(body);
  return fault;
}

// The console's ending after a tear-down. Stop and delete print one progress line each and no
// command echo, so a test that finds this at the very end of the console also knows that no
// command was run or printed afterwards.
const std::string kTeardown = "stopping " + kName + "\ndeleting " + kName + "\n";

// Container is run unchanged, with its surroundings replaced. INCUS_SOCKET leads it to the fake
// daemon, the daemon hands commands to world_'s handler, the console sink collects the output, and
// the sleeper records pauses instead of waiting. A test calls a method, then compares the error,
// out_, sleeps_, the daemon's requests and instances, and the world's commands and files.
class ContainerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    const std::string socket = dir_ + "/incus.socket";
    // The environment belongs to the whole process, so two tests of this fixture cannot run side
    // by side in one process. It has to be set before a test calls Create, which makes the
    // connection.
    setenv("INCUS_SOCKET", socket.c_str(), 1);
    daemon_ = std::make_unique<fake::Daemon>(socket);
    world_ = fake::World();
    // The handler is taken from world_ after world_ has been given its fresh value. A test that
    // replaces world_ later has to register the new world's handler in the same way, as
    // ZypperInstallsCurlWhereItIsMissing does.
    daemon_->SetExecHandler(world_.Handler());
    sleeps_.clear();
    // Pauses are recorded in seconds and return at once, so a wait that would take minutes can be
    // tested. The previous sleeper is kept for TearDown, because this one holds a pointer to the
    // fixture.
    previous_sleeper_ = SetSleeperForTesting([this](int seconds) { sleeps_.push_back(seconds); });
    container_ = Container();
    container_.Name = kName;
    done_ = 0;
  }

  void TearDown() override {
    // The recording sleeper points into this fixture, so it has to be replaced before the fixture
    // is destroyed. The daemon then goes while world_, the source of its handler, and temp_, whose
    // directory holds the socket, still exist.
    SetSleeperForTesting(previous_sleeper_);
    daemon_.reset();
    unsetenv("INCUS_SOCKET");
  }

  // Runs `step` with what it prints captured into out_.
  Error Captured(const std::function<Error()>& step) {
    // out_ holds the output of the latest captured step alone, so a test must look at it before
    // capturing another. The sink lives for the duration of this call; a step that is run
    // directly, without Captured, leaves out_ as it was.
    out_.clear();
    const ScopedConsoleSink sink([this](std::string_view text) { out_ += text; });
    return step();
  }

  Error Create(const std::string& image) {
    return Captured([&] { return container_.Create(image); });
  }

  // A container on `image` with the released product installed, its console cleared.
  void Ready(const std::string& image) {
    // A failing ASSERT in this helper returns from the helper, not from the test. Callers
    // therefore wrap it in ASSERT_NO_FATAL_FAILURE; without that, a test would go on with a
    // container that was never set up.
    Error err = Create(image);
    ASSERT_FALSE(err) << err.message() << out_;
    err = container_.Install({"kestrune"});
    ASSERT_FALSE(err) << err.message();
    // Set last, so that Since() leaves out both the set-up and the install. Tests that run further
    // steps before the one they examine set done_ again.
    done_ = world_.Commands(kName).size();
  }

  // The commands run since Ready().
  std::vector<Argv> Since() const {
    // done_ must not be larger than the number of commands recorded so far, or the range would
    // start past the end. That holds as long as world_ is not replaced after done_ was set, since
    // the list of one world only grows.
    const auto all = world_.Commands(kName);
    return std::vector<Argv>(all.begin() + static_cast<long>(done_), all.end());
  }

  bool InstanceExists() const { return daemon_->Instances().count(kName) > 0; }

  // The path is matched by prefix, so "/1.0/instances/" + kName also counts requests below the
  // instance, such as those for its files or state. With DELETE as the method this still tells how
  // often the instance was deleted, and with PUT how often its state was changed.
  int CountRequests(const std::string& method, const std::string& path_prefix) const {
    int n = 0;
    for (const auto& r : daemon_->Requests()) {
      if (r.method == method && r.path.rfind(path_prefix, 0) == 0) ++n;
    }
    return n;
  }

  // Creates the directories on the way, so `relative` may have several parts. The stream is a
  // temporary that closes at the end of its statement, which means the content is on disk before
  // the path is returned.
  std::string LocalFile(const std::string& relative, const std::string& content) {
    const std::filesystem::path path = std::filesystem::path(dir_) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path.string();
  }

  // dir_ is initialised from temp_, and members are initialised in the order of their declaration,
  // so temp_ has to stay above it. Destruction runs the other way round: the directory outlasts
  // the daemon whose socket lies in it.
  const TempDir temp_{"kestrune-container"};
  const std::string dir_ = temp_.path();
  fake::World world_;
  std::unique_ptr<fake::Daemon> daemon_;
  std::function<void(int)> previous_sleeper_;
  std::vector<int> sleeps_;
  Container container_;
  std::string out_;
  // The index of the first command that Since() returns. At 0 it returns all commands of the
  // container, those of Create included.
  size_t done_ = 0;
};

// A ContainerTest for each row of a table of cases.
template <class Case>
class ContainerCase : public ContainerTest, public testing::WithParamInterface<Case> {};

// --- Set-up on healthy images --------------------------------------------------------------

struct CreateOnHealthyImageCase {
  std::string image;
  std::string manager;
  // All commands from detection to the end of the set-up. The test compares the complete list, so
  // an additional command fails it just as a lacking one does.
  std::vector<Argv> commands;
};

// GoogleTest finds this function by argument-dependent lookup when it prints a parameter; without
// it, a failing case would be shown as the raw bytes of the struct. It has to be in the same
// namespace as the struct.
void PrintTo(const CreateOnHealthyImageCase& c, std::ostream* os) { *os << c.image; }

// The rows show how far the detection gets: one probe for apt, two for dnf, three for yum and four
// for zypper. The network probe then appears once, as the name resolves at the first try. Debian
// thus runs 1 + 1 + 7 = 9 commands and openSUSE 4 + 1 + 6 = 11.
const std::vector<CreateOnHealthyImageCase> kCreateOnHealthyImageCases = {
    {"debian/bookworm", "apt", Concat({{kWhichApt, kNetworkProbe}, kAptSetup})},
    {"ubuntu/jammy", "apt", Concat({{kWhichApt, kNetworkProbe}, kAptSetup})},
    // Fedora's images have no `which`, so the apt probe fails and the dnf probe decides.
    {"fedora/39", "dnf", Concat({{kWhichApt, kDnfProbe, kNetworkProbe}, kDnfSetup})},
    {"rockylinux/9", "dnf", Concat({{kWhichApt, kDnfProbe, kNetworkProbe}, kDnfSetup})},
    {"centos/7", "yum", Concat({{kWhichApt, kDnfProbe, kYumProbe, kNetworkProbe}, kYumSetup})},
    {"amazonlinux/2", "yum", Concat({{kWhichApt, kDnfProbe, kYumProbe, kNetworkProbe}, kYumSetup})},
    // openSUSE has none of the three: zypper's probe decides.
    {"opensuse/15.5", "zypper", Concat({kBeforeZypper, {kNetworkProbe}, kZypperSetup})},
};

using CreateOnHealthyImage = ContainerCase<CreateOnHealthyImageCase>;

TEST_P(CreateOnHealthyImage, RunsDetectionNetworkWaitAndRepositorySetUpInOrder) {
  const CreateOnHealthyImageCase& c = GetParam();
  const Error err = Create(c.image);
  ASSERT_FALSE(err) << err.message() << "\n" << out_;
  EXPECT_EQ(container_.PackageManager(), c.manager);
  // Commands that fail, such as the apt probe on Fedora, are in the world's list too, because it
  // records what was run and not what succeeded. The console is compared separately in the next
  // check, which adds the progress lines for creating and starting.
  EXPECT_EQ(world_.Commands(kName), c.commands);
  EXPECT_EQ(Steps(out_), Echoes(c.commands, CreateLines(c.image)));
  EXPECT_TRUE(sleeps_.empty());
  // This ends the test if the instance does not exist, since at() in the next checks would throw.
  ASSERT_TRUE(InstanceExists());
  EXPECT_TRUE(daemon_->Instances().at(kName).running);
  EXPECT_EQ(daemon_->Instances().at(kName).image, c.image);
  if (c.manager == "apt") {
    EXPECT_EQ(world_.File(kName, kSourceList), kSourceLine);
    EXPECT_TRUE(world_.File(kName, kKeyring).has_value());
    // tee copies the source line into the output, and the read-back shows the file.
    EXPECT_TRUE(Contains(out_, "$ " + Joined(kSourceWrite) + "\n" + kSourceLine + "\n"));
    // A successful command's output is followed by an empty line on the console. The source line
    // brings its own newline, so the second one here is that empty line.
    EXPECT_TRUE(Contains(out_, "$ " + Joined(kSourceCat) + "\n" + kSourceLine + "\n"));
  } else {
    // The six lines and one empty line, after rpm has taken the checked key.
    EXPECT_EQ(world_.File(kName, c.manager == "zypper" ? kZypperRepoFile : kRepoFile),
              kRepoDefinition + "\n");
    // The written file alone would not show that packages can be verified: rpm has to hold the key
    // as well, which the key step brings about before the repository file is written.
    EXPECT_TRUE(world_.RpmKeyImported(kName));
    EXPECT_FALSE(world_.File(kName, kSourceList).has_value());
  }
  EXPECT_FALSE(Captured([&] { return container_.Delete(); }));
  EXPECT_FALSE(InstanceExists());
}

INSTANTIATE_TEST_SUITE_P(Table, CreateOnHealthyImage, testing::ValuesIn(kCreateOnHealthyImageCases),
                         PrintedName());

TEST_F(ContainerTest, CreateTranscriptOnDebianIsExact) {
  // Short scripted answers make the whole console predictable.
  const std::vector<std::pair<Argv, std::string>> answers = {
      {kWhichApt, "/usr/bin/apt\n"},
      {kNetworkProbe, "203.0.113.10    host\n"},
      {kAptUpdate, "Reading package lists...\n"},
      {kAptTools, "Setting up wget ...\n"},
      {kWgetKey, ""},
      {kKeyCheck, "pelkanova-archive_compat.key: OK\n"},
      {kSourceWrite, kSourceLine},
      {kSourceCat, kSourceLine},
  };
  // A scripted answer replaces what the world would have done for this command. kAptUpdate is
  // scripted once and runs twice in the set-up, so without a `times` limit one answer serves both
  // runs.
  for (const auto& [argv, output] : answers) world_.Script({argv, fake::Exits(0, output)});
  ASSERT_FALSE(Create("debian/bookworm"));
  std::string expected =
      "creating " + kName + " with images:debian/bookworm\nstarting " + kName + "\n";
  std::vector<Argv> order = {kWhichApt, kNetworkProbe};
  order.insert(order.end(), kAptSetup.begin(), kAptSetup.end());
  for (const Argv& argv : order) {
    std::string output;
    for (const auto& [scripted, text] : answers) {
      if (scripted == argv) output = text;
    }
    // The format of a successful command: its echo, its output, then a newline. "which apt" gives
    // "$ which apt\n/usr/bin/apt\n\n". The key download prints nothing, and still gets the empty
    // line after its echo.
    expected += "$ " + Joined(argv) + "\n" + output + "\n";
  }
  EXPECT_EQ(out_, expected);
}

// --- Failures of Create ---------------------------------------------------------------------

TEST_F(ContainerTest, EmptyNameFailsWithoutTouchingTheDaemon) {
  // The name is checked before anything else: no request reaches the daemon and nothing is
  // printed, so an instance without a name cannot come into being. The error stands alone, with no
  // cause, because no call below Create has failed.
  container_.Name = "";
  const Error err = Create("debian/bookworm");
  EXPECT_EQ(err.message(), "unable to create container: no name given");
  EXPECT_EQ(err.cause(), nullptr);
  EXPECT_TRUE(daemon_->Requests().empty());
  EXPECT_EQ(out_, "");
}

struct CreateFailureCase {
  std::string what;
  // Runs before Create and receives both the world and the daemon, because a failure can start on
  // either side: the daemon refuses a request or fails an operation, or a command in the container
  // fails.
  std::function<void(fake::World&, fake::Daemon&)> arrange;
  std::string image;
  std::string message;         // the whole error message
  std::string cause;           // the wrapped cause's message; empty: no cause
  bool instance_made;          // the instance existed, so it must be gone again
  std::vector<Argv> commands;  // run in the container
  std::string manager = "";    // detected before the failure
};

void PrintTo(const CreateFailureCase& c, std::ostream* os) { *os << c.what; }

// The rows follow the order of Create's phases: connect, create, start, detect, wait for the
// network, set up the repository. The first two fail before there is an instance and expect no
// clean-up; from the failing start on, the instance exists and must be removed. A daemon's failure
// is wrapped with a cause, while a failing command's output is the bare message.
const std::vector<CreateFailureCase> kCreateFailureCases = {
    {"connect",
     [](fake::World&, fake::Daemon& d) {
       d.AddFault(ErrorReply("GET", "/1.0", 403,
                             R"({"type":"error","error":"not authorized","error_code":403})"));
     },
     "debian/bookworm",
     "failed to connect to incus: not authorized",
     "not authorized",
     false,
     {}},
    {"creation",
     [](fake::World&, fake::Daemon& d) {
       d.FailOperation("create", "Failed getting remote image info: Image not found");
     },
     "debian/bookworm",
     "failed to create instance: Failed getting remote image info: Image not found",
     "Failed getting remote image info: Image not found",
     false,
     {}},
    {"start",
     [](fake::World&, fake::Daemon& d) {
       d.FailOperation("start", "Failed to run: forkstart: exit status 1");
     },
     "debian/bookworm",
     "failed to start instance: Failed to run: forkstart: exit status 1",
     "Failed to run: forkstart: exit status 1",
     true,
     {}},
    {"start, and the stop of the clean-up fails too",
     [](fake::World&, fake::Daemon& d) {
       // With both failing, the caller must still learn of the start, which came first and is the
       // reason for the clean-up. The failing stop must not keep the delete from being sent
       // either: the test expects one DELETE and no instance left.
       d.FailOperation("start", "Failed to run: forkstart: exit status 1");
       d.FailOperation("stop", "The instance is already stopped");
     },
     "debian/bookworm",
     "failed to start instance: Failed to run: forkstart: exit status 1",
     "Failed to run: forkstart: exit status 1",
     true,
     {}},
    {"detection", [](fake::World&, fake::Daemon&) {}, "alpine/3.19",
     "unable to determine package manager", "", true, kBeforeZypper},
    {"network", [](fake::World& w, fake::Daemon&) { w.SetBehaviour({.unresolved_probes = -1}); },
     "debian/bookworm", "timeout reached waiting for network on container", "", true,
     Concat({{kWhichApt}, Repeat(kNetworkProbe, 9)}), "apt"},
    {"repository: a failing key download",
     [](fake::World& w, fake::Daemon&) {
       w.Script({kWgetKey, fake::Exits(8, "", "ERROR 404: Not Found.\n")});
     },
     "debian/bookworm",
     "ERROR 404: Not Found.\n",
     "",
     true,
     {kWhichApt, kNetworkProbe, kAptUpdate, kAptTools, kWgetKey},
     "apt"},
};

using CreateFailure = ContainerCase<CreateFailureCase>;

TEST_P(CreateFailure, FollowsTheTable) {
  const CreateFailureCase& c = GetParam();
  // Faults have to be in place before Create, which makes the connection and runs all the phases
  // in one call.
  c.arrange(world_, *daemon_);

  const Error err = Create(c.image);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.message(), c.message);
  if (c.cause.empty()) {
    EXPECT_EQ(err.cause(), nullptr);
  } else {
    ASSERT_NE(err.cause(), nullptr);
    EXPECT_EQ(err.cause()->message(), c.cause);
  }
  EXPECT_EQ(world_.Commands(kName), c.commands);
  EXPECT_EQ(container_.PackageManager(), c.manager);
  // The tear-down has to be the last thing on the console, and exactly one DELETE may be sent. The
  // list of instances at the daemon then confirms that it took effect.
  if (c.instance_made) {
    EXPECT_TRUE(EndsWith(out_, kTeardown)) << out_;
    EXPECT_EQ(CountRequests("DELETE", "/1.0/instances/" + kName), 1);
    EXPECT_TRUE(daemon_->Instances().empty());
  } else {
    // PUT requests carry an instance's start and stop. When none was made, there is nothing to
    // start, stop or delete, and a clean-up that tried all the same would print a second,
    // misleading failure.
    EXPECT_EQ(CountRequests("PUT", "/1.0/instances/"), 0);
    EXPECT_EQ(CountRequests("DELETE", "/1.0/instances/"), 0);
    EXPECT_FALSE(Contains(out_, "stopping"));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CreateFailure, testing::ValuesIn(kCreateFailureCases),
                         PrintedName());

TEST_F(ContainerTest, UnreachableDaemonFailsTheConnect) {
  // This replaces the path that SetUp has set; the daemon keeps running at the other socket and
  // must see no request. TearDown clears the variable for both.
  setenv("INCUS_SOCKET", (dir_ + "/nothing-here.socket").c_str(), 1);
  const Error err = Create("debian/bookworm");
  ASSERT_TRUE(err.failed());
  ASSERT_NE(err.cause(), nullptr);
  // The cause's text comes from the system and can differ, so the test fixes just the prefix and
  // that the cause's message follows it.
  EXPECT_EQ(err.message(), "failed to connect to incus: " + err.cause()->message());
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(daemon_->Requests().empty());
}

// --- The network wait -----------------------------------------------------------------------

struct NetworkWaitCase {
  int unresolved;  // failed probes before the name resolves; -1: never
  std::vector<int> sleeps;
  bool ok;
};

void PrintTo(const NetworkWaitCase& c, std::ostream* os) {
  if (c.unresolved < 0) {
    *os << "the name never resolves";
  } else {
    *os << "failed probes: " << c.unresolved;
  }
}

// Pauses start at one second and double after each failed probe. Three failures give 1 + 2 + 4 = 7
// seconds. The longest wait is 1 + 2 + ... + 128 = 255 seconds in eight pauses between nine
// probes, and the ninth probe is not followed by a pause.
const std::vector<NetworkWaitCase> kNetworkWaitCases = {
    {0, {}, true},
    {3, {1, 2, 4}, true},
    {8, {1, 2, 4, 8, 16, 32, 64, 128}, true},  // the ninth probe is the last chance
    {-1, {1, 2, 4, 8, 16, 32, 64, 128}, false},
};

using NetworkWait = ContainerCase<NetworkWaitCase>;

TEST_P(NetworkWait, DoublesItsPausesUpTo128Seconds) {
  const NetworkWaitCase& c = GetParam();
  world_.SetBehaviour({.unresolved_probes = c.unresolved});

  const Error err = Create("debian/bookworm");
  EXPECT_EQ(err.failed(), !c.ok) << err.message();
  EXPECT_EQ(sleeps_, c.sleeps);
  std::vector<std::string> expected = CreateLines("debian/bookworm");
  expected.push_back("$ which apt");
  // Each recorded pause belongs to the failed probe before it, so a probe's echo and its message
  // come in pairs. For {1, 2, 4} that makes three pairs, and the probe added after the loop is the
  // fourth.
  for (int delay : c.sleeps) {
    expected.push_back("$ " + Joined(kNetworkProbe));
    expected.push_back("waiting for network, sleeping for " + std::to_string(delay) + " second(s)");
  }
  expected.push_back("$ " + Joined(kNetworkProbe));
  std::vector<std::string> steps = Steps(out_);
  // After a successful wait the set-up prints more steps, so only the beginning is compared.
  // Taking the smaller size matters when there are too few steps: a plain resize would fill the
  // list up with empty strings and blur the message of the failing check.
  steps.resize(std::min(steps.size(), expected.size()));
  EXPECT_EQ(steps, expected);
  if (c.ok) {
    EXPECT_TRUE(InstanceExists());
  } else {
    EXPECT_EQ(err.message(), "timeout reached waiting for network on container");
    // The last probe's echo is directly followed by the tear-down. There is no further waiting
    // message, and no empty line, since a failing command's output is not printed.
    EXPECT_TRUE(EndsWith(out_, "$ " + Joined(kNetworkProbe) + "\n" + kTeardown)) << out_;
    EXPECT_TRUE(daemon_->Instances().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NetworkWait, testing::ValuesIn(kNetworkWaitCases), PrintedName());

// --- Package-manager detection --------------------------------------------------------------

struct DetectionCase {
  std::string what;
  fake::ImageTraits traits;
  std::string manager;  // empty: detection fails
  std::vector<Argv> probes;
};

void PrintTo(const DetectionCase& c, std::ostream* os) { *os << c.what; }

// Traits that a row does not name keep their defaults. The rows show that a probe must succeed,
// not merely that a manager is installed: a broken dnf is passed over for yum, and apt cannot be
// found where `which` is lacking, even though it is there.
const std::vector<DetectionCase> kDetectionCases = {
    {"apt and dnf", {.apt = true, .dnf = true}, "apt", {kWhichApt}},
    {"apt and dnf, no which",
     {.which = false, .apt = true, .dnf = true},
     "dnf",
     {kWhichApt, kDnfProbe}},
    {"a broken dnf and yum",
     {.dnf = true, .dnf_works = false, .yum = true},
     "yum",
     {kWhichApt, kDnfProbe, kYumProbe}},
    {"yum and zypper", {.yum = true, .zypper = true}, "yum", {kWhichApt, kDnfProbe, kYumProbe}},
    {"zypper alone, without which", {.which = false, .zypper = true}, "zypper", kBeforeZypper},
    {"apt without which", {.which = false, .apt = true}, "", kBeforeZypper},
};

using Detection = ContainerCase<DetectionCase>;

TEST_P(Detection, TakesTheFirstProbeThatSucceeds) {
  const DetectionCase& c = GetParam();
  // The image's traits have to be known to the world before Create, which starts the detection as
  // soon as the instance runs.
  world_.SetImage("test/image", c.traits);

  const Error err = Create("test/image");
  EXPECT_EQ(container_.PackageManager(), c.manager);
  const auto commands = world_.Commands(kName);
  // The next line builds a range of probes.size() elements from the beginning; with fewer commands
  // it would run past the end of the list.
  ASSERT_GE(commands.size(), c.probes.size());
  EXPECT_EQ(std::vector<Argv>(commands.begin(), commands.begin() + c.probes.size()), c.probes);
  if (c.manager.empty()) {
    EXPECT_EQ(err.message(), "unable to determine package manager");
    EXPECT_EQ(commands.size(), c.probes.size());
    EXPECT_TRUE(daemon_->Instances().empty());
  } else {
    EXPECT_FALSE(err) << err.message();
    // The command right after the probes must be the network probe. With apt and dnf installed,
    // c.probes holds one entry, so index 1 is examined, and a dnf probe there would mean that
    // detection went on after a success.
    EXPECT_EQ(commands.at(c.probes.size()), kNetworkProbe);  // detection comes first
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Detection, testing::ValuesIn(kDetectionCases), PrintedName());

// --- Repository set-up ----------------------------------------------------------------------

struct RepositorySetUpCase {
  std::string what;
  std::string image;
  fake::Scripted failure;
  // Counted from the first command of the image's set-up list. Where the failing step is
  // tolerated, the number is the length of the list: 7 for apt, 5 for dnf and yum, 6 for zypper.
  size_t steps_run;     // how many set-up commands ran, the failing one included
  std::string message;  // empty: the set-up succeeds
};

void PrintTo(const RepositorySetUpCase& c, std::ostream* os) { *os << c.what; }

std::vector<RepositorySetUpCase> RepositorySetUpCases() {
  const std::string lock =
      "E: Could not get lock /var/lib/apt/lists/lock. It is held by process "
      "312 (apt-get)\n";
  // In a scripted failure the last two numbers are the matching runs to let pass and the runs to
  // answer. Both apt updates are the same command, so {0, 1} fails the first run and {1, 1} lets
  // the first pass and fails the second, which gives 1 and 7 steps.
  return {
      {"first update", "debian/bookworm", {kAptUpdate, fake::Exits(100, "", lock), 0, 1}, 1, lock},
      {"tool install",
       "debian/bookworm",
       {kAptTools, fake::Exits(100, "", "E: Unable to locate package gpg\n")},
       2,
       "E: Unable to locate package gpg\n"},
      {"key download",
       "debian/bookworm",
       {kWgetKey, fake::Exits(4, "", "wget: unable to resolve host address\n")},
       3,
       "wget: unable to resolve host address\n"},
      {"key check",
       "debian/bookworm",
       {kKeyCheck, fake::Exits(1, "", "sha256sum: boom\n")},
       4,
       "sha256sum: boom\n"},
      {"source list",
       "debian/bookworm",
       {kSourceWrite, fake::Exits(1, "",
                                  "tee: /etc/apt/sources.list.d/pelkanova.list: "
                                  "Read-only file system\n")},
       5,
       "tee: /etc/apt/sources.list.d/pelkanova.list: Read-only file system\n"},
      {"read-back of the source list",
       "debian/bookworm",
       {kSourceCat, fake::Exits(1, "", "cat: read error\n")},
       7,
       ""},
      {"second update", "debian/bookworm", {kAptUpdate, fake::Exits(100, "", lock), 1, 1}, 7, lock},
      {"dnf key download",
       "fedora/39",
       {kCurlKey, fake::Exits(7, "", "curl: (7) Failed to connect to host port 443\n")},
       1,
       "curl: (7) Failed to connect to host port 443\n"},
      {"dnf key check", "fedora/39", {kRpmKeyImport, fake::Exits(1, "", "boom\n")}, 2, "boom\n"},
      {"dnf repository file",
       "fedora/39",
       {kRepoWrite, fake::Exits(1, "",
                                "bash: line 1: /etc/yum.repos.d/pelkanova.repo: "
                                "Permission denied\n")},
       3,
       "bash: line 1: /etc/yum.repos.d/pelkanova.repo: Permission denied\n"},
      {"dnf read-back", "fedora/39", {kRepoCat, fake::Exits(1, "", "cat: read error\n")}, 5, ""},
      // Only the command line as a whole can fail, e.g. when the time limit ends it.
      {"dnf check-update line", "fedora/39", {kDnfCheckUpdate, fake::Exits(124, "")}, 5, ""},
      {"yum key download",
       "centos/7",
       {kCurlKey, fake::Exits(22, "", "curl: (22) The requested URL returned error: 404\n")},
       1,
       "curl: (22) The requested URL returned error: 404\n"},
      {"yum key check", "centos/7", {kRpmKeyImport, fake::Exits(1, "", "boom\n")}, 2, "boom\n"},
      {"yum repository file",
       "centos/7",
       {kRepoWrite, fake::Exits(1, "",
                                "bash: line 1: /etc/yum.repos.d/pelkanova.repo: "
                                "Permission denied\n")},
       3,
       "bash: line 1: /etc/yum.repos.d/pelkanova.repo: Permission denied\n"},
      {"yum read-back", "centos/7", {kRepoCat, fake::Exits(1, "", "cat: read error\n")}, 5, ""},
      {"yum check-update line",
       "centos/7",
       {kYumCheckUpdate, fake::Exits(124, "Loaded plugins: fastestmirror\n")},
       5,
       "Loaded plugins: fastestmirror\n"},
      {"zypper key download",
       "opensuse/15.5",
       {kCurlKey, fake::Exits(6, "", "curl: (6) Could not resolve host: host\n")},
       2,
       "curl: (6) Could not resolve host: host\n"},
      {"zypper key check",
       "opensuse/15.5",
       {kRpmKeyImport, fake::Exits(1, "", "boom\n")},
       3,
       "boom\n"},
      {"zypper repository file",
       "opensuse/15.5",
       {kZypperRepoWrite, fake::Exits(1, "",
                                      "bash: line 1: /etc/zypp/repos.d/pelkanova.repo: "
                                      "Permission denied\n")},
       4,
       "bash: line 1: /etc/zypp/repos.d/pelkanova.repo: Permission denied\n"},
      {"zypper read-back",
       "opensuse/15.5",
       {kZypperRepoCat, fake::Exits(1, "", "cat: read error\n")},
       6,
       ""},
      // Unlike check-update, zypper's refresh decides the set-up.
      {"zypper refresh",
       "opensuse/15.5",
       {kZypperRefresh, fake::Exits(4, "", "Repository 'Pelkanova' is invalid.\n")},
       6,
       "Repository 'Pelkanova' is invalid.\n"},
  };
}

using RepositorySetUp = ContainerCase<RepositorySetUpCase>;

TEST_P(RepositorySetUp, StopsAtTheFirstFailingStep) {
  const RepositorySetUpCase& c = GetParam();
  world_.Script(c.failure);
  // An empty message alone does not mean success. The dnf check-update line that ends with status
  // 124, the status with which `timeout` reports that time ran out, prints nothing and still fails
  // the set-up. The failed read-backs also have empty messages, but exit with 1 and are tolerated.
  const bool succeeds = c.message.empty() && c.failure.result.exit_code != 124;

  const Error err = Create(c.image);
  const auto commands = world_.Commands(kName);
  // Images that are not named here fall through to the yum list. A row with another image of the
  // apt, dnf or zypper kind needs its own branch, or it would be compared with the wrong set-up.
  const auto& setup = c.image == "debian/bookworm" ? kAptSetup
                      : c.image == "fedora/39"     ? kDnfSetup
                      : c.image == "opensuse/15.5" ? kZypperSetup
                                                   : kYumSetup;
  ASSERT_GE(commands.size(), c.steps_run);
  // The end of the recorded commands is compared with the beginning of the set-up list. A match
  // shows two things: the steps ran in order, and nothing ran after the failing one, as a further
  // command would shift the end.
  EXPECT_EQ(std::vector<Argv>(commands.end() - static_cast<long>(c.steps_run), commands.end()),
            std::vector<Argv>(setup.begin(), setup.begin() + static_cast<long>(c.steps_run)));
  if (succeeds) {
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(InstanceExists());
  } else {
    // failed() has to be asked apart from the message, because a command that fails without output
    // gives an error with an empty text.
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.message(), c.message);  // the output, unchanged
    EXPECT_TRUE(EndsWith(out_, kTeardown)) << out_;
    EXPECT_TRUE(daemon_->Instances().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RepositorySetUp, testing::ValuesIn(RepositorySetUpCases()),
                         PrintedName());

// An openSUSE system without curl gets it from zypper before the key download, and the set-up
// goes on as on any other; a curl that cannot be installed ends it with zypper's output.
TEST_F(ContainerTest, ZypperInstallsCurlWhereItIsMissing) {
  const Argv install = {"zypper", "--non-interactive", "install", "curl"};
  ASSERT_FALSE(Create("opensuse/16.0/nocurl"));
  std::vector<Argv> expected = {kWhichCurl, install};
  // The list continues after kWhichCurl, its first element, which is already in `expected`. The
  // result is 2 + 5 = 7 commands: the probe, the installation of curl, then key download, key
  // check, repository file, read-back and refresh.
  expected.insert(expected.end(), kZypperSetup.begin() + 1, kZypperSetup.end());
  const auto commands = world_.Commands(kName);
  ASSERT_GE(commands.size(), expected.size());
  EXPECT_EQ(std::vector<Argv>(commands.end() - static_cast<long>(expected.size()), commands.end()),
            expected);
  EXPECT_EQ(world_.Installed(kName).count("curl"), 1u);
  EXPECT_TRUE(world_.RpmKeyImported(kName));
  // The two echoes follow each other directly: the failing `which` leaves no output on the console
  // and does not become the set-up's error. It only decides whether curl is installed.
  EXPECT_TRUE(Contains(out_, "$ which curl\n$ zypper --non-interactive install curl\n"));
  ASSERT_FALSE(container_.Delete());

  // A fresh world, whose box of the same name has no curl yet.
  world_ = fake::World();
  // The second half needs its own handler, because the world that the first one was taken from has
  // been replaced. The script is added after that, to the new world.
  daemon_->SetExecHandler(world_.Handler());
  world_.Script({install, fake::Exits(104, "", "No provider of 'curl' found.\n")});
  const Error err = Create("opensuse/16.0/nocurl");
  EXPECT_EQ(err.message(), "No provider of 'curl' found.\n");
  EXPECT_EQ(world_.Commands(kName).back(),
            Argv({"zypper", "--non-interactive", "install", "curl"}));
  EXPECT_TRUE(daemon_->Instances().empty());
}

// The key check must put the key into rpm's database before the package manager meets the
// repository: without it, zypper's refresh asks whether to trust the key, reads no answer and
// fails, and dnf imports a key at the first install. Either looks for that key where the
// repository file's `gpgkey` says: the checked file in /root, never the repository host.
const fake::Scripted kCheckedButNotImported = {
    kRpmKeyImport, fake::Exits(0, "pelkanova-archive_compat.key: OK\n")};

TEST_F(ContainerTest, ZypperRefreshFailsWhileRpmLacksTheKey) {
  // The scripted answer has the key step report success while the world's rpm database stays
  // without the key. The set-up therefore goes on past the check, and the effect shows up where
  // zypper first meets the repository.
  world_.Script(kCheckedButNotImported);
  const Error err = Create("opensuse/15.5");
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(world_.Commands(kName).back(), kZypperRefresh);
  EXPECT_TRUE(Contains(err.message(), "  gpgkey=file:/root/pelkanova-archive_compat.key\n"));
  EXPECT_TRUE(
      Contains(err.message(), "Do you want to reject the key, or trust always? [r/a/?] (r): "));
  EXPECT_TRUE(Contains(err.message(), "Cannot read input: bad stream or EOF.\n"));
  EXPECT_TRUE(Contains(err.message(), "Repository 'Pelkanova Repository - Stable' is invalid.\n"));
  EXPECT_TRUE(daemon_->Instances().empty());
}

TEST_F(ContainerTest, DnfImportsTheCheckedKeyFileAtTheFirstInstallOnlyWhileRpmLacksIt) {
  world_.Script(kCheckedButNotImported);
  ASSERT_FALSE(Create("fedora/39"));
  // Create succeeds on dnf images without the key, because check-update's status does not count.
  // This check confirms that the key is still lacking, without which the install below would have
  // nothing to import.
  EXPECT_FALSE(world_.RpmKeyImported(kName));
  ASSERT_FALSE(Captured([&] { return container_.Install({"kestrune"}); }));
  EXPECT_TRUE(Contains(out_, "Importing GPG key 0x"));
  EXPECT_TRUE(Contains(out_, "\n From       : /root/pelkanova-archive_compat.key\n"));
  EXPECT_TRUE(world_.RpmKeyImported(kName));
  // The second install is what proves the "only while" in the test's name: the key is in the
  // database by now, so dnf does not import it again.
  ASSERT_FALSE(Captured([&] { return container_.Install({"curl"}); }));
  EXPECT_FALSE(Contains(out_, "Importing GPG key"));
}

// A served key with another digest fails the set-up at the check on every package manager:
// nothing trusts it and no repository is configured.
struct KeyMismatchCase {
  std::string image;
  Argv check;
  // Files that must not exist after the failure. On apt images both the keyring and the source
  // list are named, because the key line itself writes the first of them after its check.
  std::vector<std::string> unwritten;
};

void PrintTo(const KeyMismatchCase& c, std::ostream* os) { *os << c.image; }

using KeyMismatch = ContainerCase<KeyMismatchCase>;

TEST_P(KeyMismatch, FailsBeforeAnythingIsTrustedOrWritten) {
  const KeyMismatchCase& c = GetParam();
  world_.SetBehaviour({.key_matches = false});
  const Error err = Create(c.image);
  ASSERT_TRUE(err.failed());
  // sha256sum's two streams, in whichever order they arrive.
  EXPECT_TRUE(Contains(err.message(), "pelkanova-archive_compat.key: FAILED\n"));
  EXPECT_TRUE(Contains(err.message(), "sha256sum: WARNING: 1 computed checksum did NOT match\n"));
  EXPECT_EQ(world_.Commands(kName).back(), c.check);
  // The downloaded key is there, which shows that the set-up got as far as the check and failed in
  // it, not in the download. The world still knows the container's files after the daemon has
  // deleted the instance, so they can be examined here.
  EXPECT_TRUE(world_.File(kName, "/root/pelkanova-archive_compat.key").has_value());
  for (const std::string& file : c.unwritten) EXPECT_FALSE(world_.File(kName, file)) << file;
  EXPECT_FALSE(world_.RpmKeyImported(kName));
  EXPECT_TRUE(daemon_->Instances().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyMismatch,
    testing::Values(KeyMismatchCase{"debian/bookworm", kKeyCheck, {kKeyring, kSourceList}},
                    KeyMismatchCase{"fedora/39", kRpmKeyImport, {kRepoFile}},
                    KeyMismatchCase{"centos/7", kRpmKeyImport, {kRepoFile}},
                    KeyMismatchCase{"opensuse/15.5", kRpmKeyImport, {kZypperRepoFile}}),
    PrintedName());

// A key that gpg cannot convert fails the key line itself: the source is never listed, and apt
// never runs against it.
TEST_F(ContainerTest, FailingGpgEndsTheSetUpAtTheKeyLine) {
  // The served key has the right digest and the conversion fails after it. The error therefore
  // begins with the checksum's OK line, which is how this failure differs from a mismatch of the
  // digest.
  world_.SetBehaviour({.gpg_dearmors = false});
  const Error err = Create("debian/bookworm");
  EXPECT_EQ(err.message(),
            "pelkanova-archive_compat.key: OK\n" + std::string(fake::text::kGpgNoData));
  const auto commands = world_.Commands(kName);
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), kKeyCheck);
  EXPECT_FALSE(world_.File(kName, kSourceList));
  EXPECT_TRUE(daemon_->Instances().empty());
}

// An unreachable repository host fails the set-up at the key download, with the downloader's
// output as the error.
struct UnreachableRepositoryCase {
  std::string image;
  Argv download;
  // Parts of the downloader's output. wget's first line starts with a time stamp, so the part to
  // look for begins behind it, at the dashes before the address.
  std::vector<std::string> shown;
};

void PrintTo(const UnreachableRepositoryCase& c, std::ostream* os) { *os << c.image; }

using UnreachableRepository = ContainerCase<UnreachableRepositoryCase>;

TEST_P(UnreachableRepository, FailsAtTheKeyDownloadWithItsOutput) {
  const UnreachableRepositoryCase& c = GetParam();
  world_.SetBehaviour({.repo_reachable = false});
  const Error err = Create(c.image);
  ASSERT_TRUE(err.failed());
  for (const std::string& line : c.shown) {
    EXPECT_TRUE(Contains(err.message(), line));
    EXPECT_FALSE(Contains(out_, line));  // a failing command's output is the error's
  }
  EXPECT_EQ(world_.Commands(kName).back(), c.download);
  EXPECT_TRUE(daemon_->Instances().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreachableRepository,
    testing::Values(
        UnreachableRepositoryCase{"debian/bookworm",
                                  kWgetKey,
                                  {"--  https://" + kHost + "/pelkanova-archive_compat.key\n",
                                   "wget: unable to resolve host address '" + kHost + "'\n"}},
        UnreachableRepositoryCase{
            "fedora/39", kCurlKey, {"curl: (6) Could not resolve host: " + kHost + "\n"}},
        UnreachableRepositoryCase{
            "opensuse/15.5", kCurlKey, {"curl: (6) Could not resolve host: " + kHost + "\n"}}),
    PrintedName());

struct CheckUpdateCase {
  std::string image;
  // 100 is how dnf and yum say that updates are available, and 1 stands for a real failure of
  // theirs. The set-up accepts both, because the command line ends in `|| true`.
  int status;  // what check-update exits with
};

void PrintTo(const CheckUpdateCase& c, std::ostream* os) { *os << c.image << " " << c.status; }

using CheckUpdate = ContainerCase<CheckUpdateCase>;

TEST_P(CheckUpdate, ReportingUpdatesOrFailingStillSucceeds) {
  const CheckUpdateCase& c = GetParam();
  world_.SetBehaviour({.check_update_status = c.status});
  const Error err = Create(c.image);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(world_.File(kName, kRepoFile), kRepoDefinition + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, CheckUpdate,
                         testing::Values(CheckUpdateCase{"fedora/39", 100},
                                         CheckUpdateCase{"centos/7", 100},
                                         CheckUpdateCase{"fedora/39", 1},
                                         CheckUpdateCase{"centos/7", 1}),
                         PrintedName());

// --- Install --------------------------------------------------------------------------------

struct InstallCase {
  std::string image;
  // The words of the install command that come before the packages. UploadOnRpmImage uses the same
  // struct and appends the path of the uploaded file instead of package names.
  Argv head;
};

void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.image; }

const std::vector<InstallCase> kInstallCases = {
    {"debian/bookworm", {"apt-get", "install", "--yes"}},
    {"fedora/39", {"dnf", "install", "-y"}},
    {"centos/7", {"yum", "install", "-y"}},
    {"opensuse/15.5", {"zypper", "install", "-y"}},
};

using Install = ContainerCase<InstallCase>;

TEST_P(Install, RunsOneCommandWithTheManagersHead) {
  const InstallCase& c = GetParam();
  ASSERT_FALSE(Create(c.image));
  done_ = world_.Commands(kName).size();

  const Error err = Captured([&] { return container_.Install({"kestrune", "curl"}); });
  EXPECT_FALSE(err) << err.message();
  Argv expected = c.head;
  // Both packages go into one command, in the order given: "apt-get install --yes kestrune curl".
  // One command per package would fail the comparison with Since().
  expected.insert(expected.end(), {"kestrune", "curl"});
  EXPECT_EQ(Since(), std::vector<Argv>{expected});
  EXPECT_EQ(Steps(out_), std::vector<std::string>{"$ " + Joined(expected)});
  EXPECT_EQ(world_.Installed(kName).count("kestrune"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, Install, testing::ValuesIn(kInstallCases), PrintedName());

TEST_F(ContainerTest, InstallFailureIsThePackageManagersOutput) {
  ASSERT_FALSE(Create("debian/bookworm"));
  const Error missing = Captured([&] { return container_.Install({"nosuch"}); });
  ASSERT_TRUE(missing.failed());
  EXPECT_TRUE(Contains(missing.message(), "E: Unable to locate package nosuch\n"));
  EXPECT_EQ(Steps(out_), std::vector<std::string>{"$ apt-get install --yes nosuch"});
  EXPECT_FALSE(Contains(out_, "Unable to locate"));

  world_.Script(
      {{"apt-get", "install", "--yes", "kestrune"},
       fake::Exits(100, "", "E: Sub-process /usr/bin/dpkg returned an error code (1)\n")});
  // The error is the command's output to the last newline, without a prefix, so the caller sees
  // just what apt-get printed.
  const Error broken = container_.Install({"kestrune"});
  EXPECT_EQ(broken.message(), "E: Sub-process /usr/bin/dpkg returned an error code (1)\n");
}

// The daemon calls a command that exits 126 or 127 a failure of its operation; the step fails with
// the command's output all the same, as for any other status.
TEST_F(ContainerTest, ACommandNotFoundOrNotRunFailsWithItsOutput) {
  ASSERT_FALSE(Create("debian/bookworm"));
  struct Case {
    int status;
    std::string err;
  } cases[] = {
      {127, "timeout: failed to run command 'apt-get': No such file or directory\n"},
      {126, "timeout: failed to run command 'apt-get': Permission denied\n"},
  };
  for (const Case& c : cases) {
    // Both rounds script the same command, so each answer is limited to one use. Without the
    // limit, the answer with status 127 could still apply in the second round, which expects the
    // one with 126.
    world_.Script({.argv = {"apt-get", "install", "--yes", "kestrune"},
                   .result = fake::Exits(c.status, "", c.err),
                   .times = 1});
    const Error err = Captured([&] { return container_.Install({"kestrune"}); });
    EXPECT_EQ(err.message(), c.err) << c.status;
    // The console holds the echo alone: a failing command's output goes into the error, and the
    // empty line that follows a successful command's output is left out as well.
    EXPECT_EQ(out_, "$ apt-get install --yes kestrune\n") << c.status;
  }
}

TEST_F(ContainerTest, InstallWithoutAKnownPackageManagerFailsNamingIt) {
  // Create has not run, so no package manager is known and its name is the empty string in the
  // message. The failure comes before a request is sent or a command echoed.
  const Error err = Captured([&] { return container_.Install({"kestrune"}); });
  EXPECT_EQ(err.message(), "unable to install packages: unknown package manager \"\"");
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(daemon_->Requests().empty());
}

// --- The service check ----------------------------------------------------------------------

TEST_F(ContainerTest, CheckStatusOfARunningServiceWritesTheConfAndAsksForTheStatus) {
  ASSERT_NO_FATAL_FAILURE(Ready("debian/bookworm"));
  const Error err = Captured([&] { return container_.CheckStatus("kestrune"); });
  EXPECT_FALSE(err) << err.message();
  const std::vector<Argv> expected = CheckCommands("kestrune");
  EXPECT_EQ(Since(), expected);
  EXPECT_EQ(world_.File(kName, kConf), kConfContent);
  EXPECT_TRUE(Contains(out_, "$ " + Joined(kConfWrite) + "\n" + kConfContent + "\n$ "));
  EXPECT_TRUE(Contains(out_, "kestrune.conf\n"));  // the listing
  EXPECT_TRUE(Contains(out_, "Active: active (running)"));
  EXPECT_EQ(Steps(out_), Echoes(expected));
}

TEST_F(ContainerTest, CheckStatusTranscriptIsExact) {
  ASSERT_NO_FATAL_FAILURE(Ready("debian/bookworm"));
  world_.Script({kConfList, fake::Exits(0, "kestrune.conf\n")});
  // Start and status both fail here, and the start's output is the error, since it came first and
  // explains the rest. The status is still asked, but its text appears neither in the error nor on
  // the console; the journal is printed because it succeeds.
  world_.Script({Systemctl("start", "kestrune"), fake::Exits(1, "", "Job failed.\n")});
  world_.Script({Systemctl("status", "kestrune"), fake::Exits(3, "Active: failed\n")});
  world_.Script({Journal("kestrune"), fake::Exits(0, "kestrune[731]: E! no outputs\n")});

  const Error err = Captured([&] { return container_.CheckStatus("kestrune"); });
  EXPECT_EQ(err.message(), "Job failed.\n");
  // The whole format in one place: a successful command shows echo, output and an empty line, a
  // failing one the echo alone. The newline inside the first command is echoed as it is, so that
  // echo takes two lines.
  EXPECT_EQ(out_,
            "$ bash -c -- echo '[[inputs.cpu]]\n[[outputs.file]]' | tee "
            "/etc/kestrune/kestrune.conf\n[[inputs.cpu]]\n[[outputs.file]]\n\n"
            "$ bash -c -- ls -la /etc/kestrune/\nkestrune.conf\n\n"
            "$ systemctl start kestrune\n"
            "$ systemctl status kestrune\n"
            "$ journalctl --no-pager --unit kestrune\nkestrune[731]: E! no outputs\n\n");
}

struct CheckStatusFailureCase {
  std::string what;
  std::string service;
  std::function<void(fake::World&)> arrange;
  // The commands from the check alone. They show where it stops: a failing write or listing ends
  // it before the service is touched, while a failing start still leads to the status and the
  // journal.
  std::vector<Argv> commands;
  std::string error_part;           // in the error's message
  std::vector<std::string> shown;   // printed
  std::vector<std::string> hidden;  // not printed
};

void PrintTo(const CheckStatusFailureCase& c, std::ostream* os) { *os << c.what; }

std::vector<CheckStatusFailureCase> CheckStatusFailureCases() {
  // The arrange functions that use these names capture them by value, because they run in the
  // test, after this function has returned. A capture by reference would leave them with dangling
  // references.
  const Argv start = Systemctl("start", "kestrune"), status = Systemctl("status", "kestrune");
  const Argv journal = Journal("kestrune");
  return {
      {"missing configuration directory",
       "kestrune",
       [](fake::World& w) {
         // The current behaviour is copied, one field changed and the whole put back, which keeps
         // the values of the other fields.
         auto b = w.behaviour();
         b.package_creates_conf_dir = false;
         w.SetBehaviour(b);
       },
       {kConfWrite},
       "tee: /etc/kestrune/kestrune.conf: No such file or directory\n",
       {},
       {}},
      {"listing fails",
       "kestrune",
       [](fake::World& w) {
         w.Script({Shell("ls -la /etc/kestrune/"), fake::Exits(2, "", "ls: I/O error\n")});
       },
       {kConfWrite, kConfList},
       "ls: I/O error\n",
       {},
       {}},
      {"service fails to start",
       "kestrune",
       [](fake::World& w) {
         auto b = w.behaviour();
         b.service = fake::Service::kFailsToStart;
         w.SetBehaviour(b);
       },
       {kConfWrite, kConfList, start, status, journal},
       "Job for kestrune.service failed because the control process exited with error code.\n",
       {"Failed to start kestrune.service - Kestrune agent."},
       {"Active: failed"}},
      {"service inactive at status time",
       "kestrune",
       [](fake::World& w) {
         auto b = w.behaviour();
         // Here the start succeeds and the status does not, so the error is the status's output.
         // The same text must then not be on the console, which the last column checks.
         b.service = fake::Service::kDiesAfterStart;
         w.SetBehaviour(b);
       },
       {kConfWrite, kConfList, start, status, journal},
       "Active: inactive (dead)",
       {"kestrune.service: Deactivated successfully."},
       {"Active: inactive"}},
      {"unit missing",
       "kestrune-agent",
       [](fake::World&) {},
       {kConfWrite, kConfList, Systemctl("start", "kestrune-agent"),
        Systemctl("status", "kestrune-agent"), Journal("kestrune-agent")},
       "Failed to start kestrune-agent.service: Unit kestrune-agent.service not found.\n",
       {"-- No entries --"},
       {"could not be found"}},
      {"start fails, status succeeds and is shown",
       "kestrune",
       [=](fake::World& w) {
         // A status that succeeds after a failing start is printed, but cannot turn the check into
         // a success: the start's error stands, and the journal is fetched as for other failures
         // of the service.
         w.Script({start, fake::Exits(1, "", "start refused\n")});
         w.Script({status, fake::Exits(0, "status is fine\n")});
       },
       {kConfWrite, kConfList, start, status, journal},
       "start refused\n",
       {"status is fine"},
       {}},
      {"failing journal is ignored",
       "kestrune",
       [=](fake::World& w) {
         w.Script({start, fake::Exits(1, "", "start refused\n")});
         // The journal is an aid for the reader. If it cannot be fetched, the start's error must
         // come through unchanged, and the journal's own error is dropped.
         w.Script({journal, fake::Exits(1, "", "journal unavailable\n")});
       },
       {kConfWrite, kConfList, start, status, journal},
       "start refused\n",
       {},
       {"journal unavailable"}},
  };
}

using CheckStatusFailure = ContainerCase<CheckStatusFailureCase>;

TEST_P(CheckStatusFailure, FollowsTheTable) {
  const CheckStatusFailureCase& c = GetParam();
  // Arranged before Ready, because some rows change what the install leaves behind, such as the
  // configuration directory. The scripted commands belong to the service check and so do not
  // disturb the set-up.
  c.arrange(world_);
  ASSERT_NO_FATAL_FAILURE(Ready("debian/bookworm"));

  const Error err = Captured([&] { return container_.CheckStatus(c.service); });
  ASSERT_TRUE(err.failed());
  EXPECT_TRUE(Contains(err.message(), c.error_part));
  EXPECT_EQ(Since(), c.commands);
  for (const auto& part : c.shown) EXPECT_TRUE(Contains(out_, part));
  for (const auto& part : c.hidden) EXPECT_FALSE(Contains(out_, part)) << part;
}

INSTANTIATE_TEST_SUITE_P(Table, CheckStatusFailure, testing::ValuesIn(CheckStatusFailureCases()),
                         PrintedName());

// After a successful start and status the service is watched: it must stay active, and
// systemd must not have restarted it.
struct WatchOfTheStartedServiceCase {
  std::string what;
  fake::Service service;
  int settle;  // the container's settle time
  bool ok;
  std::string report;   // the watch's line: printed, or the error's message
  std::string journal;  // part of the journal shown on failure
};

void PrintTo(const WatchOfTheStartedServiceCase& c, std::ostream* os) { *os << c.what; }

// The verdict needs both an active state and an unchanged restart counter. A service that systemd
// has brought back is active at the end, and still fails: its counter went from 0 to 1 in 5
// seconds, and to 2 in 6. The same dying service passes a window of 1 second and fails one of 5,
// so the window's length decides what can be noticed.
const std::vector<WatchOfTheStartedServiceCase> kWatchOfTheStartedServiceCases = {
    {"stays up", fake::Service::kRuns, 5, true, "kestrune: active, restarted 0 times in 5 s\n", ""},
    {"dies in the window", fake::Service::kDiesLater, 5, false,
     "kestrune: failed, restarted 0 times in 5 s\n",
     "kestrune.service: Failed with result 'exit-code'."},
    {"dies only after a short window", fake::Service::kDiesLater, 1, true,
     "kestrune: active, restarted 0 times in 1 s\n", ""},
    {"restarted by systemd in the window", fake::Service::kRestartedLater, 5, false,
     "kestrune: active, restarted 1 times in 5 s\n",
     "Scheduled restart job, restart counter is at 1."},
    {"restarted twice in a longer window", fake::Service::kRestartedLater, 6, false,
     "kestrune: active, restarted 2 times in 6 s\n",
     "Scheduled restart job, restart counter is at 2."},
    {"restarted, but not watched", fake::Service::kRestartedLater, 0, true, "", ""},
    {"stays up for the longest window", fake::Service::kRuns, 600, true,
     "kestrune: active, restarted 0 times in 600 s\n", ""},
};

using WatchOfTheStartedService = ContainerCase<WatchOfTheStartedServiceCase>;

TEST_P(WatchOfTheStartedService, FollowsTheTable) {
  const WatchOfTheStartedServiceCase& c = GetParam();
  world_.SetBehaviour({.service = c.service});
  container_.SettleSeconds = c.settle;
  ASSERT_NO_FATAL_FAILURE(Ready("debian/bookworm"));

  const Error err = Captured([&] { return container_.CheckStatus("kestrune"); });
  std::vector<Argv> commands = CheckCommands("kestrune", c.settle);
  // Start and status have succeeded in these rows, so the journal is fetched only if the watch
  // itself fails.
  if (!c.ok) commands.push_back(Journal("kestrune"));
  EXPECT_EQ(Since(), commands);
  EXPECT_EQ(err.failed(), !c.ok);
  if (c.ok) {
    // The row without a watch has no report, and an empty one is not looked for. Otherwise the
    // report must stand on a line of its own, with the empty line that follows a command's output.
    EXPECT_TRUE(c.report.empty() || Contains(out_, "\n" + c.report + "\n"));
  } else {
    EXPECT_EQ(err.message(), c.report);
    EXPECT_TRUE(Contains(out_, c.journal));
    EXPECT_FALSE(Contains(out_, c.report));
  }
  // The world runs the watch without sleeping; the tool's own sleeper is not used either.
  EXPECT_TRUE(sleeps_.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, WatchOfTheStartedService,
                         testing::ValuesIn(kWatchOfTheStartedServiceCases), PrintedName());

// The watch's command line, written out; its time limit grows by the watch's sleep.
TEST_F(ContainerTest, WatchCommandIsExact) {
  container_.SettleSeconds = 5;
  ASSERT_NO_FATAL_FAILURE(Ready("debian/bookworm"));
  ASSERT_FALSE(Captured([&] { return container_.CheckStatus("kestrune"); }));
  // The script reads the service's marks, sleeps, and reads state and marks again; its exit status
  // is that of the last test. With counters 0 and 2 it prints "restarted 2 times" and fails. If
  // systemctl gives no NRestarts value, n0 is empty and the complete answers are compared instead,
  // so a changed start time reveals the restart but not the number. The `<<<` redirection needs
  // bash.
  const std::string script =
      "r() { systemctl show --property=NRestarts --property=ExecMainStartTimestampMonotonic "
      "kestrune 2>/dev/null; }; s0=$(r); sleep 5; state=$(systemctl is-active kestrune); "
      "s1=$(r); n0=$(sed -n 's/^NRestarts=//p' <<< \"$s0\"); "
      "n1=$(sed -n 's/^NRestarts=//p' <<< \"$s1\"); "
      "if [ -n \"$n0\" ]; then echo \"kestrune: $state, restarted $((n1 - n0)) times in 5 s\"; "
      "[ \"$state\" = active ] && [ \"$n1\" = \"$n0\" ]; "
      "elif [ \"$s1\" = \"$s0\" ]; then echo \"kestrune: $state, not restarted in 5 s\"; "
      "[ \"$state\" = active ]; "
      "else echo \"kestrune: $state, restarted in 5 s\"; false; fi";
  EXPECT_EQ(Since().back(), Shell(script));
  std::vector<std::string> limits;
  for (const fake::Request& r : daemon_->Requests()) {
    // Just the command executions matter here, and their path is compared in full, so that uploads
    // and state changes of the same instance are passed over.
    if (r.path != "/1.0/instances/" + kName + "/exec") continue;
    const auto body = nlohmann::json::parse(r.body);
    // The fourth word of the command sent to the daemon is its time limit in seconds. The world's
    // list does not show it, which is why the requests themselves are read.
    limits.push_back(body["command"][3].get<std::string>());
  }
  ASSERT_FALSE(limits.empty());
  // 120 seconds as for the other commands, plus the 5 that the watch sleeps. With a fixed limit, a
  // settle time of 120 or more would be cut off before the second reading.
  EXPECT_EQ(limits.back(), "125");
  limits.pop_back();
  for (const std::string& limit : limits) EXPECT_EQ(limit, "120");

  // A unit name that the shell would read otherwise is quoted in the command line.
  const std::string odd = "kestrune's $agent";
  // No such unit is installed, so start and status are scripted to succeed; otherwise the check
  // would end before it came to the watch.
  world_.Script({Systemctl("start", odd), fake::Exits(0, "")});
  world_.Script({Systemctl("status", odd), fake::Exits(0, "")});
  (void)Captured([&] { return container_.CheckStatus(odd); });
  // The world knows only the plain form, so it refuses this one, and records it whole.
  const auto run = world_.Commands(kName);
  ASSERT_GE(run.size(), 2u);
  // The watch is the last command but one: the world refuses it, which counts as a failed watch,
  // and the journal is fetched after it.
  const Argv& watch = run[run.size() - 2];
  ASSERT_GE(watch.size(), 4u);
  // In the shell, a single quote cannot stand inside single quotes. The quoted text is closed, an
  // escaped quote added, and the quoting opened again, which gives four characters for the one;
  // the dollar sign needs nothing more inside single quotes.
  const std::string quoted = "'kestrune'\\''s $agent'";
  std::string expected = script;
  for (const std::string& plain :
       {std::string(" kestrune 2>"), std::string("is-active kestrune)")}) {
    std::string with = plain;
    // 8 is the length of "kestrune". In the two kinds of places where the name is an argument of
    // systemctl, the quoted form takes its place.
    with.replace(with.find("kestrune"), 8, quoted);
    expected.replace(expected.find(plain), plain.size(), with);
  }
  for (size_t at = expected.find("\"kestrune: "); at != std::string::npos;
       at = expected.find("\"kestrune: ", at + 1)) {
    // In the three messages the name stands inside double quotes, where the single quote is
    // harmless and the dollar sign has to be escaped. So the same name has two spellings in one
    // script. The search skips the opening quote by adding 1, and goes on behind each replacement.
    expected.replace(at + 1, 8, "kestrune's \\$agent");
  }
  // The refused command is recorded with whatever precedes the shell call, so its last four words
  // are compared with the four that Shell() gives.
  EXPECT_EQ(Argv(watch.end() - 4, watch.end()), Shell(expected));
}

TEST_F(ContainerTest, ConfigurationIsReplacedWholeByEveryCheck) {
  // The old file is much longer than the 32 bytes that the check writes. If the check appended, or
  // wrote over the beginning only, part of the old text would be left and the comparison would
  // fail. The second round does the same over the check's own file.
  world_.PutFile(
      kName, kConf,
      "[agent]\ninterval = \"10s\"\n[[outputs.influxdb]]\n" + std::string(200, '#') + "\n");
  ASSERT_NO_FATAL_FAILURE(Ready("debian/bookworm"));
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(Captured([&] { return container_.CheckStatus("kestrune"); }));
    ASSERT_EQ(world_.File(kName, kConf), kConfContent);
  }
}

// --- Upload and install ---------------------------------------------------------------------

TEST_F(ContainerTest, UploadGoesToRootUnderTheFinalPathElementAndIsInstalled) {
  const std::string content = "!<arch>\ndebian-binary   1715678467  0     0     100644  4\n";
  const std::string file = LocalFile("out/deb/kestrune_1.31.0-1_amd64.deb", content);
  const std::string dest = "/root/kestrune_1.31.0-1_amd64.deb";
  // The destination is /root plus the last element of the path, however the path is written. The
  // progress line keeps the path as it was given, so the rows differ there and agree in the
  // destination.
  struct Case {
    std::string what;
    std::string path;
    bool in_dir;  // run from inside the file's directory
  } cases[] = {
      {"absolute path", file, false},
      {"dot and doubled slashes", dir_ + "/out//deb/./kestrune_1.31.0-1_amd64.deb", false},
      {"bare file name", "kestrune_1.31.0-1_amd64.deb", true},
  };
  ASSERT_NO_FATAL_FAILURE(Ready("debian/bookworm"));
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The versions are 1.1-1, 1.2-1 and 1.3-1. The loop works on one container, and a file with the
  // version already installed would be refused before the install.
  int minor = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each upload is newer than the one before.
    world_.SetBehaviour({.file_version = "1." + std::to_string(++minor) + "-1"});
    done_ = world_.Commands(kName).size();
    // The working directory belongs to the whole process, so it is changed for the one call and
    // restored right after it, before any check can end the test.
    if (c.in_dir) std::filesystem::current_path(std::filesystem::path(file).parent_path());
    const Error err = Captured([&] { return container_.UploadAndInstall(c.path, "kestrune"); });
    std::filesystem::current_path(cwd);

    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(daemon_->Instances().at(kName).files.at(dest), content);
    const std::vector<Argv> commands = {
        FileVersion("apt", dest), InstalledVersion("apt"), RunQuery(),
        AptInstallFile(dest),     InstalledVersion("apt"), RunQuery()};
    EXPECT_EQ(Since(), commands);
    EXPECT_EQ(Steps(out_), Echoes(commands, {"cp " + c.path + " " + kName + dest}));
    EXPECT_EQ(world_.ProductVersion(kName), "1." + std::to_string(minor) + "-1");
  }
}

using UploadOnRpmImage = ContainerCase<InstallCase>;

TEST_P(UploadOnRpmImage, InstallsWithTheirManager) {
  const InstallCase& c = GetParam();
  const std::string file = LocalFile("kestrune-1.31.0-1.x86_64.rpm", "\xed\xab\xee\xdb");
  ASSERT_NO_FATAL_FAILURE(Ready(c.image));
  const Error err = Captured([&] { return container_.UploadAndInstall(file, "kestrune"); });
  EXPECT_FALSE(err) << err.message();
  const std::string dest = "/root/kestrune-1.31.0-1.x86_64.rpm";
  Argv install = c.head;
  install.push_back(dest);
  // The same six steps as on apt images, with rpm's queries. Here the ordinary install command
  // takes the path and needs no options for configuration files, because rpm keeps a changed one
  // without asking.
  const std::vector<Argv> commands = {FileVersion("rpm", dest),
                                      InstalledVersion("rpm"),
                                      RunQuery(),
                                      install,
                                      InstalledVersion("rpm"),
                                      RunQuery()};
  EXPECT_EQ(Since(), commands);
}

INSTANTIATE_TEST_SUITE_P(Table, UploadOnRpmImage,
                         testing::Values(InstallCase{"fedora/39", {"dnf", "install", "-y"}},
                                         InstallCase{"centos/7", {"yum", "install", "-y"}},
                                         InstallCase{"opensuse/15.5", {"zypper", "install", "-y"}}),
                         PrintedName());

TEST_F(ContainerTest, FailedUploadInstallsNothing) {
  const std::string file = LocalFile("kestrune_1.31.0-1_amd64.deb", "package");
  struct Case {
    std::string what;
    std::string path;
    std::function<void(fake::Daemon&)> arrange;
    std::string dest;
    std::string message;  // empty: starts with "error reading <path>: "
  } cases[] = {
      // A trailing slash is disregarded for the destination, but the file cannot be read so.
      {"trailing slash", file + "/", [](fake::Daemon&) {}, "/root/kestrune_1.31.0-1_amd64.deb", ""},
      {"missing local file", dir_ + "/missing.deb", [](fake::Daemon&) {}, "/root/missing.deb", ""},
      {"daemon refuses the upload", file,
       [](fake::Daemon& d) {
         d.AddFault(ErrorReply("POST", "/1.0/instances/" + kName + "/files", 500,
                               R"({"type":"error","error":"Failed to write file: )"
                               R"(no space left on device","error_code":500})"));
       },
       "/root/kestrune_1.31.0-1_amd64.deb", "Failed to write file: no space left on device"},
  };
  ASSERT_NO_FATAL_FAILURE(Ready("debian/bookworm"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(*daemon_);
    const Error err = Captured([&] { return container_.UploadAndInstall(c.path, "kestrune"); });
    ASSERT_TRUE(err.failed());
    if (c.message.empty()) {
      // The reason after the path comes from the system and is not fixed here; the test asks for
      // the beginning of the message alone.
      EXPECT_EQ(err.message().rfind("error reading " + c.path + ": ", 0), 0u) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.message);
    }
    // The progress line is printed before the file is read, so it appears for a file that cannot
    // be read as well. done_ stays as Ready left it through all three rows, and no command may be
    // added by any of them.
    EXPECT_EQ(Steps(out_), std::vector<std::string>{"cp " + c.path + " " + kName + c.dest});
    EXPECT_TRUE(Since().empty());
  }
}

TEST_F(ContainerTest, FailedInstallOfTheUploadIsItsOutput) {
  const std::string file = LocalFile("kestrune_1.31.0-1_amd64.deb", "package");
  ASSERT_NO_FATAL_FAILURE(Ready("debian/bookworm"));
  // Set after Ready, because Ready installs the product itself and would already fail on a broken
  // package.
  world_.SetBehaviour({.broken_packages = {"kestrune"}});
  const Error err = Captured([&] { return container_.UploadAndInstall(file, "kestrune"); });
  ASSERT_TRUE(err.failed());
  EXPECT_TRUE(Contains(err.message(), "dpkg: error processing package kestrune (--configure):\n"));
  EXPECT_TRUE(Contains(err.message(), "E: Sub-process /usr/bin/dpkg returned an error code (1)\n"));
}

// The verdict of the upgrade rests on the versions: the file's must differ from the installed
// one before the install and be the installed one after it.
// Where the upgrade's package file lands, and its install on apt images.
const std::string kUploadedDeb = "/root/kestrune_1.1-1_amd64.deb";
const std::string kUploadedRpm = "/root/kestrune_1.1-1_amd64.deb";  // the world reads no file names
const Argv kAptInstallUpload = AptInstallFile(kUploadedDeb);

struct UpgradeVerdictCase {
  std::string what;
  std::string image;
  std::function<void(fake::World&)> arrange;
  std::vector<Argv> commands;  // after the push
  // In the error's message (output and error output may come in either order); empty: the
  // upgrade succeeds.
  std::string message;
  std::string installed;  // the product's version afterwards
};

void PrintTo(const UpgradeVerdictCase& c, std::ostream* os) { *os << c.what; }

std::vector<UpgradeVerdictCase> UpgradeVerdictCases() {
  const Argv dnfInstall = {"dnf", "install", "-y", kUploadedRpm};
  // The full course of an upgrade: both versions, the service's run, the install, then the
  // installed version and the run once more. Asking again afterwards is what shows a change; the
  // install's own success is not enough.
  const auto upgrade = [](const std::string& manager, const Argv& install) {
    const std::string file = manager == "apt" ? kUploadedDeb : kUploadedRpm;
    return std::vector<Argv>{FileVersion(manager, file),
                             InstalledVersion(manager),
                             RunQuery(),
                             install,
                             InstalledVersion(manager),
                             RunQuery()};
  };
  // A file that is not newer is refused as soon as both versions are known, so the list ends after
  // two queries, before the service is looked at and before anything is installed.
  const std::vector<Argv> refusedDeb = {FileVersion("apt", kUploadedDeb), InstalledVersion("apt")};
  const std::vector<Argv> refusedRpm = {FileVersion("rpm", kUploadedRpm), InstalledVersion("rpm")};
  const auto file = [](const std::string& version) {
    return [version](fake::World& w) { w.SetBehaviour({.file_version = version}); };
  };
  const auto same = [](const std::string& version) {
    return "the package file holds kestrune " + version +
           ", the version already installed: nothing would be upgraded";
  };
  const auto older = [](const std::string& version, const std::string& installed) {
    return "the package file holds kestrune " + version + ", older than the installed " +
           installed + ": that would be a downgrade, not an upgrade";
  };
  // Versions are compared by the packaging rules, not as text. The epoch comes first, so 1:0.9-1
  // is newer than 1.0-1, which has none. Numbers count by value, so 1.00-1 equals 1.0-1. A tilde
  // sorts before the end of the version, which makes 1.0~rc1 older than 1.0, and rpm's caret sorts
  // after it, which makes 1.0^git1 newer.
  return {
      {"a good upgrade", "debian/bookworm", [](fake::World&) {}, upgrade("apt", kAptInstallUpload),
       "", "1.1-1"},
      {"a good upgrade with dnf", "fedora/39", [](fake::World&) {}, upgrade("rpm", dnfInstall), "",
       "1.1-1"},
      {"an older file with a higher epoch", "fedora/39", file("1:0.9-1"),
       upgrade("rpm", dnfInstall), "", "1:0.9-1"},
      {"a newer revision", "debian/bookworm", file("1.0-2"), upgrade("apt", kAptInstallUpload), "",
       "1.0-2"},
      {"a snapshot after the installed version, with dnf", "fedora/39", file("1.0^git1-1"),
       upgrade("rpm", dnfInstall), "", "1.0^git1-1"},
      {"the same version", "debian/bookworm", file("1.0-1"), refusedDeb, same("1.0-1"), "1.0-1"},
      {"the same version with yum", "centos/7", file("1.0-1"), refusedRpm, same("(none):1.0-1"),
       "1.0-1"},
      {"the same version, written otherwise", "debian/bookworm", file("1.00-1"), refusedDeb,
       same("1.00-1"), "1.0-1"},
      {"an older file", "debian/bookworm", file("0.9-1"), refusedDeb, older("0.9-1", "1.0-1"),
       "1.0-1"},
      {"an older file, which dnf would downgrade to", "fedora/39", file("0.9-1"), refusedRpm,
       older("(none):0.9-1", "(none):1.0-1"), "1.0-1"},
      {"an older file with yum", "centos/7", file("0.9-1"), refusedRpm,
       older("(none):0.9-1", "(none):1.0-1"), "1.0-1"},
      {"a pre-release of the installed version", "debian/bookworm", file("1.0-1~rc1"), refusedDeb,
       older("1.0-1~rc1", "1.0-1"), "1.0-1"},
      {"a pre-release of the installed version, with dnf", "fedora/39", file("1.0~rc1-1"),
       refusedRpm, older("(none):1.0~rc1-1", "(none):1.0-1"), "1.0-1"},
      {"a good upgrade with zypper", "opensuse/15.5", [](fake::World&) {},
       upgrade("rpm", {"zypper", "install", "-y", kUploadedRpm}), "", "1.1-1"},
      {"an older file with zypper", "opensuse/15.5", file("0.9-1"), refusedRpm,
       older("(none):0.9-1", "(none):1.0-1"), "1.0-1"},
      {"an install that leaves the old version",
       "debian/bookworm",
       [=](fake::World& w) {
         // The install reports success and changes nothing in the world. The second version query
         // finds this, and the run of the service is then not asked again, so the list is one
         // command shorter than a full upgrade.
         w.Script({kAptInstallUpload, fake::Exits(0, "Setting up kestrune ...\n")});
       },
       {FileVersion("apt", kUploadedDeb), InstalledVersion("apt"), RunQuery(), kAptInstallUpload,
        InstalledVersion("apt")},
       "after the upgrade kestrune 1.0-1 is installed, not the package file's 1.1-1",
       "1.0-1"},
      {"the file's version cannot be read",
       "debian/bookworm",
       [=](fake::World& w) {
         w.Script({FileVersion("apt", kUploadedDeb),
                   fake::Exits(2, "",
                               "dpkg-deb: error: '" + kUploadedDeb +
                                   "' is not a Debian format archive\n")});
       },
       {FileVersion("apt", kUploadedDeb)},
       "dpkg-deb: error: '" + kUploadedDeb + "' is not a Debian format archive\n",
       "1.0-1"},
  };
}

using UpgradeVerdict = ContainerCase<UpgradeVerdictCase>;

TEST_P(UpgradeVerdict, FollowsTheVersions) {
  const UpgradeVerdictCase& c = GetParam();
  const std::string file = LocalFile("kestrune_1.1-1_amd64.deb", "package");
  c.arrange(world_);
  ASSERT_NO_FATAL_FAILURE(Ready(c.image));
  const Error err = Captured([&] { return container_.UploadAndInstall(file, "kestrune"); });
  EXPECT_EQ(err.failed(), !c.message.empty());
  EXPECT_TRUE(Contains(err.message(), c.message));
  EXPECT_EQ(Since(), c.commands);
  // The destination has the same file name on all images, since the test uploads one local file;
  // this is why the rpm rows expect the same path as the apt rows.
  EXPECT_EQ(Steps(out_), Echoes(c.commands, {"cp " + file + " " + kName + kUploadedDeb}));
  EXPECT_EQ(world_.ProductVersion(kName), c.installed);
}

INSTANTIATE_TEST_SUITE_P(Table, UpgradeVerdict, testing::ValuesIn(UpgradeVerdictCases()),
                         PrintedName());

TEST_F(ContainerTest, VersionQueriesAskForTheProductTheyAreGiven) {
  const std::string file = LocalFile("kestrune_1.1-1_amd64.deb", "package");
  ASSERT_NO_FATAL_FAILURE(Ready("debian/bookworm"));
  // Ready has installed kestrune, but not kestrune-agent. The file's version can be read, and the
  // query for the installed one fails, which ends the upgrade with that query's output before
  // anything is installed.
  const Error err = Captured([&] { return container_.UploadAndInstall(file, "kestrune-agent"); });
  EXPECT_EQ(err.message(), "dpkg-query: no packages found matching kestrune-agent\n");
  EXPECT_EQ(Since().back(), InstalledVersion("apt", "kestrune-agent"));
  // Both queries are ordinary commands: echoed, and the file's version printed.
  EXPECT_EQ(out_, "cp " + file + " " + kName + "/root/kestrune_1.1-1_amd64.deb\n" +
                      "$ dpkg-deb --field /root/kestrune_1.1-1_amd64.deb Version\n1.1-1\n\n" +
                      "$ dpkg-query --show --showformat ${Version}\\n kestrune-agent\n");
}

// The service's run before and after the install: the same run both times means that the
// install left the process from before it running, which the upgrade says, and still succeeds.
// A query that fails is the upgrade's failure.
struct RunOfTheServiceCase {
  std::string what;
  bool started;  // the service was started before the upgrade
  std::function<void(fake::World&)> arrange;
  bool restarted_line;         // the line that says the upgrade did not restart the service
  std::vector<Argv> commands;  // after the push
  std::string message;         // the error's message; empty: the upgrade succeeds
};

void PrintTo(const RunOfTheServiceCase& c, std::ostream* os) { *os << c.what; }

const std::string kNotRestarted =
    "the upgrade did not restart kestrune: the version from before the upgrade was still "
    "running\n";

std::vector<RunOfTheServiceCase> RunOfTheServiceCases() {
  const std::vector<Argv> all = {FileVersion("apt", kUploadedDeb),
                                 InstalledVersion("apt"),
                                 RunQuery(),
                                 kAptInstallUpload,
                                 InstalledVersion("apt"),
                                 RunQuery()};
  // Changes one field of the behaviour that is in force when the row is arranged and leaves the
  // others. The change is captured by value, as the returned function outlives this call.
  const auto set = [](std::function<void(fake::Behaviour&)> change) {
    return [change](fake::World& w) {
      fake::Behaviour b = w.behaviour();
      change(b);
      w.SetBehaviour(b);
    };
  };
  const fake::ExecResult noBus =
      fake::Exits(1, "", "Failed to connect to bus: Connection refused\n");
  // Equal answers before and after are not enough for the line: a service that did not run also
  // gives the same answer twice, and no old process is left running then. A restart that fails
  // ends the old run, so there is no line either, and the upgrade succeeds; whether the new build
  // starts is left to the service check.
  return {
      {"the package restarts the running service", true, [](fake::World&) {}, false, all, ""},
      {"the package leaves the running service alone", true,
       set([](fake::Behaviour& b) { b.upgrade_restarts = false; }), true, all, ""},
      {"the service did not run", false,
       set([](fake::Behaviour& b) { b.upgrade_restarts = false; }), false, all, ""},
      {"the package's restart fails", true,
       set([](fake::Behaviour& b) { b.file_service = fake::Service::kFailsToStart; }), false, all,
       ""},
      {"the query before the install fails",
       true,
       [=](fake::World& w) {
         w.Script({RunQuery(), noBus});
       },
       false,
       {FileVersion("apt", kUploadedDeb), InstalledVersion("apt"), RunQuery()},
       "Failed to connect to bus: Connection refused\n"},
      {"the query after the install fails", true,
       [=](fake::World& w) { w.Script({.argv = RunQuery(), .result = noBus, .skip = 1}); }, false,
       all, "Failed to connect to bus: Connection refused\n"},
  };
}

using RunOfTheService = ContainerCase<RunOfTheServiceCase>;

TEST_P(RunOfTheService, ShowsWhetherTheUpgradeRestartedIt) {
  const RunOfTheServiceCase& c = GetParam();
  const std::string file = LocalFile("kestrune_1.1-1_amd64.deb", "package");
  ASSERT_NO_FATAL_FAILURE(Ready("debian/bookworm"));
  if (c.started) {
    // The service check is what starts the service, so it has to come before the upgrade. The
    // commands it runs are kept out of the comparison by setting done_ again below.
    ASSERT_FALSE(Captured([&] { return container_.CheckStatus("kestrune"); }));
  }
  // Arranged after the service has been started, so that the changes and scripted failures concern
  // the upgrade and not the start before it.
  c.arrange(world_);
  done_ = world_.Commands(kName).size();
  const Error err = Captured([&] { return container_.UploadAndInstall(file, "kestrune"); });
  EXPECT_EQ(err.message(), c.message);
  EXPECT_EQ(Since(), c.commands);
  // The two checks belong together: the line is either the last thing on the console or nowhere in
  // it. Looking at the end alone would let the line pass in the middle of the output of a row that
  // must not have it.
  EXPECT_EQ(EndsWith(out_, "\n" + kNotRestarted), c.restarted_line) << out_;
  EXPECT_EQ(Contains(out_, kNotRestarted), c.restarted_line);
}

INSTANTIATE_TEST_SUITE_P(Table, RunOfTheService, testing::ValuesIn(RunOfTheServiceCases()),
                         PrintedName());

// Why an older file is refused before the install: dnf, given the file, downgrades to it and
// reports success, after which the installed version is the file's.
TEST_F(ContainerTest, DnfDowngradesToAnOlderFileThatItIsGiven) {
  world_.SetBehaviour({.file_version = "0.9-1"});
  ASSERT_NO_FATAL_FAILURE(Ready("fedora/39"));
  const std::string dest = "/root/kestrune-0.9-1.noarch.rpm";
  // Install takes the path like a package name and compares no versions; that comparison belongs
  // to UploadAndInstall. Thus dnf's own behaviour can be seen here: the downgrade succeeds, and a
  // check of the installed version alone could not tell it from an upgrade.
  const Error err = Captured([&] { return container_.Install({dest}); });
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(Contains(out_, "Downgrading:\n kestrune           noarch           0.9-1"));
  EXPECT_TRUE(Contains(out_, "\nDowngraded:\n  kestrune-0.9-1.noarch "));
  EXPECT_EQ(world_.ProductVersion(kName), "0.9-1");
}

// The check after the upgrade restarts the service, so that the installed build is the one that
// runs, whatever the package's scripts did: a build that cannot start fails the check although
// the build from before the upgrade still ran.
TEST_F(ContainerTest, CheckAfterTheUpgradeRestartsTheService) {
  const std::string file = LocalFile("kestrune_1.1-1_amd64.deb", "package");
  // The package's scripts leave the service alone, so after the upgrade the old build is still
  // running. This is the situation in which a start would do nothing and the check would judge the
  // wrong build.
  world_.SetBehaviour({.upgrade_restarts = false});
  ASSERT_NO_FATAL_FAILURE(Ready("debian/bookworm"));
  ASSERT_FALSE(Captured([&] { return container_.CheckStatus("kestrune"); }));
  ASSERT_FALSE(Captured([&] { return container_.UploadAndInstall(file, "kestrune"); }));

  done_ = world_.Commands(kName).size();
  Error err = Captured([&] { return container_.CheckStatus("kestrune", ServiceStart::kRestart); });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(Since(), CheckCommands("kestrune", kSettle, "restart"));

  // A start instead would have left the old build running, and passed; the restart of a build
  // that cannot start fails, with the status asked and the journal shown.
  world_.SetBehaviour({.file_service = fake::Service::kFailsToStart, .upgrade_restarts = false});
  done_ = world_.Commands(kName).size();
  err = Captured([&] { return container_.CheckStatus("kestrune", ServiceStart::kRestart); });
  EXPECT_EQ(err.message(),
            "Job for kestrune.service failed because the control process exited with error "
            "code.\nSee \"systemctl status kestrune.service\" and \"journalctl -xeu "
            "kestrune.service\" for details.\n");
  // Status and journal follow the failing restart as they follow a failing start, and there is no
  // watch. The error above is the restart's own output.
  EXPECT_EQ(Since(), (std::vector<Argv>{kConfWrite, kConfList, Systemctl("restart", "kestrune"),
                                        Systemctl("status", "kestrune"), Journal("kestrune")}));
  EXPECT_TRUE(Contains(out_, "Failed to start kestrune.service - Kestrune agent."));
}

// The package file ships the configuration file with a default that differs from the one that
// CheckStatus wrote. The upgrade keeps the written file and puts the default next to it; the
// plain install command of the released package would stop at dpkg's question instead.
struct UpgradeWithAChangedConfigurationFileCase {
  std::string image;
  bool plain_install;  // the file is installed with Install, as the released package is
  bool ok;
  // The package manager keeps the written file and stores the shipped default next to it, under a
  // name of its own: dpkg appends ".dpkg-dist" and rpm ".rpmnew".
  std::string kept_default;  // where the package's default lands; empty: nowhere
  std::string shown;         // in the output (ok) or the error's message
};

void PrintTo(const UpgradeWithAChangedConfigurationFileCase& c, std::ostream* os) {
  *os << c.image << (c.plain_install ? ", plain install" : "");
}

const std::vector<UpgradeWithAChangedConfigurationFileCase>
    kUpgradeWithAChangedConfigurationFileCases = {
        {"debian/bookworm", false, true, kConf + ".dpkg-dist",
         " ==> Keeping old config file as default.\n"},
        {"debian/bookworm", true, false, "", " end of file on stdin at conffile prompt\n"},
        {"fedora/39", false, true, kConf + ".rpmnew",
         "warning: " + kConf + " created as " + kConf + ".rpmnew\n"},
        {"centos/7", false, true, kConf + ".rpmnew", "created as " + kConf + ".rpmnew\n"},
        {"opensuse/15.5", false, true, kConf + ".rpmnew",
         "warning: " + kConf + " created as " + kConf + ".rpmnew\n"},
};

using UpgradeWithAChangedConfigurationFile =
    ContainerCase<UpgradeWithAChangedConfigurationFileCase>;

TEST_P(UpgradeWithAChangedConfigurationFile, KeepsIt) {
  const UpgradeWithAChangedConfigurationFileCase& c = GetParam();
  world_.SetBehaviour({.file_ships_conffile = true});
  const std::string file = LocalFile("kestrune_1.31.0-1_amd64.deb", "package");
  ASSERT_NO_FATAL_FAILURE(Ready(c.image));
  // The check writes the configuration file, which makes it a locally changed one in the eyes of
  // the package manager. Without this step there would be no conflict for the upgrade to settle.
  ASSERT_FALSE(Captured([&] { return container_.CheckStatus("kestrune"); }));
  const Error err = Captured([&] {
    return c.plain_install ? container_.Install({"/root/kestrune_1.31.0-1_amd64.deb"})
                           : container_.UploadAndInstall(file, "kestrune");
  });
  EXPECT_EQ(err.failed(), !c.ok) << err.message();
  EXPECT_TRUE(Contains(c.ok ? out_ : err.message(), c.shown));
  // This holds for the failing row too: a plain install that stops at dpkg's question must leave
  // the written file as it was.
  EXPECT_EQ(world_.File(kName, kConf), kConfContent);
  if (c.kept_default.empty()) return;
  const auto shipped = world_.File(kName, c.kept_default);
  ASSERT_TRUE(shipped.has_value());
  // The shipped default has to differ from the written file, or the check above could not tell
  // which of the two was kept.
  EXPECT_NE(*shipped, kConfContent);
}

INSTANTIATE_TEST_SUITE_P(Table, UpgradeWithAChangedConfigurationFile,
                         testing::ValuesIn(kUpgradeWithAChangedConfigurationFileCases),
                         PrintedName());

// --- Teardown -------------------------------------------------------------------------------

TEST_F(ContainerTest, DeleteStopsAndDeletesAndSwallowsFailures) {
  ASSERT_FALSE(Create("debian/bookworm"));
  EXPECT_FALSE(Captured([&] { return container_.Delete(); }));
  EXPECT_EQ(out_, kTeardown);
  EXPECT_TRUE(daemon_->Instances().empty());
  // Starting and stopping are both a PUT on the instance's state, one from Create and one from
  // Delete, so the count is 2 after the pair.
  EXPECT_EQ(CountRequests("PUT", "/1.0/instances/" + kName + "/state"), 2);  // start, stop

  // Gone already: both calls fail, and Delete still succeeds, for the instance is gone.
  EXPECT_FALSE(Captured([&] { return container_.Delete(); }));
  // The progress lines are printed before the calls, so a failing Delete looks the same on the
  // console. The second DELETE request, counted below, shows that it was sent although the stop
  // before it had failed.
  EXPECT_EQ(out_, kTeardown);
  EXPECT_EQ(CountRequests("DELETE", "/1.0/instances/" + kName), 2);
}

}  // namespace
