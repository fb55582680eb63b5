#include "world.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>

#include "build_settings.h"
#include "command_match.h"
#include "dnf_output.h"
#include "versions.h"
#include "world_text.h"
#include "zypper_output.h"

namespace fake {

namespace {

// The fixed start of an accepted command line. The seconds follow as one more word, so Run cuts
// off four words to get at the command itself.
const std::vector<std::string> kTimeLimit = {"/usr/bin/timeout", "-k", "5"};
// LimitFor adds the sleep of a watch to this, so a watch of 30 seconds has to run under a limit of
// 150.
constexpr int kLimitSeconds = 120;

// ---- What the commands touch ----

const std::string kProduct = "kestrune";
const std::string kKeyName = text::kKeyName;
const std::string kKeyPath = "/root/" + kKeyName;  // commands run in /root
// apt counts the repository as configured only when both this keyring and the source list are
// there. With the list alone, AptUpdate reports an unsigned source if the repository can be
// reached.
const std::string kKeyring = "/etc/apt/trusted.gpg.d/pelkanova-archive_compat.gpg";
const std::string kSourceList = "/etc/apt/sources.list.d/pelkanova.list";
const std::string kYumRepo = "/etc/yum.repos.d/pelkanova.repo";
const std::string kZypperRepo = "/etc/zypp/repos.d/pelkanova.repo";
const std::string kConfDir = "/etc/kestrune";
const std::string kConf = kConfDir + "/kestrune.conf";
// The directories that every image has, and those of each package manager.
const std::set<std::string> kDirs = {"/", "/root", "/etc", "/tmp"};
// Run gives these sets to a new box according to the traits of its image. Write refuses a path
// whose parent directory the box lacks, so a repository file for another package manager cannot be
// written.
const std::set<std::string> kAptDirs = {"/etc/apt", "/etc/apt/trusted.gpg.d",
                                        "/etc/apt/sources.list.d"};
const std::set<std::string> kRpmDirs = {"/etc/yum.repos.d"};
const std::set<std::string> kZypperDirs = {"/etc/zypp", "/etc/zypp/repos.d"};
// What the distribution's repositories offer to each package manager; the product comes from the
// vendor's repository once that is configured.
const std::map<std::string, std::set<std::string>> kAvailable = {
    {"apt", {"ca-certificates", "wget", "curl", "gpg"}},
    {"dnf", {"ca-certificates", "wget", "curl"}},
    {"yum", {"ca-certificates", "wget", "curl"}},
    {"zypper", {"ca-certificates", "wget", "curl"}},
};
// The configuration that a package file with a configuration file ships.
const std::string kMaintainerConf =
    "# Kestrune configuration, the package's default\n[agent]\n  interval = \"10s\"\n";
// The released version, as the vendor's rpm repository lists it.
const std::string kReleased = Behaviour().released_version;
// A digest that is not the built-in one: that of a key the vendor has since replaced.
const std::string kOtherDigest = "9c56cc51b374c3ba189210d5b6d4bf57790d351c96c47c02190ecf1e430635ab";
// The key as gpg --dearmor writes it.
const std::string kBinaryKey = std::string("\x99\x02\x0d\x04\x65\xe4\xdb\x01", 8) + "pelkanova";
// The key as the import messages show it. RepoKey returns a copy in which only the URL may differ,
// when a repository file names another one.
const dnf::KeyImport kDnfKey = {
    text::kRepoName, "1C3F5E79", "Pelkanova archive signing key <archive@pelkanova.com>",
    "5B1E 9C0D 7A24 3F68 E01C 2D47 4D6E 2A8B 1C3F 5E79", text::KeyUrl()};

// One container as the world sees it: its files, directories and packages.
struct Box {
  // Set by the first Run, which adds the directories of the image's package managers. PutFile may
  // have created the box before that, so the existence of a box is not enough to tell.
  bool initialised = false;
  std::map<std::string, std::string> files;
  std::set<std::string> dirs = kDirs;
  std::set<std::string> packages;
  // Recorded by SaveKey and not computed from the file, so a key file placed by PutFile leaves it
  // unchanged.
  std::string key_digest;         // digest of the downloaded key file
  // Becomes true through ImportRpmKey or through dnf's first install from a repository, and
  // nothing sets it back.
  bool rpm_key = false;           // rpm's database holds the repository's key
  bool zypper_refreshed = false;  // zypper has the repository's metadata
  // The Getent calls so far. Names begin to resolve once this exceeds the behaviour's
  // unresolved_probes.
  int probes = 0;
  std::string product_version;     // empty: the product is not installed
  bool product_from_file = false;  // the installed product came from a package file
  // Set by a failed start too. It lets Status, Watch and Journalctl tell a service that is down
  // from one that was not started yet.
  bool start_tried = false;
  bool active = false;
  // The build that the service last started: from a package file or not, and its version.
  bool running_from_file = false;
  // Copied from the installed build at each start, so after an upgrade without a restart the
  // journal still names the old version.
  std::string running_version;
  int invocations = 0;        // the service's starts so far; the last one names its current run
  bool failed_later = false;  // the service failed after it had started
  int restarts = 0;           // systemd's restart counter of the service
  // What World::Commands returns: accepted commands without the time-limit words, refused ones
  // with all the words they came with.
  std::vector<std::vector<std::string>> commands;
};

// "/etc/apt/x" gives "/etc/apt", while "/x", "/" and a name without a slash all give "/".
// PutFile's walk up the directories ends because of that.
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The size check keeps the root directory as "/" instead of emptying it.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Lets the rows that catch unknown arguments name the first of them without indexing an empty
// vector.
std::string First(const std::vector<std::string>& words) { return words.empty() ? "" : words[0]; }

// The message for a program that is run directly. ShellNotFound words it as bash does for a
// command inside a "-c" line.
ExecResult NotFound(const std::string& program) {
  return Exits(127, "", "bash: " + program + ": command not found\n");
}

ExecResult ShellNotFound(const std::string& program) {
  return Exits(127, "", "bash: line 1: " + program + ": command not found\n");
}

// The words of a watch of `service` for `seconds` that the world knows: at most 9999 seconds.
bool IsWatch(const std::vector<std::string>& words) {
  // Reads two words, so it may be asked only after the watch pattern has matched and filled them.
  // The limit of four digits also keeps std::stoi from overflowing in ParseWatch and Watch.
  const std::string& seconds = words[1];
  return !seconds.empty() && seconds.size() <= 4 && words[0].find(')') == std::string::npos &&
         std::all_of(seconds.begin(), seconds.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The service and the seconds of the shell line that watches a service; nullopt for any other.
std::optional<std::pair<std::string, int>> ParseWatch(const std::string& script) {
  // Uses the same pattern and condition as the watch row of ShellLines. If the two differed, Run
  // could demand a limit for a line that is then not answered as a watch, or the other way round.
  std::vector<std::string> words;
  if (!MatchLine(text::WatchScript("{1}", "{2}"), script, words) || !IsWatch(words)) {
    return std::nullopt;
  }
  return std::make_pair(words[0], std::stoi(words[1]));
}

// The time limit that `command` must run under, in seconds: a watch adds its own sleep.
int LimitFor(const std::vector<std::string>& command) {
  // Only the exact form with "--" and a single line is examined for a watch. Other commands, "bash
  // -c LINE" included, get the plain limit.
  if (command.size() == 4 && command[0] == "bash" && command[1] == "-c" && command[2] == "--") {
    if (auto watch = ParseWatch(command[3])) return kLimitSeconds + watch->second;
  }
  return kLimitSeconds;
}

}  // namespace

// Leaves the remaining fields of the result at their defaults. Head sets a repeat count afterwards
// and Sleep a duration.
ExecResult Exits(int code, std::string out, std::string err) {
  ExecResult result;
  result.exit_code = code;
  result.out.data = std::move(out);
  result.err.data = std::move(err);
  return result;
}

struct World::State {
  // Run holds it for a whole command, so commands of different instances also take their turns.
  // The World methods take it themselves, which is why no answer may call back into them.
  mutable std::mutex mu;
  std::map<std::string, ImageTraits> images;
  Behaviour behaviour;
  struct Script {
    Scripted scripted;
    // Counts each matching command that reaches this script, the skipped ones as well. Run works
    // out from it whether the script is in force.
    int seen = 0;
  };
  // Tried in the order in which they were added; the first one in force answers.
  std::vector<Script> scripts;
  // Filled by the first Run or PutFile for an instance. Entries are not erased, and a map keeps
  // its elements in place when others are added.
  std::map<std::string, Box> boxes;

  ExecResult Run(const std::string& instance, const std::string& image,
                 const std::vector<std::string>& argv);

 private:
  // The words that a pattern's "{}", "...", or a shell line's "{1}"... matched.
  using Words = std::vector<std::string>;
  // A row of the world's tables: the command's pattern and the answer to it.
  struct Row {
    std::vector<std::string> pattern;
    std::function<ExecResult(State&, const Words&)> answer;
  };
  struct LineRow {
    std::string pattern;
    std::function<ExecResult(State&, const Words&)> answer;
    // Null where the pattern alone decides.
    bool (*fits)(const Words&) = nullptr;  // a further condition on the matched words
  };
  // The answer of a row that answers always the same.
  static std::function<ExecResult(State&, const Words&)> Fixed(int code, std::string out,
                                                               std::string err = "") {
    // The result is built once with the table, and each call returns a copy of it.
    return [result = Exits(code, std::move(out), std::move(err))](State&, const Words&) {
      return result;
    };
  }
  static const std::vector<Row>& Commands();
  static const std::vector<LineRow>& ShellLines();
  // Whether `program` is in this box; programs not asked about are in every image.
  bool Present(const std::string& program) const;

  // Everything below runs with `mu` held, for one command of one box.
  ExecResult Answer(const std::vector<std::string>& argv);
  ExecResult Shell(const std::string& script);
  ExecResult Which(const Words& names);
  ExecResult DnfAlone();
  ExecResult DnfVersion();
  // An unknown command of dnf (or of yum, where it is dnf5).
  ExecResult DnfUnknown(const std::string& command);
  ExecResult Head(const std::string& size);
  ExecResult Sleep(const std::string& seconds);
  ExecResult AptUpdate();
  ExecResult AptInstall(const Words& args);
  ExecResult Install(const std::string& manager, const std::vector<std::string>& names,
                     bool keep_conffiles = false);
  // The success of `dnf install -y NAMES`, which installs `packages` (the product at `version`),
  // with rpm's `warnings`.
  ExecResult DnfInstalled(const std::vector<std::string>& names,
                          const std::vector<std::string>& packages, const std::string& version,
                          bool from_file, const std::string& warnings);
  // Puts `packages` into the box, the product among them at `version`.
  void Installs(const std::vector<std::string>& packages, const std::string& version,
                bool from_file);
  ExecResult Getent(const std::string& host);
  ExecResult Wget(const std::string& url);
  ExecResult Curl(const std::string& url);
  // Saves the vendor's key file as downloaded.
  void SaveKey();
  // The failure of `sha256sum -c` when the key file is missing or has another digest than
  // `digest`; nullopt when it matches.
  std::optional<ExecResult> KeyCheckFailure(const std::string& digest) const;
  ExecResult CheckKey(const std::string& digest);
  ExecResult ImportRpmKey(const std::string& digest);
  ExecResult ZypperRefresh();
  // What an rpm package manager lists for installing `names` (package names or files), which
  // install `packages`: the product from the repository at `released`. `upgrade`: a package file
  // replaces an installed package.
  std::vector<dnf::Package> Listed(const std::vector<std::string>& names,
                                   const std::vector<std::string>& packages,
                                   const std::string& released, bool& upgrade) const;
  // The success of `zypper install -y NAMES`, which installs `packages` (the product at
  // `version`), with rpm's `warnings`.
  ExecResult ZypperInstalled(const std::vector<std::string>& names,
                             const std::vector<std::string>& packages, const std::string& version,
                             bool from_file, const std::string& warnings);
  ExecResult Tee(const std::string& text, const std::string& path);
  ExecResult EchoToFile(const std::string& quoted, const std::string& path);
  ExecResult Cat(const std::string& path);
  ExecResult Ls(const std::string& dir);
  ExecResult CheckUpdate(const std::string& manager);
  // `systemctl start` (which leaves a running service as it is) or `systemctl restart`.
  ExecResult Start(const std::string& service, bool restart);
  // systemctl show [--property=NAME[,NAME]...]... [--value] SERVICE, as the image's systemd.
  ExecResult Show(const Words& args);
  // When the service's main process last started, as ExecMainStartTimestampMonotonic.
  std::string MainStart() const;
  // What the package file's scripts print when they restart the running service on its upgrade.
  std::string RestartOnUpgrade(bool from_file);
  ExecResult Status(const std::string& service);
  ExecResult Watch(const std::string& service, const std::string& seconds);
  ExecResult DpkgQuery(const std::string& format, const std::string& package);
  ExecResult RpmQuery(const std::string& format, const std::string& package);
  ExecResult Journalctl(const std::string& service);
  // How the installed build of the product's service behaves, and the build that runs.
  Service BuildService(bool from_file) const {
    return from_file && behaviour.file_service ? *behaviour.file_service : behaviour.service;
  }
  Service CurrentService() const { return BuildService(box->running_from_file); }

  bool Write(const std::string& path, const std::string& content);
  bool RepoConfigured(const std::string& manager) const;
  // The key the repository file `path` names in its `gpgkey` line, where the package manager
  // fetches one that rpm lacks.
  dnf::KeyImport RepoKey(const std::string& path) const;
  // The product is the one service with a unit, and only while it is installed; systemctl does not
  // find any other name.
  bool UnitExists(const std::string& service) const {
    return service == kProduct && !box->product_version.empty();
  }

  // Points to the box of the current command. The answers use it without a null check, so they may
  // run only from within Run.
  Box* box = nullptr;
  std::string name;  // of the box's instance
  ImageTraits traits;
};

ExecResult World::State::Run(const std::string& instance, const std::string& image,
                             const std::vector<std::string>& argv) {
  std::lock_guard<std::mutex> lock(mu);
  // The first command of an instance creates its box here, even if the command is then refused.
  box = &boxes[instance];
  name = instance;
  auto image_it = images.find(image);
  // An image that nobody described still gets an answer, with `which` present. The traits are
  // looked up for each command, so SetImage also takes effect on boxes that already exist.
  traits = image_it != images.end() ? image_it->second : ImageTraits{.which = true};
  // Done once for a box. Later changes to the image's traits alter which programs are present but
  // not these directories.
  if (!box->initialised) {
    box->initialised = true;
    if (traits.apt) box->dirs.insert(kAptDirs.begin(), kAptDirs.end());
    if (traits.dnf || traits.yum) box->dirs.insert(kRpmDirs.begin(), kRpmDirs.end());
    if (traits.zypper) box->dirs.insert(kZypperDirs.begin(), kZypperDirs.end());
  }
  const size_t prefix = kTimeLimit.size() + 1;
  // With fewer than four words, std::min stops at the end of argv and the command is empty instead
  // of the iterator running past it.
  const std::vector<std::string> command(argv.begin() + std::min(prefix, argv.size()), argv.end());
  // The command has to be cut out before its prefix is checked, since the limit expected in the
  // prefix depends on the command.
  const std::string limit = std::to_string(LimitFor(command));
  // The size is tested first because std::equal reads three words of argv and the next test reads
  // the fourth.
  if (argv.size() < prefix || !std::equal(kTimeLimit.begin(), kTimeLimit.end(), argv.begin()) ||
      argv[kTimeLimit.size()] != limit) {
    // Recorded with all its words, so that a test can see how the command was really called. A
    // refused command does not count for any script.
    box->commands.push_back(argv);
    return Exits(126, "", "world: command not run under /usr/bin/timeout -k 5 " + limit + "\n");
  }
  box->commands.push_back(command);
  for (auto& script : scripts) {
    if (script.scripted.argv != command) continue;
    ++script.seen;
    // With a skip of 1 and times of 2, four equal commands give 0, 1, 2 and 3 here: the second and
    // third get the scripted result, the first and fourth do not. A negative times has no upper
    // end.
    const int past = script.seen - script.scripted.skip;
    // A script that is still skipping or used up lets the loop go on, so a later script for the
    // same command can answer. One that answers hides the command from the scripts after it, whose
    // counts then stay as they are.
    if (past > 0 && (script.scripted.times < 0 || past <= script.scripted.times)) {
      return script.scripted.result;
    }
  }
  if (command.empty()) return Exits(0, "");  // the time-limit utility alone does nothing
  return Answer(command);
}

// ---- The tables ----

// The commands the world knows, by their argument vector; the first row that matches answers.
// A program's last row takes whatever arguments its other rows do not.
const std::vector<World::State::Row>& World::State::Commands() {
  using W = const Words&;
  static const std::vector<Row> rows = {
      {{"which", "..."}, [](State& s, W names) { return s.Which(names); }},
      {{"dnf"}, [](State& s, W) { return s.DnfAlone(); }},
      {{"dnf", "--version"}, [](State& s, W) { return s.DnfVersion(); }},
      {{"dnf", "install", "-y", "..."}, [](State& s, W names) { return s.Install("dnf", names); }},
      {{"dnf", "{}", "..."}, [](State& s, W w) { return s.DnfUnknown(w[0]); }},
      {{"yum", "version"},
       [](State& s, W) {
         return s.traits.dnf5 ? s.DnfUnknown("version") : Exits(0, text::kYumVersion);
       }},
      {{"yum", "install", "-y", "..."}, [](State& s, W names) { return s.Install("yum", names); }},
      {{"yum", "..."},
       [](State&, W w) {
         return Exits(1, text::kYumPlugins,
                      "No such command: " + First(w) + ". Please use /usr/bin/yum --help\n");
       }},
      {{"zypper", "--version"}, Fixed(0, zypper::Version())},
      {{"zypper", "refresh"}, [](State& s, W) { return s.ZypperRefresh(); }},
      {{"zypper", "install", "-y", "..."},
       [](State& s, W names) { return s.Install("zypper", names); }},
      {{"zypper", "--non-interactive", "install", "..."},
       [](State& s, W names) { return s.Install("zypper", names); }},
      {{"zypper", "..."},
       [](State&, W w) {
         return Exits(2, zypper::UnknownCommandOut(First(w)), zypper::UnknownCommandErr(First(w)));
       }},
      {{"apt-get", "update"}, [](State& s, W) { return s.AptUpdate(); }},
      {{"apt-get", "install", "--yes", "..."}, [](State& s, W w) { return s.AptInstall(w); }},
      {{"apt-get", "..."},
       [](State&, W w) { return Exits(100, "", "E: Invalid operation " + First(w) + "\n"); }},
      {{"getent", "hosts", "{}"}, [](State& s, W w) { return s.Getent(w[0]); }},
      {{"getent", "..."}, Fixed(1, "", "Unknown database or wrong arguments\n")},
      {{"wget", "{}"}, [](State& s, W w) { return s.Wget(w[0]); }},
      {{"wget", "..."}, Fixed(1, "", "wget: missing URL\n")},
      {{"curl", "--fail", "--silent", "--show-error", "--location", "--remote-name", "{}"},
       [](State& s, W w) { return s.Curl(w[0]); }},
      {{"curl", "..."},
       Fixed(2, "",
             "curl: only --fail --silent --show-error --location --remote-name URL is "
             "simulated\n")},
      {{"systemctl", "start", "{}"}, [](State& s, W w) { return s.Start(w[0], false); }},
      {{"systemctl", "restart", "{}"}, [](State& s, W w) { return s.Start(w[0], true); }},
      {{"systemctl", "show", "..."}, [](State& s, W w) { return s.Show(w); }},
      {{"systemctl", "status", "{}"}, [](State& s, W w) { return s.Status(w[0]); }},
      {{"systemctl", "..."},
       [](State&, W w) { return Exits(1, "", "Unknown command verb " + First(w) + ".\n"); }},
      {{"journalctl", "--no-pager", "--unit", "{}"},
       [](State& s, W w) { return s.Journalctl(w[0]); }},
      {{"journalctl", "..."}, Fixed(1, "", "journalctl: unrecognized arguments\n")},
      {{"dpkg-deb", "--field", "{}", "Version"},  // any package file holds the product
       [](State& s, W) { return Exits(0, s.behaviour.file_version + "\n"); }},
      {{"dpkg-deb", "..."},
       Fixed(2, "", "dpkg-deb: error: only --field FILE Version is simulated\n")},
      {{"dpkg-query", "--show", "--showformat", "{}", "{}"},
       [](State& s, W w) { return s.DpkgQuery(w[0], w[1]); }},
      {{"dpkg-query", "..."},
       Fixed(2, "", "dpkg-query: error: only --show --showformat FORMAT PACKAGE is simulated\n")},
      {{"rpm", "--query", "--package", "--queryformat", "{}", "{}"},
       [](State& s, W w) {
         return Exits(0, Formatted(w[0], RpmFields(s.behaviour.file_version)));
       }},
      {{"rpm", "--query", "--queryformat", "{}", "{}"},
       [](State& s, W w) { return s.RpmQuery(w[0], w[1]); }},
      {{"rpm", "..."},
       Fixed(1, "", "rpm: only --query [--package] --queryformat FORMAT NAME is simulated\n")},
      // The small tools that benchmarks and demos run.
      {{"true", "..."}, Fixed(0, "")},
      {{"head", "-c", "{}", "/dev/zero"}, [](State& s, W w) { return s.Head(w[0]); }},
      {{"head", "..."}, Fixed(1, "", "head: only 'head -c SIZE /dev/zero' is simulated\n")},
      {{"sleep", "{}"}, [](State& s, W w) { return s.Sleep(w[0]); }},
      {{"sleep", "..."}, Fixed(1, "", "sleep: missing operand\n")},
      {{"bash", "-c", "--", "{}", "..."}, [](State& s, W w) { return s.Shell(w[0]); }},
      {{"bash", "-c", "{}", "..."}, [](State& s, W w) { return s.Shell(w[0]); }},
  };
  return rows;
}

// The few command lines the tool gives to the shell, by their shape.
const std::vector<World::State::LineRow>& World::State::ShellLines() {
  using W = const Words&;
  static const std::vector<LineRow> rows = {
      {text::AptKeyLine("{1}"), [](State& s, W w) { return s.CheckKey(w[0]); }},
      {"echo '{1} " + kKeyName + "' | sha256sum -c && rpm --import " + kKeyName,
       [](State& s, W w) { return s.ImportRpmKey(w[0]); }},
      {"echo '{1}' | tee {2}", [](State& s, W w) { return s.Tee(w[0], w[1]); }},
      {"echo -e \"{1}\" > {2}", [](State& s, W w) { return s.EchoToFile(w[0], w[1]); }},
      {"cat {1}", [](State& s, W w) { return s.Cat(w[0]); }},
      {"ls -la {1}", [](State& s, W w) { return s.Ls(w[0]); }},
      {"dnf check-update || true", [](State& s, W) { return s.CheckUpdate("dnf"); }},
      {"yum check-update || true", [](State& s, W) { return s.CheckUpdate("yum"); }},
      {text::WatchScript("{1}", "{2}"), [](State& s, W w) { return s.Watch(w[0], w[1]); }, IsWatch},
  };
  return rows;
}

bool World::State::Present(const std::string& program) const {
  const bool rpm = traits.dnf || traits.yum || traits.zypper;
  const std::map<std::string, bool> present = {
      {"which", traits.which},
      {"dnf", traits.dnf},
      {"yum", traits.yum},
      {"apt-get", traits.apt},
      {"dpkg-deb", traits.apt},
      {"dpkg-query", traits.apt},
      {"rpm", rpm},
      {"zypper", traits.zypper},
      {"wget", box->packages.count("wget") > 0},
      // The RPM images fetch with curl.
      {"curl", (rpm && traits.curl) || box->packages.count("curl") > 0},
  };
  auto it = present.find(program);
  return it == present.end() || it->second;
}

ExecResult World::State::Answer(const std::vector<std::string>& argv) {
  // There is a first word to read, because Run has already answered an empty command. Presence is
  // tested before the tables, so that the rows need not ask whether their program exists.
  if (!Present(argv[0])) return NotFound(argv[0]);
  Words words;
  for (const Row& row : Commands()) {
    if (MatchArgs(row.pattern, argv, words)) return row.answer(*this, words);
  }
  // Ends here for a program without any row, "ls" run directly for example, with the same message
  // as for an absent one.
  return NotFound(argv[0]);
}

ExecResult World::State::Shell(const std::string& script) {
  Words words;
  for (const LineRow& row : ShellLines()) {
    // The condition runs after MatchLine, on the words it has just filled in. A watch whose
    // seconds are not a number is turned down here although its pattern matches.
    if (MatchLine(row.pattern, script, words) && (!row.fits || row.fits(words))) {
      return row.answer(*this, words);
    }
  }
  // For a line of one word, find gives npos and substr takes the whole line.
  return ShellNotFound(script.substr(0, script.find(' ')));
}

// ---- The answers ----

ExecResult World::State::Which(const Words& names) {
  const std::map<std::string, bool> present = {
      {"apt", traits.apt}, {"apt-get", traits.apt},   {"dnf", traits.dnf},
      {"yum", traits.yum}, {"zypper", traits.zypper}, {"curl", Present("curl")}};
  std::string out;
  bool all = true;
  for (const std::string& name : names) {
    auto it = present.find(name);
    if (it != present.end() && it->second) {
      out += "/usr/bin/" + name + "\n";
    } else {
      all = false;
    }
  }
  return Exits(all ? 0 : 1, out);
}

namespace {

// A dnf whose Python modules are missing, whatever it is asked.
ExecResult DnfCrashes() {
  return Exits(1, "",
               "Traceback (most recent call last):\n"
               "  File \"/usr/bin/dnf\", line 61, in <module>\n"
               "    from dnf.cli import main\n"
               "ModuleNotFoundError: No module named 'dnf'\n");
}

}  // namespace

// `dnf` alone: dnf 4's usage, unless it crashes; dnf5 wants a command.
ExecResult World::State::DnfAlone() {
  if (!traits.dnf_works) return DnfCrashes();
  if (traits.dnf5) return Exits(2, "", dnf::dnf5::kMissingCommand);
  return Exits(0, dnf::Usage());
}

ExecResult World::State::DnfVersion() {
  if (!traits.dnf_works) return DnfCrashes();
  return Exits(0, traits.dnf5 ? dnf::dnf5::kVersion : dnf::kVersion);
}

ExecResult World::State::DnfUnknown(const std::string& command) {
  if (traits.dnf5) {
    return Exits(2, dnf::dnf5::UnknownCommandOut(command), dnf::dnf5::UnknownCommandErr(command));
  }
  return Exits(2, "", "No such command: " + command + ". Please use /usr/bin/dnf --help\n");
}

// "head -c SIZE /dev/zero", SIZE in bytes or with a K, M or G suffix.
ExecResult World::State::Head(const std::string& text) {
  if (text.empty()) return Exits(1, "", "head: only 'head -c SIZE /dev/zero' is simulated\n");
  // The number is read digit by digit, and what follows it has to be one of the three suffixes. An
  // unknown suffix leaves the number unscaled and is refused below, as is a text without digits.
  uint64_t size = 0;
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
    size = size * 10 + static_cast<uint64_t>(text[digits++] - '0');
  }
  const std::string suffix = text.substr(digits);
  if (suffix == "K") size <<= 10;
  if (suffix == "M") size <<= 20;
  if (suffix == "G") size <<= 30;
  if (digits == 0 || (!suffix.empty() && suffix != "K" && suffix != "M" && suffix != "G")) {
    return Exits(1, "", "head: invalid number of bytes: '" + text + "'\n");
  }
  ExecResult result = Exits(0, "");
  // The output is described and not built in full: one block of zero bytes and how often it
  // repeats. 5M gives 5 blocks of 1048576 bytes, 8K gives 2 blocks of 4096, and 100 gives a single
  // byte 100 times. The block divides the size in each case, so no remainder is lost.
  const uint64_t block = size % (1 << 20) == 0 ? (1 << 20) : (size % 4096 == 0 ? 4096 : 1);
  result.out.data = std::string(static_cast<size_t>(std::min<uint64_t>(block, size)), '\0');
  // A size of 0 gives an empty block, which must not be divided by.
  result.out.repeat = result.out.data.empty() ? 0 : size / result.out.data.size();
  return result;
}

// "sleep SECONDS": the command runs that long.
ExecResult World::State::Sleep(const std::string& text) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // The whole text has to be a number: "5s" stops at the s and is refused, and an empty text
  // converts nothing, which leaves end at the start.
  if (end == text.c_str() || *end != '\0' || seconds < 0) {
    return Exits(1, "", "sleep: invalid time interval '" + text + "'\n");
  }
  ExecResult result = Exits(0, "");
  // Nothing waits here; the time goes into the result in whole milliseconds, so 0.25 becomes 250.
  result.duration = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  return result;
}

bool World::State::Write(const std::string& path, const std::string& content) {
  // Behaves like writing to a path in a directory that does not exist: nothing changes, and the
  // caller words the error. An existing file is replaced as a whole.
  if (box->dirs.count(Parent(path)) == 0) return false;
  box->files[path] = content;
  return true;
}

dnf::KeyImport World::State::RepoKey(const std::string& path) const {
  // The vendor's URL stays in place when the file is missing or has no such line.
  dnf::KeyImport key = VendorRpmKey();
  const auto file = box->files.find(path);
  if (file == box->files.end()) return key;
  // The field is searched for with a newline in front, so that it matches only at the start of a
  // line. The added newline lets the first line of the file match too.
  const std::string text = "\n" + file->second;
  const std::string field = "\ngpgkey = ";
  const size_t at = text.find(field);
  if (at == std::string::npos) return key;
  const size_t begin = at + field.size();
  // When the line is the last one and has no newline, the count becomes very large and substr
  // stops at the end of the text.
  key.url = text.substr(begin, text.find('\n', begin) - begin);
  return key;
}

bool World::State::RepoConfigured(const std::string& manager) const {
  // Only the presence of the files counts, not their content. An empty keyring, as CheckKey leaves
  // it without gpg, is therefore enough for apt.
  if (manager == "apt") return box->files.count(kSourceList) && box->files.count(kKeyring);
  if (manager == "zypper") return box->files.count(kZypperRepo) > 0;
  return box->files.count(kYumRepo) > 0;
}

ExecResult World::State::AptUpdate() {
  text::AptSource source = text::AptSource::kNone;
  if (box->files.count(kSourceList)) {
    // Reachability comes before the key: from a repository that cannot be reached there is nothing
    // whose signature could be checked.
    source = !behaviour.repo_reachable     ? text::AptSource::kUnreachable
             : !box->files.count(kKeyring) ? text::AptSource::kUnsigned
                                           : text::AptSource::kListed;
  }
  const std::string err = text::AptUpdateErr(source);
  // The error text decides the exit code, so the two cannot disagree; 100 is the code apt-get
  // gives for errors.
  return Exits(err.empty() ? 0 : 100, text::AptUpdateOut(source), err);
}

// apt-get install --yes [-o OPTION]... NAME...
ExecResult World::State::AptInstall(const Words& args) {
  std::set<std::string> options;
  size_t at = 0;
  // Takes the options from the front in pairs and leaves `at` on the first name. With two options
  // before "wget" it ends at 4. A lone "-o" at the end is not a pair and is handed on as a name.
  for (; at + 1 < args.size() && args[at] == "-o"; at += 2) options.insert(args[at + 1]);
  // Both options have to be given; one of them alone counts as neither.
  const bool keep = options.count("Dpkg::Options::=--force-confdef") &&
                    options.count("Dpkg::Options::=--force-confold");
  return Install("apt", {args.begin() + static_cast<long>(at), args.end()}, keep);
}

// Installs `names` (package names or local package files, which hold the product) with `manager`:
// all or nothing. `keep_conffiles`: dpkg keeps a locally changed configuration file.
ExecResult World::State::Install(const std::string& manager, const std::vector<std::string>& names,
                                 bool keep_conffiles) {
  // The checks come first: unknown names, the version against the installed one, a failing script,
  // broken packages and last the configuration file. The box is not changed before all of them
  // have passed, and that order makes an install all or nothing.
  const bool apt = manager == "apt";
  const bool zypp = manager == "zypper";
  const std::string header = apt    ? text::AptHead()
                             : zypp ? ""
                                    : (manager == "yum" ? text::kYumPlugins : dnf::MetadataAge());
  // An empty list is a success for apt alone; the others report an error.
  if (names.empty()) {
    if (apt) return Exits(0, header + "0 upgraded, 0 newly installed, 0 to remove.\n");
    if (zypp) return Exits(1, "", zypper::kNothingNamed);
    return Exits(1, header, "Error: Need to pass a list of pkgs to install\n");
  }
  // A copy, since the product may be added to it below. `at` would throw for a manager without an
  // entry, so a new one has to be added to kAvailable as well.
  std::set<std::string> available = kAvailable.at(manager);
  // zypper skips a repository whose key it does not trust.
  if (RepoConfigured(manager) && (!zypp || box->rpm_key)) available.insert(kProduct);
  std::vector<std::string> packages;  // the names of what gets installed
  std::string notes;
  bool from_file = false;  // the product comes from a package file
  for (const std::string& name : names) {
    std::string package = name;
    if (name.starts_with("/")) {
      package = kProduct;
      // One path among the names is enough to make this an install from a file, and the product's
      // version then is the file's.
      from_file = true;
      if (apt) notes += text::AptSelecting(package, name);
    } else if (!available.count(name)) {
      // The first unknown name ends the install, however many good names came before it.
      if (apt) return Exits(100, header, "E: Unable to locate package " + name + "\n");
      if (zypp) return Exits(104, zypper::NotFoundOut(name), zypper::NotFoundErr(name));
      if (manager == "yum")
        return Exits(1, header + "No package " + name + " available.\n", "Error: Nothing to do\n");
      return Exits(1, header + "No match for argument: " + name + "\n",
                   "Error: Unable to find a match: " + name + "\n");
    }
    // Keeps the list parallel to `names`, one entry for each; Listed reads both by the same index.
    packages.push_back(package);
  }
  // The product's version that this install would give.
  const std::string version = from_file ? behaviour.file_version : behaviour.released_version;
  // Only the sign is used. A first install counts as newer; with 1.2-1 installed, a file with
  // 1.2-2 gives a value above zero and the same 1.2-1 gives zero.
  const int newer =
      box->product_version.empty() ? 1 : CompareVersions(version, box->product_version);
  // dnf installs an older package file as a downgrade.
  const bool downgrade = from_file && newer < 0 && manager == "dnf";
  // Concerns package files alone. An install of the product by name goes on even when the same
  // version is there.
  if (from_file && newer <= 0 && !downgrade) {
    // Nothing newer to install: apt refuses an older file, yum does nothing, and both report
    // success for the same version, as dnf does.
    if (apt && newer == 0) {
      return Exits(0, header + notes + kProduct + " is already the newest version (" + version +
                          ").\n0 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.\n");
    }
    if (zypp) {
      // The search finds a path, because from_file is set only when one was given. With several
      // files, the first one is reported.
      const auto file = std::find_if(names.begin(), names.end(),
                                     [](const std::string& n) { return n.starts_with("/"); });
      const dnf::Package p = LocalRpm(*file, kProduct);
      return Exits(0, newer == 0 ? zypper::AlreadyInstalled(p) : zypper::Older(p));
    }
    if (apt) {
      // The same version has returned above, so apt gets here only with an older file.
      return Exits(100,
                   header + notes + "The following packages will be DOWNGRADED:\n  " + kProduct +
                       "\n0 upgraded, 0 newly installed, 1 downgraded, 0 to remove and 0 not "
                       "upgraded.\n",
                   "E: Packages were downgraded and -y was used without --allow-downgrades.\n");
    }
    // Left for dnf with the same version and for yum with the same or an older one. For the older
    // one yum prints no line about the package, and the exit code is 0 in either case.
    const Evr evr = SplitVersion(version);
    const std::string same = newer == 0 ? "Package " + kProduct + "-" + evr.version + "-" +
                                              evr.release + ".x86_64 is already installed.\n"
                                        : "";
    return Exits(0, header + same + "Dependencies resolved.\nNothing to do.\nComplete!\n");
  }
  // The script fails on an upgrade but not on a first install. As nothing has been changed yet,
  // the old version stays recorded and the service keeps its state.
  if (from_file && apt && behaviour.file_postinst_fails && !box->product_version.empty()) {
    return Exits(100,
                 text::AptBrokenOut(kProduct, version, notes,
                                    "kestrune postinst: cannot migrate the state directory\n"),
                 text::kAptBrokenErr);
  }
  for (const std::string& package : packages) {
    if (!behaviour.broken_packages.count(package)) continue;
    // The world keeps a version for the product only; other packages show the same 1.0-1 that
    // Listed gives them.
    const std::string broken_version = package == kProduct ? version : "1.0-1";
    if (apt) {
      return Exits(100, text::AptBrokenOut(package, broken_version, notes), text::kAptBrokenErr);
    }
    if (zypp) return Exits(4, zypper::Unresolvable({package, broken_version, "noarch", ""}));
    return Exits(1, header,
                 "Error: \n Problem: conflicting requests\n  - nothing provides "
                 "libsystemd.so.0()(64bit) needed by " +
                     package + "-" + broken_version +
                     ".x86_64\n(try to add '--skip-broken' to skip "
                     "uninstallable packages)\n");
  }
  // A configuration file of the package file that differs from the one on disk.
  const auto conf = box->files.find(kConf);
  // There is no conflict when the box lacks the file or when its content equals the shipped
  // default. Then the default is simply written below.
  const bool conffile_differs = from_file && behaviour.file_ships_conffile &&
                                conf != box->files.end() && conf->second != kMaintainerConf;
  const std::string conffile_note = text::ConffileNote(kConf);
  // dpkg asks here and finds no answer on its standard input, so the install fails and the box
  // stays as it was. The rpm managers do not ask; they go on and leave the new file beside the old
  // one.
  if (conffile_differs && apt && !keep_conffiles) {
    return Exits(100,
                 header + notes + "Setting up " + kProduct + " ...\n" + conffile_note +
                     "   What would you like to do about it ?  Your options are:\n"
                     "    Y or I  : install the package maintainer's version\n"
                     "    N or O  : keep your currently-installed version\n"
                     "      D     : show the differences between the versions\n"
                     "      Z     : start a shell to examine the situation\n"
                     " The default action is to keep your current version.\n"
                     "*** kestrune.conf (Y/I/N/O/D/Z) [default=N] ? ",
                 "dpkg: error processing package " + kProduct +
                     " (--configure):\n end of file on stdin at conffile prompt\n"
                     "Errors were encountered while processing:\n " +
                     kProduct + "\nE: Sub-process /usr/bin/dpkg returned an error code (1)\n");
  }
  std::string warnings;
  if (conffile_differs) {
    // The file on disk is left alone and the shipped default goes next to it under the package
    // manager's own suffix. rpm tells of this in a warning, apt in the note that is added to its
    // output.
    box->files[kConf + (apt ? ".dpkg-dist" : ".rpmnew")] = kMaintainerConf;
    if (!apt) warnings = "warning: " + kConf + " created as " + kConf + ".rpmnew\n";
  } else if (from_file && behaviour.file_ships_conffile) {
    // The file is put into the map directly and not through Write, so the directory has to be
    // added by hand. Without it, Ls would not find the directory and Write would refuse other
    // files in it.
    box->dirs.insert(kConfDir);
    box->files[kConf] = kMaintainerConf;
  }
  // dnf and zypper call Installs themselves, because they have to see the old packages and version
  // first. Returning here also keeps RestartOnUpgrade from running twice.
  if (manager == "dnf") return DnfInstalled(names, packages, version, from_file, warnings);
  if (zypp) return ZypperInstalled(names, packages, version, from_file, warnings);
  Installs(packages, version, from_file);
  // Has to follow Installs, since the restart takes over the build that is recorded as installed.
  warnings += RestartOnUpgrade(from_file);
  if (!apt) return Exits(0, text::YumInstalled(packages), warnings);
  return Exits(0,
               text::AptInstalled(packages, notes,
                                  conffile_differs ? conffile_note + text::kConffileKept : ""),
               warnings);
}

std::vector<dnf::Package> World::State::Listed(const std::vector<std::string>& names,
                                               const std::vector<std::string>& packages,
                                               const std::string& released, bool& upgrade) const {
  std::vector<dnf::Package> listed;
  upgrade = false;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].starts_with("/")) {
      listed.push_back(LocalRpm(names[i], packages[i]));
      // Asks whether the package was there before this install, so callers have to call Listed
      // ahead of Installs. Afterwards each package file would look like an upgrade.
      upgrade = upgrade || box->packages.count(packages[i]) > 0;
    } else {
      listed.push_back(
          {packages[i], packages[i] == kProduct ? released : "1.0-1", "noarch", "pelkanova"});
    }
  }
  return listed;
}

ExecResult World::State::DnfInstalled(const std::vector<std::string>& names,
                                      const std::vector<std::string>& packages,
                                      const std::string& version, bool from_file,
                                      const std::string& warnings) {
  const dnf::Package released = ReleasedRpm();
  bool upgrade = false;
  const std::vector<dnf::Package> listed = Listed(names, packages, kReleased, upgrade);
  // Compared before Installs overwrites the old version, which would make the two equal.
  const bool downgrade =
      upgrade && CompareVersions(version, box->product_version) < 0;  // an older package file
  Installs(packages, version, from_file);
  // The call restarts the service as a side effect and returns only the error text of that. It
  // comes after Installs, so that the new build is the one that starts.
  const std::string scriptlet = behaviour.upgrade_scriptlet + RestartOnUpgrade(from_file);
  std::string out;
  // The texts for an upgrade and a downgrade describe one package. A file installed along with
  // other packages is listed as an ordinary install, without the scriptlet's output.
  if (upgrade && listed.size() == 1) {
    out = downgrade ? dnf::Downgrade(listed.front(), released, scriptlet)
                    : dnf::Upgrade(listed.front(), released, scriptlet);
  } else {
    // The first package fetched from the vendor's repository brings the import of its key.
    const bool fetched = std::any_of(listed.begin(), listed.end(), [](const dnf::Package& p) {
      // The mark that LocalRpm gives to package files; anything else came from a repository.
      return p.repository != "@commandline";
    });
    std::optional<dnf::KeyImport> key;
    // Has to be decided before the next line sets rpm_key. The first fetch thus shows the import
    // of the key, and later ones find it known and do not.
    if (fetched && !box->rpm_key) key = RepoKey(kYumRepo);
    box->rpm_key = box->rpm_key || fetched;
    out = (fetched ? "" : dnf::MetadataAge()) + dnf::Install(listed, key);
  }
  return Exits(0, out, warnings);
}

// zypper lists what rpm prints, Debian's warning first and a scriptlet's output after it.
ExecResult World::State::ZypperInstalled(const std::vector<std::string>& names,
                                         const std::vector<std::string>& packages,
                                         const std::string& version, bool from_file,
                                         const std::string& warnings) {
  bool upgrade = false;
  const std::vector<dnf::Package> listed = Listed(names, packages, version, upgrade);
  Installs(packages, version, from_file);
  const std::string rpm = zypper::kRpmWarning + warnings;
  // Called after Installs for the same reason as in DnfInstalled: the restart has to start the new
  // build.
  const std::string scriptlet = behaviour.upgrade_scriptlet + RestartOnUpgrade(from_file);
  const std::string out = upgrade && listed.size() == 1
                              ? zypper::Upgraded(listed.front(), rpm + scriptlet)
                              : zypper::Installed(listed, rpm);
  // The warnings are part of the standard output here, whereas dnf and yum return them as error
  // text.
  return Exits(0, out);
}

void World::State::Installs(const std::vector<std::string>& packages, const std::string& version,
                            bool from_file) {
  for (const std::string& package : packages) {
    box->packages.insert(package);
    // Other packages are remembered by name only; what follows is about the product.
    if (package != kProduct) continue;
    box->product_version = version;
    // Notes the origin of the installed build. The running one stays as it is until Start copies
    // this over.
    box->product_from_file = from_file;
    if (behaviour.package_creates_conf_dir) box->dirs.insert(kConfDir);
  }
}

ExecResult World::State::Getent(const std::string& host) {
  // Counts each probe, whatever host it asks for and whether or not it resolves.
  ++box->probes;
  const int failures = behaviour.unresolved_probes;
  // With unresolved_probes at 2, the first two probes fail and the third succeeds; at 0 the first
  // one already does. A negative number means that names do not resolve at all.
  const bool resolves = failures >= 0 && box->probes > failures;
  if (!resolves || (host != text::ProbeHost() && host != text::RepoHost())) return Exits(2, "");
  return Exits(0, text::Resolved(host));
}

void World::State::SaveKey() {
  box->files[kKeyPath] = text::kKey;
  // The key file has the same content in both cases. The behaviour alone decides whether the later
  // check will find the expected digest or another one.
  box->key_digest = behaviour.key_matches ? settings::kRepoKeySha256 : kOtherDigest;
}

// wget URL: only the vendor's key is there to fetch.
ExecResult World::State::Wget(const std::string& url) {
  // Reachability is tested first, because a missing file can be reported only by a server that
  // answers. The codes are wget's: 4 for a network failure, 8 for an error response.
  if (!behaviour.repo_reachable) return Exits(4, "", text::WgetUnresolved(url));
  if (url != text::KeyUrl()) return Exits(8, "", text::WgetNotFound(url));
  SaveKey();
  return Exits(0, "", text::WgetSaved(url, text::kKey.size()));
}

// curl --fail --silent --show-error --location --remote-name URL: silent unless it fails.
ExecResult World::State::Curl(const std::string& url) {
  // The order is that of Wget, with curl's own codes: 6 for a host that does not resolve, 22 for
  // an HTTP error under --fail.
  if (!behaviour.repo_reachable) return Exits(6, "", text::CurlUnresolved());
  if (url != text::KeyUrl()) return Exits(22, "", text::kCurlNotFound);
  SaveKey();
  return Exits(0, "");
}

std::optional<ExecResult> World::State::KeyCheckFailure(const std::string& digest) const {
  // The missing file is told apart from a wrong digest, since sha256sum words the two differently.
  // This comes first because the recorded digest means nothing without a file.
  if (!box->files.count(kKeyPath)) {
    return Exits(1, kKeyName + ": FAILED open or read\n",
                 "sha256sum: " + kKeyName +
                     ": No such file or directory\n"
                     "sha256sum: WARNING: 1 listed file could not be read\n");
  }
  // Compares text with text: the digest from the command line against the one SaveKey recorded.
  // The file's content is not hashed.
  if (digest != box->key_digest) return Exits(1, text::kKeyMismatchOut, text::kKeyMismatchErr);
  return std::nullopt;
}

// echo '<digest> <key>' | sha256sum -c && gpg --dearmor < <key> > <keyring>: the shell creates
// the keyring before gpg runs, and the line exits with gpg's status.
ExecResult World::State::CheckKey(const std::string& digest) {
  if (auto failure = KeyCheckFailure(digest)) return *failure;
  const std::string ok = kKeyName + ": OK\n";
  if (!box->packages.count("gpg")) {
    box->files[kKeyring] = "";
    return Exits(127, ok, "bash: line 1: gpg: command not found\n");
  }
  if (!behaviour.gpg_dearmors) {
    box->files[kKeyring] = "";
    // gpg runs after sha256sum has ended: its complaint comes after sha256sum's line.
    ExecResult failed = Exits(2, ok, text::kGpgNoData);
    failed.err.after_other = true;
    return failed;
  }
  box->files[kKeyring] = kBinaryKey;
  return Exits(0, ok);
}

// echo '<digest> <key>' | sha256sum -c && rpm --import <key>
ExecResult World::State::ImportRpmKey(const std::string& digest) {
  if (auto failure = KeyCheckFailure(digest)) return *failure;
  // From here on zypper accepts the repository and its refresh can succeed, and dnf no longer
  // shows an import of the key.
  box->rpm_key = true;
  return Exits(0, kKeyName + ": OK\n");
}

// zypper refresh: without a trusted key for the repository, zypper asks and reads no answer.
ExecResult World::State::ZypperRefresh() {
  // The tests build on each other: a repository has to be configured, then reachable, and only
  // then does its key matter.
  if (!RepoConfigured("zypper")) return Exits(6, zypper::kNoRepositories);
  const std::string baseurl = "https://" + text::RepoHost() + "/stable/x86_64/main";
  if (!behaviour.repo_reachable) {
    return Exits(4, zypper::RefreshUnreachableOut(text::kRepoName),
                 zypper::RefreshUnreachableErr(text::kRepoName, baseurl, text::RepoHost()));
  }
  if (!box->rpm_key) {
    return Exits(4, zypper::RefreshUntrustedOut(RepoKey(kZypperRepo)),
                 zypper::RefreshUntrustedErr(text::kRepoName, baseurl));
  }
  // The old value is read before it is set, so the first successful refresh reports fetched
  // metadata and later ones report it as up to date. A failed refresh returns above and does not
  // count.
  const bool again = box->zypper_refreshed;
  box->zypper_refreshed = true;
  return Exits(0, again ? zypper::UpToDate(text::kRepoName) : zypper::Refreshed(text::kRepoName));
}

ExecResult World::State::Tee(const std::string& text, const std::string& path) {
  // tee copies its input to the standard output even when it cannot open the file, so the line is
  // returned in both cases and only the exit code and error differ.
  const std::string line = text + "\n";
  if (!Write(path, line)) {
    return Exits(1, line, "tee: " + path + ": No such file or directory\n");
  }
  return Exits(0, line);
}

ExecResult World::State::EchoToFile(const std::string& quoted, const std::string& path) {
  // EchoE turns the quoted text into what is written. The output is redirected, so nothing is
  // printed on success.
  if (!Write(path, EchoE(quoted))) {
    return Exits(1, "", "bash: line 1: " + path + ": No such file or directory\n");
  }
  return Exits(0, "");
}

ExecResult World::State::Cat(const std::string& path) {
  auto it = box->files.find(path);
  if (it == box->files.end()) {
    return Exits(1, "", "cat: " + path + ": No such file or directory\n");
  }
  return Exits(0, it->second);
}

ExecResult World::State::Ls(const std::string& dir_arg) {
  // Directories are kept without a trailing slash, so the argument has to lose its own before the
  // lookup. The error message quotes it as it was given.
  const std::string dir = WithoutTrailingSlash(dir_arg);
  if (!box->dirs.count(dir)) {
    return Exits(2, "", "ls: cannot access '" + dir_arg + "': No such file or directory\n");
  }
  // Takes the files whose parent is this very directory, sorted by name through the map.
  // Subdirectories and the files in them are not listed.
  std::map<std::string, size_t> files;
  for (const auto& [path, content] : box->files) {
    if (Parent(path) == dir) files[path.substr(dir.size() + 1)] = content.size();
  }
  return Exits(0, text::Listing(files));
}

// `<manager> check-update || true`: whatever check-update reports, the line exits 0.
ExecResult World::State::CheckUpdate(const std::string& manager) {
  // Asked here because Shell, unlike Answer, does not go through Present. The message of the shell
  // is kept, but "|| true" turns the exit code into 0.
  if (!(manager == "dnf" ? traits.dnf : traits.yum)) {
    return Exits(0, "", "bash: line 1: " + manager + ": command not found\n");
  }
  const std::string repo_id = "pelkanova";
  // An unreachable vendor repository matters only once it is configured; before that the package
  // manager does not know of it.
  if (!behaviour.repo_reachable && RepoConfigured(manager)) {
    return Exits(0, "Pelkanova Repository - Stable           0.0  B/s |   0  B     00:00\n",
                 "Errors during downloading metadata for repository '" + repo_id +
                     "':\n  - Curl error (6): Couldn't resolve host name for https://" +
                     text::RepoHost() +
                     "/stable/x86_64/main/repodata/repomd.xml\n"
                     "Error: Failed to download metadata for repo '" +
                     repo_id + "': Cannot download repomd.xml\n");
  }
  // Freshly downloaded metadata: dnf gives no note on its age.
  std::string out = dnf::RepositoryFetched(text::kRepoName);
  // Holds the exit code that check-update itself would give: 0 for no updates, 100 for available
  // ones. Any other value stands for a check that failed. Since the line ends in "|| true", the
  // difference shows only in the texts.
  switch (behaviour.check_update_status) {
    case 0:
      return Exits(0, out);
    case 100:
      return Exits(0, out +
                          "\nca-certificates.noarch        2024.2.69_v8.0.303-1.0        "
                          "updates\nopenssl-libs.x86_64           1:3.1.4-3                  "
                          "   updates\n");
    default:
      return Exits(0, out,
                   "Error: Failed to download metadata for repo 'updates': Cannot "
                   "download repomd.xml: Cannot download repodata/repomd.xml: All "
                   "mirrors were tried\n");
  }
}

ExecResult World::State::Start(const std::string& service, bool restart) {
  const std::string unit = service + ".service";
  if (!UnitExists(service)) {
    return Exits(5, "",
                 "Failed to " + std::string(restart ? "restart " : "start ") + unit + ": Unit " +
                     unit + " not found.\n");
  }
  // Starting a running service changes nothing: the old build goes on and its run keeps its ID.
  if (box->active && !restart) return Exits(0, "");
  // The installed build starts, with a new ID for its run.
  box->running_from_file = box->product_from_file;
  // Origin and version are copied before CurrentService is asked, as its answer depends on the
  // build that now runs.
  box->running_version = box->product_version;
  ++box->invocations;
  const Service how = CurrentService();
  box->start_tried = true;
  box->failed_later = false;
  // A service of the kind kDiesAfterStart is left out here: its start reports success, yet it is
  // not active afterwards. One that fails to start is inactive too, but returns an error.
  box->active =
      how == Service::kRuns || how == Service::kDiesLater || how == Service::kRestartedLater;
  if (how == Service::kFailsToStart) return Exits(1, "", text::StartFailed(service));
  return Exits(0, "");
}

std::string World::State::MainStart() const {
  return text::MainStart(box->invocations + box->restarts);
}

// The properties in the order of systemd's bus, which is the order of its answer whatever the
// order asked: NRestarts (235), ExecMainStartTimestampMonotonic and InvocationID (232). The
// service's ID is that of its last start, which systemd keeps when that start failed; empty
// before the first start. A property this systemd lacks is left out, and so is one not asked for.
ExecResult World::State::Show(const Words& args) {
  std::set<std::string> asked;
  bool value_only = false;
  std::string service;
  for (const std::string& arg : args) {
    if (arg == "--value") {
      if (traits.systemd < 230) return Exits(1, "", "systemctl: unrecognized option '--value'\n");
      value_only = true;
    } else if (arg.starts_with("--property=")) {
      std::string names = arg.substr(std::string("--property=").size());
      for (size_t at = 0; at <= names.size();) {
        const size_t comma = std::min(names.find(',', at), names.size());
        asked.insert(names.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (arg.starts_with("-")) {
      return Exits(1, "", "systemctl: unrecognized option '" + arg + "'\n");
    } else {
      service = arg;
    }
  }
  const bool started = UnitExists(service) && box->invocations > 0;
  const std::vector<std::pair<std::string, std::string>> properties = {
      {"NRestarts", traits.systemd >= 235 ? std::to_string(box->restarts) : ""},
      {"ExecMainStartTimestampMonotonic", started ? MainStart() : "0"},
      {"InvocationID", started ? text::InvocationId(box->invocations) : ""},
  };
  std::string out;
  for (const auto& [name, value] : properties) {
    if (!asked.empty() && !asked.count(name)) continue;
    if ((name == "NRestarts" && traits.systemd < 235) ||
        (name == "InvocationID" && traits.systemd < 232)) {
      continue;
    }
    out += (value_only ? "" : name + "=") + value + "\n";
  }
  return Exits(0, out);
}

std::string World::State::RestartOnUpgrade(bool from_file) {
  // Leaves a stopped service stopped, and does nothing for a product from the repository.
  if (!from_file || !box->active || !behaviour.upgrade_restarts) return "";
  // Only the error text is handed on. A restart that fails does not make the install fail, but the
  // service is then inactive.
  return Start(kProduct, true).err.data;
}

ExecResult World::State::Status(const std::string& service) {
  if (!UnitExists(service)) {
    return Exits(4, "", "Unit " + service + ".service could not be found.\n");
  }
  // An active service comes first, even if it has failed and been restarted. Otherwise a failed
  // start or a later failure gives the failed state, and a service that ended by itself right
  // after its start counts as stopped.
  text::UnitState state = text::UnitState::kNeverStarted;
  if (box->active) {
    state = text::UnitState::kActive;
  } else if (box->start_tried &&
             (CurrentService() == Service::kFailsToStart || box->failed_later)) {
    state = text::UnitState::kFailed;
  } else if (box->start_tried) {
    state = text::UnitState::kStopped;
  }
  return Exits(text::StatusCode(state), text::Status(service, state, name));
}

// The watch of a started service for `seconds`: its state and systemd's restarts meanwhile.
// The watch takes no time here; the service's lifetime decides what `seconds` would have shown.
ExecResult World::State::Watch(const std::string& service, const std::string& seconds_text) {
  const int seconds = std::stoi(seconds_text);
  int restarted = 0;
  std::string state = "inactive";
  if (UnitExists(service) && box->active) {
    state = "active";
    const int lifetime = std::max(behaviour.service_lifetime, 1);
    if (CurrentService() == Service::kDiesLater && seconds >= lifetime) {
      box->active = false;
      box->failed_later = true;
      state = "failed";
    } else if (CurrentService() == Service::kRestartedLater) {
      // Each run lasts the lifetime, and systemd starts the next one a second after a failure.
      for (int restart_at = lifetime + 1; restart_at <= seconds; restart_at += lifetime + 1) {
        ++restarted;
      }
      box->restarts += restarted;
      box->failed_later = restarted > 0;
    }
  } else if (UnitExists(service) && box->start_tried &&
             CurrentService() != Service::kDiesAfterStart) {
    state = "failed";
  }
  const int code = state == "active" && restarted == 0 ? 0 : 1;
  // Without systemd's count, the watch sees only whether the main process started again.
  if (traits.systemd < 235) {
    return Exits(code, text::WatchReportUncounted(service, state, restarted > 0, seconds));
  }
  return Exits(code, text::WatchReport(service, state, restarted, seconds));
}

ExecResult World::State::DpkgQuery(const std::string& format, const std::string& package) {
  // Answers for the product alone, the one package whose version the world records.
  if (package != kProduct || box->product_version.empty()) {
    return Exits(1, "", "dpkg-query: no packages found matching " + package + "\n");
  }
  return Exits(0,
               Formatted(format, {{"${Package}", kProduct}, {"${Version}", box->product_version}}));
}

ExecResult World::State::RpmQuery(const std::string& format, const std::string& package) {
  if (package != kProduct || box->product_version.empty()) {
    // rpm says this on its standard output, whereas dpkg-query uses the error output.
    return Exits(1, "package " + package + " is not installed\n");
  }
  return Exits(0, Formatted(format, RpmFields(box->product_version)));
}

ExecResult World::State::Journalctl(const std::string& service) {
  if (!UnitExists(service) || !box->start_tried) return Exits(0, "-- No entries --\n");
  // Carries the version that was started, which may be older than the installed one after an
  // upgrade without a restart.
  const text::Journal journal{name, service, box->running_version};
  std::string out = journal.Starting();
  // The journal is put together from the state of the box at each call; nothing is logged while
  // things happen. What it shows therefore follows the behaviour set at the moment of the call.
  switch (CurrentService()) {
    case Service::kRuns:
      out += journal.Started();
      break;
    case Service::kDiesLater:
      out += journal.Started() + (box->failed_later ? journal.FailedLater() : "");
      break;
    case Service::kRestartedLater:
      out += journal.Started();
      // Each restart adds a failure, the restart itself and a new start. With 2 restarts the
      // journal holds three starts, the first of them from before the loop.
      for (int n = 1; n <= box->restarts; ++n) {
        out +=
            journal.FailedLater() + journal.Restarted(n) + journal.Starting() + journal.Started();
      }
      break;
    case Service::kFailsToStart:
      out += journal.FailedToStart();
      break;
    case Service::kDiesAfterStart:
      out += journal.StoppedAtOnce();
      break;
  }
  return Exits(0, out);
}

dnf::Package ReleasedRpm() { return {kProduct, kReleased, "noarch", "pelkanova"}; }
dnf::KeyImport VendorRpmKey() { return kDnfKey; }

dnf::Package LocalRpm(const std::string& path, const std::string& name) {
  // "/tmp/agent-1.4.0-1.x86_64.rpm" for the name "agent" becomes "agent-1.4.0-1.x86_64" here. The
  // last dot then splits off the architecture x86_64, and the version is 1.4.0-1, the text between
  // the name's dash and that dot.
  std::string file = path.substr(path.rfind('/') + 1);
  if (file.ends_with(".rpm")) file.resize(file.size() - 4);
  const size_t dot = file.rfind('.');
  // These values remain for a file that is not named NAME-VERSION.ARCH, such as "/tmp/agent.rpm".
  // They serve the listings only; the version that gets installed is the behaviour's.
  dnf::Package p{name, "0-0", "noarch", "@commandline"};
  if (dot != std::string::npos && file.starts_with(name + "-")) {
    p.arch = file.substr(dot + 1);
    p.version = file.substr(name.size() + 1, dot - name.size() - 1);
  }
  return p;
}

World::World() : state_(std::make_shared<State>()) {
  const ImageTraits apt{.apt = true};
  // Fedora's container images come without `which`.
  const ImageTraits dnf{.which = false, .dnf = true};
  // Fedora 41 and later: dnf and yum are dnf5.
  const ImageTraits dnf5{.which = false, .dnf = true, .dnf5 = true, .yum = true};
  const ImageTraits el_dnf{.dnf = true, .yum = true};  // yum is dnf's alias there
  // CentOS 7 and Amazon Linux 2: yum 3 and systemd 219.
  const ImageTraits yum{.yum = true, .systemd = 219};
  const ImageTraits zypper{.zypper = true};
  // An openSUSE system without the curl program (zypper has only its library).
  const ImageTraits zypper_without_curl{.zypper = true, .curl = false};
  state_->images = {
      {"debian/bookworm", apt},
      {"debian/trixie", apt},
      {"debian/bullseye", apt},
      {"debian/12", apt},
      {"ubuntu/focal", apt},
      {"ubuntu/jammy", apt},
      {"ubuntu/noble", apt},
      {"fedora/44", dnf5},
      {"fedora/43", dnf5},
      {"fedora/39", dnf},
      {"fedora/40", dnf},
      {"fedora/38", dnf},
      {"rockylinux/9", el_dnf},
      {"rockylinux/8", el_dnf},
      {"almalinux/9", el_dnf},
      {"centos/10-Stream", el_dnf},
      {"centos/9-Stream", el_dnf},
      {"amazonlinux/2023", el_dnf},
      {"centos/7", yum},
      {"amazonlinux/2", yum},
      {"opensuse/16.0", zypper},
      {"opensuse/16.0/nocurl", zypper_without_curl},
      {"opensuse/15.5", zypper},
      {"opensuse/15.6", zypper},
      {"opensuse/tumbleweed", zypper},
      {"alpine/3.19", ImageTraits{}},
  };
}

// Adds an image or replaces the traits of a known one as a whole.
void World::SetImage(const std::string& alias, ImageTraits traits) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->images[alias] = traits;
}

// Replaces all settings at once, so to change a single one, take the copy from behaviour(), alter
// it and set it again. Boxes keep their state; the next command sees the new behaviour.
void World::SetBehaviour(Behaviour behaviour) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->behaviour = std::move(behaviour);
}

Behaviour World::behaviour() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->behaviour;
}

void World::Script(Scripted scripted) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // The count starts at 0, so commands that ran before the script was added do not use up its skip
  // or times.
  state_->scripts.push_back({std::move(scripted), 0});
}

void World::PutFile(const std::string& instance, const std::string& path,
                    const std::string& content) {
  std::lock_guard<std::mutex> lock(state_->mu);
  Box& box = state_->boxes[instance];
  // Adds each directory above the file: "/a/b/c" brings "/a/b" and "/a". The commands' own Write
  // does not do this and fails instead, so a test can place files where a command could not.
  for (std::string dir = Parent(path); dir != "/"; dir = Parent(dir)) box.dirs.insert(dir);
  box.files[path] = content;
}

ExecHandler World::Handler() const {
  // The handler keeps the state and not the World, so it goes on working after the World is gone,
  // and all handlers of one World share the same boxes.
  std::shared_ptr<State> state = state_;
  return
      [state](const std::string& instance, const std::string& image,
              const std::vector<std::string>& argv) { return state->Run(instance, image, argv); };
}

std::vector<std::vector<std::string>> World::Commands(const std::string& instance) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Uses find, as indexing would create a box for an instance that has not run anything.
  auto it = state_->boxes.find(instance);
  return it == state_->boxes.end() ? std::vector<std::vector<std::string>>{} : it->second.commands;
}

std::optional<std::string> World::File(const std::string& instance, const std::string& path) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto box = state_->boxes.find(instance);
  // An instance without a box and a box without the file both give nullopt. A file that exists but
  // is empty gives an empty string.
  if (box == state_->boxes.end()) return std::nullopt;
  auto file = box->second.files.find(path);
  if (file == box->second.files.end()) return std::nullopt;
  return file->second;
}

std::string World::ProductVersion(const std::string& instance) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->boxes.find(instance);
  // The empty string stands for an unknown instance as well as for a box without the product.
  return it == state_->boxes.end() ? std::string() : it->second.product_version;
}

std::set<std::string> World::Installed(const std::string& instance) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->boxes.find(instance);
  // Holds only what Install has added; programs that the image brings along are not among them.
  return it == state_->boxes.end() ? std::set<std::string>{} : it->second.packages;
}

bool World::RpmKeyImported(const std::string& instance) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->boxes.find(instance);
  return it != state_->boxes.end() && it->second.rpm_key;
}

// The temporary World ends with this call, and its state lives on in the returned handler. Each
// call gives a separate world with the default behaviour and no scripts.
ExecHandler HealthyWorldHandler() { return World().Handler(); }

}  // namespace fake
