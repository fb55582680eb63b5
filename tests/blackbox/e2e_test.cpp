// Whole runs of the built tool against the fake daemon and its simulated world: the complete
// console transcript and the exit status of passing runs, of a single-image run and of a run that
// fails at each step of its first image, and the package file as the daemon received it.
//
// The expected transcripts are put together from one small function per step, each giving what
// that step prints on a healthy image, so that a test reads like the run it expects. What the
// commands print comes from the simulated world's own texts (world_text.h, dnf_output.h); the
// tool's own lines and commands are spelled out here.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "build_settings.h"
#include "dnf_output.h"
#include "fixture.h"
#include "world.h"
#include "world_text.h"
#include "zypper_output.h"

namespace {

// Container names in transcripts, after Anonymize().
const std::string kName = "kestrune-test-NAME";

namespace text = fake::text;

const std::string kRepoHost = text::RepoHost();
const std::string kProbeHost = text::ProbeHost();
const std::string kKeyName = text::kKeyName;

// The built-in lists.
const std::vector<std::string> kDebImages = {"debian/bookworm", "debian/trixie", "ubuntu/jammy",
                                             "ubuntu/noble"};
const std::vector<std::string> kRpmImages = {"fedora/44", "fedora/43", "centos/10-Stream",
                                             "centos/9-Stream", "amazonlinux/2023"};

// The package manager that an image of the simulated world has.
enum class Manager { kApt, kDnf, kYum, kZypper };

// Fedora 41 and later: dnf and yum are dnf5.
bool IsDnf5(const std::string& image) { return image == "fedora/44" || image == "fedora/43"; }

// The world's openSUSE image without the curl program.
const std::string kNoCurl = "opensuse/16.0/nocurl";

Manager ManagerOf(const std::string& image) {
  if (image.rfind("debian/", 0) == 0 || image.rfind("ubuntu/", 0) == 0) return Manager::kApt;
  if (image.rfind("opensuse/", 0) == 0) return Manager::kZypper;
  if (image == "centos/7" || image == "amazonlinux/2") return Manager::kYum;
  return Manager::kDnf;
}

// ---- What the driver and the instance operations print ----

std::string AllImagesHeader(const std::string& package) {
  return "test package \"" + package + "\" on all applicable images\n";
}
std::string OneImageHeader(const std::string& package, const std::string& image) {
  return "test package \"" + package + "\" on image \"" + image + "\"\n";
}
std::string Announce(const std::string& image) { return "starting test with " + image + "\n"; }
std::string Creating(const std::string& image) {
  return "creating " + kName + " with images:" + image + "\n";
}
std::string Starting() { return "starting " + kName + "\n"; }
std::string Teardown() { return "stopping " + kName + "\ndeleting " + kName + "\n"; }
std::string Pass(const std::string& image) { return "*** PASS: " + image + "\n\n"; }
std::string Fail(const std::string& image) { return "*** FAIL: " + image + "\n"; }
const std::string kAllPass = "*** ALL TESTS PASS ***\n";

// ---- Commands: a successful one prints its output and a newline, a failing one only its echo ----

std::string Ran(const std::string& command, const std::string& output) {
  return "$ " + command + "\n" + output + "\n";
}
std::string Failed(const std::string& command) { return "$ " + command + "\n"; }

// ---- Package-manager detection ----

std::string Detect(Manager manager, bool dnf5 = false) {
  switch (manager) {
    case Manager::kApt:
      return Ran("which apt", "/usr/bin/apt\n");
    case Manager::kDnf:
      return Failed("which apt") +
             Ran("dnf --version", dnf5 ? fake::dnf::dnf5::kVersion : fake::dnf::kVersion);
    case Manager::kYum:
      return Failed("which apt") + Failed("dnf --version") + Ran("yum version", text::kYumVersion);
    case Manager::kZypper:
      return Failed("which apt") + Failed("dnf --version") + Failed("yum version") +
             Ran("zypper --version", fake::zypper::Version());
  }
  return "";
}
std::string NoManagerFound() {
  return Failed("which apt") + Failed("dnf --version") + Failed("yum version") +
         Failed("zypper --version");
}

// ---- Network wait ----

std::string NetworkProbe() { return "getent hosts " + kProbeHost; }
std::string NetworkReady() { return Ran(NetworkProbe(), text::Resolved(kProbeHost)); }

// ---- Package installation ----

std::string InstallHead(Manager manager) {
  switch (manager) {
    case Manager::kApt:
      return "apt-get install --yes";
    case Manager::kDnf:
      return "dnf install -y";
    case Manager::kYum:
      return "yum install -y";
    case Manager::kZypper:
      return "zypper install -y";
  }
  return "";
}

// What the package manager prints when it installs `packages`; `notes` come before apt's list.
std::string Installed(Manager manager, const std::vector<std::string>& packages,
                      const std::string& notes = "") {
  if (manager == Manager::kApt) return text::AptInstalled(packages, notes);
  if (manager == Manager::kYum) return text::YumInstalled(packages);
  std::vector<fake::dnf::Package> listed;
  for (const std::string& p : packages) {
    fake::dnf::Package released = fake::ReleasedRpm();
    released.name = p;
    listed.push_back(released);
  }
  if (manager == Manager::kZypper)
    return fake::zypper::Installed(listed, fake::zypper::kRpmWarning);
  // rpm has the checked key already: dnf imports none of its own.
  return fake::dnf::Install(listed, std::nullopt);
}

std::string InstallReleased(Manager manager) {
  return Ran(InstallHead(manager) + " kestrune", Installed(manager, {"kestrune"}));
}

// ---- Repository set-up ----

std::string AptUpdate(bool withVendorRepo) {
  return Ran("apt-get update", text::AptUpdateOut(withVendorRepo ? text::AptSource::kListed
                                                                 : text::AptSource::kNone));
}
std::string AptTools() {
  return Ran("apt-get install --yes ca-certificates gpg wget",
             Installed(Manager::kApt, {"ca-certificates", "gpg", "wget"}));
}
std::string KeyUrl() { return text::KeyUrl(); }
std::string WgetKey() { return "wget " + KeyUrl(); }
std::string KeyDownloaded() { return Ran(WgetKey(), text::WgetSaved(KeyUrl(), text::kKey.size())); }
std::string KeyCheck() { return "bash -c -- " + text::AptKeyLine(settings::kRepoKeySha256); }
std::string SourceLine() {
  return "deb [signed-by=/etc/apt/trusted.gpg.d/pelkanova-archive_compat.gpg] https://" +
         kRepoHost + "/debian stable main";
}
std::string AptRepo() {
  return AptUpdate(false) + AptTools() + KeyDownloaded() + Ran(KeyCheck(), kKeyName + ": OK\n") +
         Ran("bash -c -- echo '" + SourceLine() + "' | tee /etc/apt/sources.list.d/pelkanova.list",
             SourceLine() + "\n") +
         Ran("bash -c -- cat /etc/apt/sources.list.d/pelkanova.list", SourceLine() + "\n") +
         AptUpdate(true);
}

// The download of the key and its check on RPM images, which imports it into rpm's database.
std::string CurlKey() {
  return "curl --fail --silent --show-error --location --remote-name " + KeyUrl();
}
std::string RpmKeyCheck() {
  return "bash -c -- echo '" + std::string(settings::kRepoKeySha256) + " " + kKeyName +
         "' | sha256sum -c && rpm --import " + kKeyName;
}

std::vector<std::string> RepoLines() {
  return {"[pelkanova]",
          "name = Pelkanova Repository - Stable",
          "baseurl = https://" + kRepoHost + "/stable/x86_64/main",
          "enabled = 1",
          "gpgcheck = 1",
          "gpgkey = file:///root/" + kKeyName};
}
// On openSUSE the set-up looks for curl first, and installs it where it is missing.
std::string CurlFound(bool present) {
  if (present) return Ran("which curl", "/usr/bin/curl\n");
  return Failed("which curl") +
         Ran("zypper --non-interactive install curl", Installed(Manager::kZypper, {"curl"}));
}
std::string RpmRepo(Manager manager, bool curl = true) {
  std::string escaped;
  std::string file;
  for (const std::string& line : RepoLines()) {
    escaped += line + "\\n";
    file += line + "\n";
  }
  const std::string name = manager == Manager::kYum ? "yum" : "dnf";
  const std::string path = manager == Manager::kZypper ? "/etc/zypp/repos.d/pelkanova.repo"
                                                       : "/etc/yum.repos.d/pelkanova.repo";
  const std::string refresh = manager == Manager::kZypper
                                  ? Ran("zypper refresh", fake::zypper::Refreshed(text::kRepoName))
                                  : Ran("bash -c " + name + " check-update || true",
                                        fake::dnf::RepositoryFetched(text::kRepoName));
  return (manager == Manager::kZypper ? CurlFound(curl) : "") + Ran(CurlKey(), "") +
         Ran(RpmKeyCheck(), kKeyName + ": OK\n") +
         Ran("bash -c -- echo -e \"" + escaped + "\" > " + path, "") +
         Ran("bash -c -- cat " + path, file + "\n") + refresh;
}
std::string Repo(Manager manager, bool curl = true) {
  return manager == Manager::kApt ? AptRepo() : RpmRepo(manager, curl);
}

// ---- Service check ----

const std::string kConfWrite =
    "bash -c -- echo '[[inputs.cpu]]\n[[outputs.file]]' | tee /etc/kestrune/kestrune.conf";
const std::string kConf = "[[inputs.cpu]]\n[[outputs.file]]\n";
const std::string kConfListing = text::Listing({{"kestrune.conf", kConf.size()}});
const std::string kActive = text::Status("kestrune", text::UnitState::kActive, kName);
const std::string kInactive = text::Status("kestrune", text::UnitState::kStopped, kName);
const std::string kJournal = "journalctl --no-pager --unit kestrune";

// Writing the configuration and listing its directory.
std::string Configure() {
  return Ran(kConfWrite, kConf) + Ran("bash -c -- ls -la /etc/kestrune/", kConfListing);
}
// The world's images with yum have systemd 219, which counts no restarts.
bool CountsRestarts(Manager manager) { return manager != Manager::kYum; }

// The watch of the started service for the build's settle time, as the tool echoes it.
std::string SettleCommand() {
  return "bash -c -- " +
         text::WatchScript("kestrune", std::to_string(settings::kServiceSettleSeconds));
}
// What the watch prints; nothing at all in a build that leaves it out.
std::string Settled(Manager manager = Manager::kApt) {
  const int s = settings::kServiceSettleSeconds;
  if (s == 0) return "";
  return Ran(SettleCommand(), CountsRestarts(manager)
                                  ? text::WatchReport("kestrune", "active", 0, s)
                                  : text::WatchReportUncounted("kestrune", "active", false, s));
}
// The check of a service that comes up: before the upgrade it is started, after it restarted.
std::string CheckStatus(const std::string& verb = "start", Manager manager = Manager::kApt) {
  return Configure() + Ran("systemctl " + verb + " kestrune", "") +
         Ran("systemctl status kestrune", kActive) + Settled(manager);
}
// The service's journal in the test's container, with the product at `version` running.
text::Journal JournalOf(const std::string& version) { return {kName, "kestrune", version}; }

// ---- Upgrade ----

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string Copy(const std::string& package) {
  return "cp " + package + " " + kName + "/root/" + BaseName(package) + "\n";
}
// apt keeps a locally changed configuration file instead of asking about it.
const std::string kKeepConffiles =
    " -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";
std::string UpgradeCommand(Manager manager, const std::string& package) {
  return InstallHead(manager) + (manager == Manager::kApt ? kKeepConffiles : "") + " /root/" +
         BaseName(package);
}
// The versions of the world's released package and of its package files.
const std::string kReleased = fake::Behaviour().released_version;
const std::string kUpgraded = fake::Behaviour().file_version;

// The version queries of a package file and of the installed product.
std::string FileVersionQuery(Manager manager, const std::string& package) {
  return manager == Manager::kApt
             ? "dpkg-deb --field /root/" + BaseName(package) + " Version"
             : "rpm --query --package --queryformat %{EPOCH}:%{VERSION}-%{RELEASE}\\n /root/" +
                   BaseName(package);
}
std::string InstalledVersionQuery(Manager manager) {
  return manager == Manager::kApt
             ? "dpkg-query --show --showformat ${Version}\\n kestrune"
             : "rpm --query --queryformat %{EPOCH}:%{VERSION}-%{RELEASE}\\n kestrune";
}
// What the queries print for `version`.
std::string VersionLine(Manager manager, const std::string& version) {
  return (manager == Manager::kApt ? "" : "(none):") + version + "\n";
}
// The copy and the version queries before the install.
std::string BeforeInstall(Manager manager, const std::string& package) {
  return Copy(package) + Ran(FileVersionQuery(manager, package), VersionLine(manager, kUpgraded)) +
         Ran(InstalledVersionQuery(manager), VersionLine(manager, kReleased));
}
// The query of what tells the service's runs apart, and what it prints after the n-th start of
// the service (a failed start counts too): its ID and its main process's start time, and
// systemd's count of restarts; systemd 219 has only the start time.
const std::vector<std::string> kRunQueryArgv = {"systemctl",
                                                "show",
                                                "--property=InvocationID",
                                                "--property=ExecMainStartTimestampMonotonic",
                                                "--property=NRestarts",
                                                "kestrune"};
const std::string kRunQuery =
    "systemctl show --property=InvocationID --property=ExecMainStartTimestampMonotonic "
    "--property=NRestarts kestrune";
std::string RunId(int n, Manager manager = Manager::kApt) {
  const std::string start = "ExecMainStartTimestampMonotonic=" + text::MainStart(n) + "\n";
  if (!CountsRestarts(manager)) return Ran(kRunQuery, start);
  return Ran(kRunQuery, "NRestarts=0\n" + start + "InvocationID=" + text::InvocationId(n) + "\n");
}
const std::string kNotRestarted =
    "the upgrade did not restart kestrune: the version from before the upgrade was still "
    "running\n";

// apt's note on the package file that it installs.
std::string AptNotes(const std::string& package) {
  return text::AptSelecting("kestrune", "/root/" + BaseName(package));
}
// What the package manager prints when it upgrades to the package file; `scripts` is what the
// package's scripts print meanwhile.
std::string Upgraded(Manager manager, const std::string& package, const std::string& scripts = "") {
  if (manager == Manager::kDnf) {
    return fake::dnf::Upgrade(fake::LocalRpm(package, "kestrune"), fake::ReleasedRpm(), scripts);
  }
  if (manager == Manager::kZypper) {
    return fake::zypper::Upgraded(fake::LocalRpm(package, "kestrune"),
                                  fake::zypper::kRpmWarning + scripts);
  }
  return Installed(manager, {"kestrune"}, manager == Manager::kApt ? AptNotes(package) : "") +
         scripts;
}
// The upgrade up to the query of the installed version after it, with the service's run before
// it: the first start's.
std::string UpgradeTo(Manager manager, const std::string& package, const std::string& upgraded) {
  return BeforeInstall(manager, package) + RunId(1, manager) +
         Ran(UpgradeCommand(manager, package), upgraded) +
         Ran(InstalledVersionQuery(manager), VersionLine(manager, kUpgraded));
}
// An upgrade whose package restarts the running service.
std::string Upgrade(Manager manager, const std::string& package) {
  return UpgradeTo(manager, package, Upgraded(manager, package)) + RunId(2, manager);
}

// ---- Whole images ----

// Create of the container, up to a configured repository.
std::string Prepared(const std::string& image) {
  const Manager manager = ManagerOf(image);
  return Creating(image) + Starting() + Detect(manager, IsDnf5(image)) + NetworkReady() +
         Repo(manager, image != kNoCurl);
}

// The block of one image that passes, from its announcement to its PASS line.
std::string PassingImage(const std::string& image, const std::string& package) {
  const Manager manager = ManagerOf(image);
  return Announce(image) + Prepared(image) + InstallReleased(manager) +
         CheckStatus("start", manager) + Upgrade(manager, package) +
         CheckStatus("restart", manager) + Teardown() + Pass(image);
}

// A healthy world's behaviour with `change` made to it.
fake::Behaviour With(const std::function<void(fake::Behaviour&)>& change) {
  fake::Behaviour behaviour;
  change(behaviour);
  return behaviour;
}

// ---- The fixture ----

class EndToEndTest : public blackbox::ToolTest {
 protected:
  explicit EndToEndTest(fake::Options options = {}) : ToolTest(options) {
    // A command's standard error reaches the tool after its standard output, as when a program
    // writes its report and then its complaint, so that a transcript with both is one text.
    daemon_.SetExecHandler([world = world_.Handler()](const std::string& instance,
                                                      const std::string& image,
                                                      const std::vector<std::string>& argv) {
      fake::ExecResult result = world(instance, image, argv);
      if (!result.out.data.empty() && !result.err.data.empty()) result.err.after_other = true;
      return result;
    });
  }

  // The creation requests that the daemon received.
  int Creations() const {
    int n = 0;
    for (const fake::Request& r : daemon_.Requests()) {
      n += r.method == "POST" && r.path == "/1.0/instances";
    }
    return n;
  }
  // The image aliases of the creation requests that the daemon received, in order.
  std::vector<std::string> CreatedFrom() const {
    std::vector<std::string> aliases;
    for (const fake::Request& r : daemon_.Requests()) {
      if (r.method != "POST" || r.path != "/1.0/instances") continue;
      const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
      aliases.push_back(body.value("/source/alias"_json_pointer, std::string("?")));
    }
    return aliases;
  }
  // The file uploads that the daemon received.
  int Uploads() const {
    int n = 0;
    for (const fake::Request& r : daemon_.Requests()) {
      n += r.method == "POST" && r.path.size() > 6 && r.path.substr(r.path.size() - 6) == "/files";
    }
    return n;
  }
};

// `names` are as many distinct container names as expected, each 22 characters long.
void ExpectDistinctNames(const std::vector<std::string>& names, size_t count) {
  EXPECT_EQ(names.size(), count);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  for (const std::string& name : names) EXPECT_EQ(name.size(), 22u) << name;
}

// A package of each kind passes on all the images of its kind, each in a container of its own.
struct AllImagesCase {
  std::string label;
  std::string file;
  std::string contents;  // empty: the fixture's own package contents
  const std::vector<std::string>* images;
  std::string concurrency = "";  // KESTRUNE_CONCURRENCY; empty: unset
};

void PrintTo(const AllImagesCase& c, std::ostream* os) { *os << c.label; }

class AllImagesTest : public EndToEndTest, public ::testing::WithParamInterface<AllImagesCase> {};

TEST_P(AllImagesTest, PackagePassesOnEachImage) {
  const AllImagesCase& c = GetParam();
  const std::string package = c.contents.empty() ? Package(c.file) : Package(c.file, c.contents);
  blackbox::RunOptions options;
  if (!c.concurrency.empty()) options.env["KESTRUNE_CONCURRENCY"] = c.concurrency;
  const blackbox::RunResult run = Tool({"--package", package}, options);

  std::string expected = AllImagesHeader(package);
  for (const std::string& image : *c.images) expected += PassingImage(image, package);
  expected += kAllPass;
  std::vector<std::string> names;
  EXPECT_EQ(Anonymize(run.out, &names), expected);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  ExpectDistinctNames(names, c.images->size());
  EXPECT_EQ(Creations(), static_cast<int>(c.images->size()));
  EXPECT_TRUE(daemon_.Instances().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Packages, AllImagesTest,
    ::testing::Values(AllImagesCase{"DebOnAllFourImages", "kestrune_1.1_amd64.deb", "",
                                    &kDebImages},
                      AllImagesCase{"RpmOnAllFiveImages", "kestrune-1.1-1.x86_64.rpm",
                                    "\xed\xab\xee\xdb\x03\x00", &kRpmImages},
                      AllImagesCase{"DebOnAllFourImagesFourAtOnce", "kestrune_1.1_amd64.deb", "",
                                    &kDebImages, "4"},
                      AllImagesCase{"RpmOnAllFiveImagesThreeAtOnce", "kestrune-1.1-1.x86_64.rpm",
                                    "\xed\xab\xee\xdb\x03\x00", &kRpmImages, "3"}),
    [](const auto& info) { return info.param.label; });

// KESTRUNE_IMAGES replaces the built-in list of the package's type: its images are tested in its
// order, and the transcript tells them only by their "starting test with" lines.
struct ImagesSettingCase {
  std::string label;
  std::string file;
  std::string value;
  std::vector<std::string> images;
};

void PrintTo(const ImagesSettingCase& c, std::ostream* os) { *os << c.label; }

class ImagesSettingTest : public EndToEndTest,
                          public ::testing::WithParamInterface<ImagesSettingCase> {};

TEST_P(ImagesSettingTest, ReplacesTheBuiltInList) {
  const ImagesSettingCase& c = GetParam();
  const std::string package = Package(c.file);
  blackbox::RunOptions options;
  options.env["KESTRUNE_IMAGES"] = c.value;
  const blackbox::RunResult run = Tool({"--package", package}, options);

  std::string expected = AllImagesHeader(package);
  for (const std::string& image : c.images) expected += PassingImage(image, package);
  EXPECT_EQ(Anonymize(run.out), expected + kAllPass);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(CreatedFrom(), c.images);
  EXPECT_TRUE(daemon_.Instances().empty());
}

INSTANTIATE_TEST_SUITE_P(Lists, ImagesSettingTest,
                         ::testing::Values(ImagesSettingCase{"DebOnTwoImages",
                                                             "kestrune_1.1_amd64.deb",
                                                             "ubuntu/noble, debian/trixie",
                                                             {"ubuntu/noble", "debian/trixie"}},
                                           ImagesSettingCase{
                                               "RpmOnTwoImages",
                                               "kestrune-1.1-1.x86_64.rpm",
                                               "\n amazonlinux/2023,,\tcentos/9-Stream,\n",
                                               {"amazonlinux/2023", "centos/9-Stream"}}),
                         [](const auto& info) { return info.param.label; });

// With a named image the setting is not read, so not even a value that names no image counts.
TEST_F(EndToEndTest, ImagesSettingIsNotReadWithANamedImage) {
  const std::string package = Package("kestrune_1.1_amd64.deb");
  blackbox::RunOptions options;
  options.env["KESTRUNE_IMAGES"] = "ubuntu:noble";
  const blackbox::RunResult run = Tool({"--package", package, "--image", "debian/trixie"}, options);

  EXPECT_EQ(Anonymize(run.out), OneImageHeader(package, "debian/trixie") +
                                    PassingImage("debian/trixie", package) + kAllPass);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(CreatedFrom(), std::vector<std::string>{"debian/trixie"});
}

// A value that names no image, or a name that cannot be an image alias, ends the run before its
// first line, with the daemon not even asked.
TEST_F(EndToEndTest, ImagesSettingThatIsNoListEndsTheRunBeforeItsFirstLine) {
  const struct {
    std::string value;
    std::string message;
  } cases[] = {
      {",", "KESTRUNE_IMAGES: no image names in \",\""},
      {" ,\t\n, ", "KESTRUNE_IMAGES: no image names in \" ,\\t\\n, \""},
      {"debian/trixie ubuntu:noble", "KESTRUNE_IMAGES: \"ubuntu:noble\" is not an image name"},
      {"debian/trixie;ubuntu/noble",
       "KESTRUNE_IMAGES: \"debian/trixie;ubuntu/noble\" is not an image name"},
      {"a\"b\\c", "KESTRUNE_IMAGES: \"a\\\"b\\\\c\" is not an image name"},
      {"debian/trixie\x01", "KESTRUNE_IMAGES: \"debian/trixie\\x01\" is not an image name"},
      {"\xff/bad", "KESTRUNE_IMAGES: \"\\xff/bad\" is not an image name"},
      {"d\xc3\xa9"
       "bian/trixie",
       "KESTRUNE_IMAGES: \"d\xc3\xa9"
       "bian/trixie\" is not an image name"},
      {"ubuntu/noble\xc2\xa0"
       "debian/trixie",
       "KESTRUNE_IMAGES: \"ubuntu/noble\\u00a0debian/trixie\" is not an image name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    blackbox::RunOptions options;
    options.env["KESTRUNE_IMAGES"] = c.value;
    const blackbox::RunResult run = Tool({"--package", Package()}, options);
    EXPECT_EQ(run.out, c.message + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_TRUE(daemon_.Requests().empty());
  }
}

// openSUSE is tested only when named. Its runs go the same way whether the tool follows
// operations by the long poll or through the events stream.
class WaitPathTest : public EndToEndTest, public ::testing::WithParamInterface<bool> {
 protected:
  WaitPathTest() : EndToEndTest(Events(GetParam())) {}
  static fake::Options Events(bool events) {
    fake::Options options;
    options.operation_wait = !events;
    return options;
  }
};

INSTANTIATE_TEST_SUITE_P(Waits, WaitPathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Events" : "LongPoll";
                         });

TEST_P(WaitPathTest, RpmPackagePassesOnOpenSuse) {
  const std::string package = Package("kestrune-1.1-1.x86_64.rpm", "\xed\xab\xee\xdb\x03\x00");
  const blackbox::RunResult run = Tool({"--package", package, "--image", "opensuse/15.5"});

  EXPECT_EQ(Anonymize(run.out), OneImageHeader(package, "opensuse/15.5") +
                                    PassingImage("opensuse/15.5", package) + kAllPass);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(Creations(), 1);
  EXPECT_TRUE(daemon_.Instances().empty());
}

// The RPM images whose commands differ: dnf5's command line, systemd 219's systemctl (which
// counts no restarts and has no run ID), and an openSUSE system that lacks curl until the set-up
// installs it.
TEST_P(WaitPathTest, RpmPackagePassesOnDnf5Systemd219AndWithoutCurl) {
  for (const std::string image : {"fedora/44", "centos/7", "amazonlinux/2", kNoCurl.c_str()}) {
    SCOPED_TRACE(image);
    daemon_.ClearRequests();
    const std::string package = Package("kestrune-1.1-1.x86_64.rpm");
    const blackbox::RunResult run = Tool({"--package", package, "--image", image});

    EXPECT_EQ(Anonymize(run.out),
              OneImageHeader(package, image) + PassingImage(image, package) + kAllPass);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(Creations(), 1);
    EXPECT_TRUE(daemon_.Instances().empty());
    // No error text of a command of the tool's own reaches the transcript.
    for (const std::string complaint :
         {"unrecognized option", "Missing command", "Unknown argument", "command not found"}) {
      EXPECT_EQ(run.out.find(complaint), std::string::npos) << complaint;
    }
  }
}

// A served key with another digest ends the run at its check on every RPM package manager, as it
// does on apt images; rpm imports nothing and no repository is written.
TEST_P(WaitPathTest, WrongKeyEndsTheRunAtTheKeyCheckOnEveryRpmImage) {
  world_.SetBehaviour(With([](fake::Behaviour& b) { b.key_matches = false; }));
  for (const std::string image : {"fedora/39", "centos/7", "opensuse/15.5"}) {
    SCOPED_TRACE(image);
    const std::string package = Package("kestrune-1.1-1.x86_64.rpm");
    const blackbox::RunResult run = Tool({"--package", package, "--image", image});

    const Manager manager = ManagerOf(image);
    EXPECT_EQ(Anonymize(run.out),
              OneImageHeader(package, image) + Announce(image) + Creating(image) + Starting() +
                  Detect(manager, IsDnf5(image)) + NetworkReady() +
                  (manager == Manager::kZypper ? CurlFound(true) : "") + Ran(CurlKey(), "") +
                  Failed(RpmKeyCheck()) + Teardown() + Fail(image) + text::kKeyMismatchOut +
                  text::kKeyMismatchErr + "\n");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_TRUE(daemon_.Instances().empty());
  }
}

TEST_F(EndToEndTest, NamedImageIsTheOnlyOneTested) {
  const std::string package = Package("kestrune_1.1_amd64.deb");
  const blackbox::RunResult run = Tool({"--package", package, "--image", "debian/bookworm"});

  EXPECT_EQ(Anonymize(run.out), OneImageHeader(package, "debian/bookworm") +
                                    PassingImage("debian/bookworm", package) + kAllPass);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(Creations(), 1);
  EXPECT_TRUE(daemon_.Instances().empty());
}

// The network wait's failure needs 255 s of back-off and is left to the container's own tests;
// here the network comes up after one failed probe, which costs the one-second pause.
TEST_F(EndToEndTest, NetworkThatComesUpAfterOneProbeIsWaitedFor) {
  fake::Behaviour behaviour;
  behaviour.unresolved_probes = 1;
  world_.SetBehaviour(behaviour);
  const std::string package = Package("kestrune-1.1-1.x86_64.rpm");
  const blackbox::RunResult run = Tool({"--package", package, "--image", "centos/7"});

  const std::string waited =
      Failed(NetworkProbe()) + "waiting for network, sleeping for 1 second(s)\n" + NetworkReady();
  std::string expected =
      OneImageHeader(package, "centos/7") + PassingImage("centos/7", package) + kAllPass;
  const std::string once = NetworkReady();
  expected.replace(expected.find(once), once.size(), waited);
  EXPECT_EQ(Anonymize(run.out), expected);
  EXPECT_EQ(run.exit_status, 0);
}

TEST_F(EndToEndTest, DaemonReceivesThePackageFileByteForByte) {
  std::mt19937 random(20240514);
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); i += 3) content[i] = static_cast<char>(random());
  const std::string package = Package("kestrune_1.1_amd64.deb", content);
  const blackbox::RunResult run = Tool({"--package", package, "--image", "ubuntu/jammy"});

  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_TRUE(daemon_.Instances().empty());
  const auto uploads = daemon_.Uploads();
  ASSERT_EQ(uploads.count("/root/kestrune_1.1_amd64.deb"), 1u);
  const std::string& received = uploads.at("/root/kestrune_1.1_amd64.deb");
  EXPECT_EQ(received.size(), content.size());
  EXPECT_TRUE(received == content) << "the uploaded file differs from the local one";
}

// The package file ships its configuration file, with a default that differs from the written
// one: the upgrade keeps the written file, and the run passes.
TEST_F(EndToEndTest, ChangedConfigurationFileIsKeptAndTheRunPasses) {
  fake::Behaviour behaviour;
  behaviour.file_ships_conffile = true;
  world_.SetBehaviour(behaviour);
  const std::string package = Package("kestrune_1.1_amd64.deb");
  const blackbox::RunResult run = Tool({"--package", package, "--image", "debian/bookworm"});

  EXPECT_EQ(run.exit_status, 0) << run.out;
  const std::string kept = "Setting up kestrune ...\n" +
                           text::ConffileNote("/etc/kestrune/kestrune.conf") + text::kConffileKept +
                           "\n$ " + InstalledVersionQuery(Manager::kApt) + "\n" + kUpgraded + "\n";
  EXPECT_NE(run.out.find(kept), std::string::npos) << run.out;
}

// A service that runs when asked but fails two seconds after each start is caught by the watch
// after the upgrade, whether systemd restarts it or not, and also where systemd (219) does not
// count its restarts; the journal is shown. Only a build whose settle time is shorter than a run
// of the service lets it pass.
TEST_F(EndToEndTest, ServiceThatDiesAfterTheUpgradeFailsTheRun) {
  const int s = settings::kServiceSettleSeconds;
  struct Case {
    std::string image;
    fake::Service service;
    int lasts;  // the settle time that catches it
    std::string report;
    std::string journal;
  } cases[] = {
      {"debian/bookworm", fake::Service::kDiesLater, 2,
       text::WatchReport("kestrune", "failed", 0, s), JournalOf(kUpgraded).FailedLater()},
      {"debian/bookworm", fake::Service::kRestartedLater, 3,
       text::WatchReport("kestrune", "active", s / 3, s), JournalOf(kUpgraded).Restarted(1)},
      {"centos/7", fake::Service::kDiesLater, 2,
       text::WatchReportUncounted("kestrune", "failed", false, s),
       JournalOf(kUpgraded).FailedLater()},
      {"centos/7", fake::Service::kRestartedLater, 3,
       text::WatchReportUncounted("kestrune", "active", true, s),
       JournalOf(kUpgraded).Restarted(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image + ": " + c.report);
    fake::Behaviour behaviour;
    behaviour.file_service = c.service;
    world_.SetBehaviour(behaviour);
    const bool deb = ManagerOf(c.image) == Manager::kApt;
    const std::string package =
        Package(deb ? "kestrune_1.1_amd64.deb" : "kestrune-1.1-1.x86_64.rpm");
    const blackbox::RunResult run = Tool({"--package", package, "--image", c.image});
    const std::string out = Anonymize(run.out);

    if (s < c.lasts) {
      EXPECT_EQ(run.exit_status, 0) << out;
      continue;
    }
    EXPECT_EQ(run.exit_status, 1);
    const std::string end = Failed(SettleCommand()) + "$ " + kJournal + "\n";
    const size_t watch = out.rfind(end);
    ASSERT_NE(watch, std::string::npos) << out;
    EXPECT_NE(out.find(c.journal, watch), std::string::npos) << out;
    EXPECT_TRUE(out.size() > c.report.size() &&
                out.compare(out.size() - c.report.size() - 1, c.report.size(), c.report) == 0)
        << out;
    EXPECT_NE(out.find(Teardown() + Fail(c.image) + c.report + "\n"), std::string::npos);
    EXPECT_TRUE(daemon_.Instances().empty());
  }
}

// ---- The verdict on packages whose upgrade is not what it seems ----

// One kind of package file: how the world's package file differs from a good upgrade, and what
// its image prints from the end of the first service check to its teardown.
struct VerdictCase {
  std::string label;
  std::string image;
  std::function<void(fake::Behaviour&)> change;
  std::function<std::string(Manager, const std::string& package)> shown;
  std::string message;  // after the FAIL line; empty: the image passes
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.label; }

// The upgrade of a package that leaves the running service alone: the run from before it goes
// on, and the tool says so.
std::string StaleUpgrade(Manager manager, const std::string& package) {
  return UpgradeTo(manager, package, Upgraded(manager, package)) + RunId(1, manager) +
         kNotRestarted;
}
// The check after the upgrade of a build that cannot start: the restart fails, the status says
// so, and the journal shows the failed start.
std::string RestartFails() {
  const text::Journal journal = JournalOf(kUpgraded);
  return Configure() + Failed("systemctl restart kestrune") + Failed("systemctl status kestrune") +
         Ran(kJournal, journal.Starting() + journal.FailedToStart());
}
// The version queries of an upgrade to the older package file's version 0.9-1.
std::string OlderFile(Manager manager, const std::string& package) {
  return Copy(package) + Ran(FileVersionQuery(manager, package), VersionLine(manager, "0.9-1")) +
         Ran(InstalledVersionQuery(manager), VersionLine(manager, kReleased));
}
const std::string kPostinstFails = "kestrune postinst: cannot migrate the state directory\n";

// The package kinds that the table below shares between apt and dnf images.
void StaleBroken(fake::Behaviour& b) {
  b.upgrade_restarts = false;
  b.file_service = fake::Service::kFailsToStart;
}
void Broken(fake::Behaviour& b) { b.file_service = fake::Service::kFailsToStart; }
void Older(fake::Behaviour& b) { b.file_version = "0.9-1"; }
std::string StaleBrokenShown(Manager m, const std::string& package) {
  return StaleUpgrade(m, package) + RestartFails();
}
// The package's own restart of the service fails, and so does the check's.
std::string BrokenShown(Manager m, const std::string& package) {
  return UpgradeTo(m, package, Upgraded(m, package, text::StartFailed("kestrune"))) + RunId(2, m) +
         RestartFails();
}
std::string Downgrade(const std::string& file, const std::string& installed) {
  return "the package file holds kestrune " + file + ", older than the installed " + installed +
         ": that would be a downgrade, not an upgrade";
}

const VerdictCase kVerdictCases[] = {
    {"Stale", "debian/bookworm", [](fake::Behaviour& b) { b.upgrade_restarts = false; },
     [](Manager m, const std::string& package) {
       return StaleUpgrade(m, package) + CheckStatus("restart", m);
     },
     ""},
    // systemd 219 has no run ID: the main process's start time tells that the run went on.
    {"RpmStaleOnSystemd219", "centos/7", [](fake::Behaviour& b) { b.upgrade_restarts = false; },
     [](Manager m, const std::string& package) {
       return StaleUpgrade(m, package) + CheckStatus("restart", m);
     },
     ""},
    {"StaleBroken", "debian/bookworm", StaleBroken, StaleBrokenShown,
     text::StartFailed("kestrune")},
    {"RpmStaleBroken", "fedora/39", StaleBroken, StaleBrokenShown, text::StartFailed("kestrune")},
    {"RpmStaleBrokenOnDnf5", "fedora/44", StaleBroken, StaleBrokenShown,
     text::StartFailed("kestrune")},
    {"RpmStaleBrokenOnSystemd219", "centos/7", StaleBroken, StaleBrokenShown,
     text::StartFailed("kestrune")},
    {"Broken", "debian/bookworm", Broken, BrokenShown, text::StartFailed("kestrune")},
    {"RpmBroken", "fedora/39", Broken, BrokenShown, text::StartFailed("kestrune")},
    {"RpmBrokenOnDnf5", "fedora/44", Broken, BrokenShown, text::StartFailed("kestrune")},
    {"RpmBrokenOnSystemd219", "centos/7", Broken, BrokenShown, text::StartFailed("kestrune")},
    {"Older", "debian/bookworm", Older, OlderFile, Downgrade("0.9-1", "1.0-1")},
    {"RpmOlder", "fedora/39", Older, OlderFile, Downgrade("(none):0.9-1", "(none):1.0-1")},
    {"PostinstFails", "debian/bookworm", [](fake::Behaviour& b) { b.file_postinst_fails = true; },
     [](Manager m, const std::string& package) {
       return BeforeInstall(m, package) + RunId(1, m) + Failed(UpgradeCommand(m, package));
     },
     text::AptBrokenOut("kestrune", kUpgraded, AptNotes("kestrune_1.1_all.deb"), kPostinstFails) +
         text::kAptBrokenErr},
};

// Each kind of package on both ways of following the daemon's operations: the long poll that
// Incus offers, and the events stream that LXD needs.
using VerdictParam = std::tuple<VerdictCase, bool>;

fake::Options FollowedBy(bool events) {
  fake::Options options;
  options.operation_wait = !events;
  return options;
}

class VerdictTest : public EndToEndTest, public ::testing::WithParamInterface<VerdictParam> {
 protected:
  VerdictTest() : EndToEndTest(FollowedBy(std::get<1>(GetParam()))) {}
};

TEST_P(VerdictTest, TranscriptAndStatusAreExact) {
  const VerdictCase& c = std::get<0>(GetParam());
  fake::Behaviour behaviour;
  c.change(behaviour);
  world_.SetBehaviour(behaviour);
  const Manager manager = ManagerOf(c.image);
  const std::string package =
      Package(manager == Manager::kApt ? "kestrune_1.1_all.deb" : "kestrune-1.1-1.noarch.rpm");
  const blackbox::RunResult run = Tool({"--package", package, "--image", c.image});

  const std::string verdict =
      c.message.empty() ? Pass(c.image) + kAllPass : Fail(c.image) + c.message + "\n";
  EXPECT_EQ(Anonymize(run.out), OneImageHeader(package, c.image) + Announce(c.image) +
                                    Prepared(c.image) + InstallReleased(manager) +
                                    CheckStatus("start", manager) + c.shown(manager, package) +
                                    Teardown() + verdict);
  EXPECT_EQ(run.exit_status, c.message.empty() ? 0 : 1);
  EXPECT_TRUE(daemon_.Instances().empty());
  // The events stream is used exactly when the daemon offers no long poll.
  bool subscribed = false;
  for (const fake::Request& r : daemon_.Requests())
    subscribed = subscribed || r.path == "/1.0/events";
  EXPECT_EQ(subscribed, std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Packages, VerdictTest,
                         ::testing::Combine(::testing::ValuesIn(kVerdictCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<VerdictParam>& info) {
                           return std::get<0>(info.param).label +
                                  (std::get<1>(info.param) ? "_Events" : "_LongPoll");
                         });

// ---- A failure at each step of the first image ----

struct FailureCase {
  std::string label;
  // Makes the step fail: changes the daemon, the world or the tool's environment.
  std::function<void(fake::Daemon&, fake::World&, blackbox::RunOptions&)> arrange;
  // What the failing image prints between its announcement and its FAIL line.
  std::function<std::string(const std::string& package)> shown;
  // The error's message as the command line prints it; "<socket>" stands for the daemon's socket
  // path and "<package>" for the package path.
  std::string message;
  bool uploaded = false;            // the package file was copied in before the failure
  bool packageIsDirectory = false;  // the package path names a directory
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class FailureTest : public EndToEndTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, EndsTheRunAfterTheTeardown) {
  const FailureCase& c = GetParam();
  std::string package = dir_ / "kestrune_1.1_amd64.deb";
  if (c.packageIsDirectory) {
    std::filesystem::create_directory(package);
  } else {
    package = Package("kestrune_1.1_amd64.deb");
  }
  blackbox::RunOptions options;
  c.arrange(daemon_, world_, options);
  const blackbox::RunResult run = Tool({"--package", package}, options);

  const std::string image = kDebImages.front();
  const std::string message =
      ReplaceAll(ReplaceAll(c.message, "<socket>", daemon_.socket_path()), "<package>", package);
  EXPECT_EQ(Anonymize(run.out), AllImagesHeader(package) + Announce(image) + c.shown(package) +
                                    Fail(image) + message + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_LE(Creations(), 1) << "a later image was started";
  EXPECT_EQ(Uploads(), c.uploaded ? 1 : 0);
  EXPECT_TRUE(daemon_.Instances().empty()) << "an instance was left behind";
}

const std::string kApt = kDebImages.front();

INSTANTIATE_TEST_SUITE_P(
    EachStep, FailureTest,
    ::testing::Values(
        // Create: the connection to the daemon.
        FailureCase{"Connect",
                    [](fake::Daemon& daemon, fake::World&, blackbox::RunOptions& options) {
                      options.env["INCUS_SOCKET"] = daemon.socket_path() + ".missing";
                    },
                    [](const std::string&) { return std::string(); },
                    "failed to connect to incus: connect <socket>.missing: No such file or "
                    "directory"},
        // Create: the instance's creation.
        FailureCase{"InstanceCreation",
                    [](fake::Daemon& daemon, fake::World&, blackbox::RunOptions&) {
                      daemon.FailOperation("create",
                                           "Failed getting remote image info: Image not found");
                    },
                    [](const std::string&) { return Creating(kApt); },
                    "failed to create instance: Failed getting remote image info: Image not "
                    "found"},
        // Create: the start, which deletes the instance again.
        FailureCase{"Start",
                    [](fake::Daemon& daemon, fake::World&, blackbox::RunOptions&) {
                      daemon.FailOperation("start", "Failed to run: forkstart: no cgroup");
                    },
                    [](const std::string&) { return Creating(kApt) + Starting() + Teardown(); },
                    "failed to start instance: Failed to run: forkstart: no cgroup"},
        // Create: no package manager that the tool knows.
        FailureCase{"Detection",
                    [](fake::Daemon&, fake::World& world, blackbox::RunOptions&) {
                      world.SetImage(kApt, fake::ImageTraits{});
                    },
                    [](const std::string&) {
                      return Creating(kApt) + Starting() + NoManagerFound() + Teardown();
                    },
                    "unable to determine package manager"},
        // Create: the repository set-up, at the key check.
        FailureCase{"RepositoryKeyMismatch",
                    [](fake::Daemon&, fake::World& world, blackbox::RunOptions&) {
                      world.SetBehaviour(With([](fake::Behaviour& b) { b.key_matches = false; }));
                    },
                    [](const std::string&) {
                      return Creating(kApt) + Starting() + Detect(Manager::kApt) + NetworkReady() +
                             AptUpdate(false) + AptTools() + KeyDownloaded() + Failed(KeyCheck()) +
                             Teardown();
                    },
                    std::string(text::kKeyMismatchOut) + text::kKeyMismatchErr},
        // Create: the repository set-up, at the key's conversion, which fails the line that
        // runs it: nothing after it runs.
        FailureCase{"RepositoryKeyThatGpgCannotRead",
                    [](fake::Daemon&, fake::World& world, blackbox::RunOptions&) {
                      world.SetBehaviour(With([](fake::Behaviour& b) { b.gpg_dearmors = false; }));
                    },
                    [](const std::string&) {
                      return Creating(kApt) + Starting() + Detect(Manager::kApt) + NetworkReady() +
                             AptUpdate(false) + AptTools() + KeyDownloaded() + Failed(KeyCheck()) +
                             Teardown();
                    },
                    kKeyName + ": OK\n" + text::kGpgNoData},
        // Create: the repository set-up, at the key download.
        FailureCase{"RepositoryUnreachable",
                    [](fake::Daemon&, fake::World& world, blackbox::RunOptions&) {
                      world.SetBehaviour(
                          With([](fake::Behaviour& b) { b.repo_reachable = false; }));
                    },
                    [](const std::string&) {
                      return Creating(kApt) + Starting() + Detect(Manager::kApt) + NetworkReady() +
                             AptUpdate(false) + AptTools() + Failed(WgetKey()) + Teardown();
                    },
                    text::WgetUnresolved(KeyUrl())},
        // Install of the released package.
        FailureCase{"InstallOfTheReleasedPackage",
                    [](fake::Daemon&, fake::World& world, blackbox::RunOptions&) {
                      world.SetBehaviour(
                          With([](fake::Behaviour& b) { b.broken_packages = {"kestrune"}; }));
                    },
                    [](const std::string&) {
                      return Prepared(kApt) + Failed("apt-get install --yes kestrune") + Teardown();
                    },
                    text::AptBrokenOut("kestrune", kReleased) + text::kAptBrokenErr},
        // The first CheckStatus: the released package's service does not start.
        FailureCase{"FirstCheckStatus",
                    [](fake::Daemon&, fake::World& world, blackbox::RunOptions&) {
                      world.SetBehaviour(With(
                          [](fake::Behaviour& b) { b.service = fake::Service::kFailsToStart; }));
                    },
                    [](const std::string&) {
                      return Prepared(kApt) + InstallReleased(Manager::kApt) + Configure() +
                             Failed("systemctl start kestrune") +
                             Failed("systemctl status kestrune") +
                             Ran(kJournal, JournalOf(kReleased).Starting() +
                                               JournalOf(kReleased).FailedToStart()) +
                             Teardown();
                    },
                    text::StartFailed("kestrune")},
        // UploadAndInstall: the package manager refuses the file.
        FailureCase{"UploadAndInstall",
                    [](fake::Daemon&, fake::World& world, blackbox::RunOptions&) {
                      world.Script(
                          {{"apt-get", "install", "--yes", "-o", "Dpkg::Options::=--force-confdef",
                            "-o", "Dpkg::Options::=--force-confold",
                            "/root/kestrune_1.1_amd64.deb"},
                           fake::Exits(100, "Reading package lists...\n",
                                       "E: Invalid archive signature\n"
                                       "E: Internal error, could not locate member "
                                       "control.tar.{zst,lz4,gz,xz,bz2,lzma}\n")});
                    },
                    [](const std::string& package) {
                      return Prepared(kApt) + InstallReleased(Manager::kApt) + CheckStatus() +
                             BeforeInstall(Manager::kApt, package) + RunId(1) +
                             Failed(UpgradeCommand(Manager::kApt, package)) + Teardown();
                    },
                    "Reading package lists...\nE: Invalid archive signature\n"
                    "E: Internal error, could not locate member "
                    "control.tar.{zst,lz4,gz,xz,bz2,lzma}\n",
                    true},
        // UploadAndInstall: the push of a package path that is a directory.
        FailureCase{"PushOfADirectory", [](fake::Daemon&, fake::World&, blackbox::RunOptions&) {},
                    [](const std::string& package) {
                      return Prepared(kApt) + InstallReleased(Manager::kApt) + CheckStatus() +
                             Copy(package) + Teardown();
                    },
                    "error reading <package>: read <package>: is a directory", false, true},
        // The second CheckStatus: the upgraded service is gone again when asked.
        FailureCase{"SecondCheckStatus",
                    [](fake::Daemon&, fake::World& world, blackbox::RunOptions&) {
                      world.Script({.argv = {"systemctl", "status", "kestrune"},
                                    .result = fake::Exits(3, kInactive),
                                    .skip = 1});
                    },
                    [](const std::string& package) {
                      return Prepared(kApt) + InstallReleased(Manager::kApt) + CheckStatus() +
                             Upgrade(Manager::kApt, package) + Configure() +
                             Ran("systemctl restart kestrune", "") +
                             Failed("systemctl status kestrune") +
                             Ran(kJournal,
                                 JournalOf(kUpgraded).Starting() + JournalOf(kUpgraded).Started()) +
                             Teardown();
                    },
                    kInactive, true},
        // UploadAndInstall: the service's run cannot be told before the install, or after it.
        FailureCase{"RunQueryBeforeTheInstall",
                    [](fake::Daemon&, fake::World& world, blackbox::RunOptions&) {
                      world.Script(
                          {kRunQueryArgv,
                           fake::Exits(1, "", "Failed to connect to bus: Connection refused\n")});
                    },
                    [](const std::string& package) {
                      return Prepared(kApt) + InstallReleased(Manager::kApt) + CheckStatus() +
                             BeforeInstall(Manager::kApt, package) + Failed(kRunQuery) + Teardown();
                    },
                    "Failed to connect to bus: Connection refused\n", true},
        FailureCase{"RunQueryAfterTheInstall",
                    [](fake::Daemon&, fake::World& world, blackbox::RunOptions&) {
                      world.Script({.argv = kRunQueryArgv,
                                    .result = fake::Exits(
                                        1, "", "Failed to connect to bus: Connection refused\n"),
                                    .skip = 1});
                    },
                    [](const std::string& package) {
                      const Manager m = Manager::kApt;
                      return Prepared(kApt) + InstallReleased(m) + CheckStatus() +
                             UpgradeTo(m, package, Upgraded(m, package)) + Failed(kRunQuery) +
                             Teardown();
                    },
                    "Failed to connect to bus: Connection refused\n", true},
        // UploadAndInstall: the package file holds the version already installed.
        FailureCase{
            "SameVersion",
            [](fake::Daemon&, fake::World& world, blackbox::RunOptions&) {
              world.SetBehaviour(With([](fake::Behaviour& b) { b.file_version = kReleased; }));
            },
            [](const std::string& package) {
              return Prepared(kApt) + InstallReleased(Manager::kApt) + CheckStatus() +
                     Copy(package) +
                     Ran(FileVersionQuery(Manager::kApt, package), kReleased + "\n") +
                     Ran(InstalledVersionQuery(Manager::kApt), kReleased + "\n") + Teardown();
            },
            "the package file holds kestrune 1.0-1, the version already installed: "
            "nothing would be upgraded",
            true},
        // UploadAndInstall: the install succeeds and leaves the released version in place.
        FailureCase{
            "InstallLeavesTheOldVersion",
            [](fake::Daemon&, fake::World& world, blackbox::RunOptions&) {
              world.Script(
                  {{"apt-get", "install", "--yes", "-o", "Dpkg::Options::=--force-confdef", "-o",
                    "Dpkg::Options::=--force-confold", "/root/kestrune_1.1_amd64.deb"},
                   fake::Exits(0, "Reading package lists...\n")});
            },
            [](const std::string& package) {
              return Prepared(kApt) + InstallReleased(Manager::kApt) + CheckStatus() +
                     BeforeInstall(Manager::kApt, package) + RunId(1) +
                     Ran(UpgradeCommand(Manager::kApt, package), "Reading package lists...\n") +
                     Ran(InstalledVersionQuery(Manager::kApt), kReleased + "\n") + Teardown();
            },
            "after the upgrade kestrune 1.0-1 is installed, not the package file's 1.1-1", true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.label; });

}  // namespace
