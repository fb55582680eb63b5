#include "world.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <utility>

#include "build_settings.h"
#include "dnf_output.h"

namespace fake {

namespace {

const std::vector<std::string> kTimeLimit = {"/usr/bin/timeout", "-k", "5"};
constexpr int kLimitSeconds = 120;

const std::string kRepoHost = settings::kRepoHost;
const std::string kProbeHost = settings::kNetworkProbeHost;
const std::string kKeyName = "pelkanova-archive_compat.key";
const std::string kKeyUrl = "https://" + kRepoHost + "/" + kKeyName;
const std::string kKeyPath = "/root/" + kKeyName;  // commands run in /root
const std::string kKeyring = "/etc/apt/trusted.gpg.d/pelkanova-archive_compat.gpg";
const std::string kSourceList = "/etc/apt/sources.list.d/pelkanova.list";
const std::string kYumRepo = "/etc/yum.repos.d/pelkanova.repo";
const std::string kConfDir = "/etc/kestrune";
const std::string kConf = kConfDir + "/kestrune.conf";
// The configuration that a package file with a configuration file ships.
const std::string kMaintainerConf =
    "# Kestrune configuration, the package's default\n[agent]\n  interval = \"10s\"\n";
const std::string kProduct = "kestrune";
// The released version, as the vendor's rpm repository lists it.
const std::string kReleased = Behaviour().released_version;
// A digest that is not the built-in one: that of a key the vendor has since replaced.
const std::string kOtherDigest = "9c56cc51b374c3ba189210d5b6d4bf57790d351c96c47c02190ecf1e430635ab";

const std::string kArmouredKey =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"
    "mQINBGXk2wEBEADLp0u3pNw8xK1pvA6tU0rj5Yh2M4Fv8cQm9yZs3LbW7oJ2EaQd\n"
    "Pelkanova archive signing key <archive@pelkanova.com>\n"
    "=k4Tz\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";
const std::string kRepoName = "Pelkanova Repository - Stable";
const dnf::KeyImport kDnfKey = {kRepoName, "1C3F5E79",
                                "Pelkanova archive signing key <archive@pelkanova.com>",
                                "5B1E 9C0D 7A24 3F68 E01C 2D47 4D6E 2A8B 1C3F 5E79", kKeyUrl};
const std::string kBinaryKey = std::string("\x99\x02\x0d\x04\x65\xe4\xdb\x01", 8) + "pelkanova";

// One container as the world sees it: its files, directories and packages.
struct Box {
  bool initialised = false;
  std::map<std::string, std::string> files;
  std::set<std::string> dirs = {"/", "/root", "/etc", "/tmp"};
  std::set<std::string> packages;
  std::string key_digest;         // digest of the downloaded key file
  bool dnf_key_imported = false;  // dnf has imported the repository's key
  int probes = 0;
  std::string product_version;     // empty: the product is not installed
  bool product_from_file = false;  // the installed product came from a package file
  bool start_tried = false;
  bool active = false;
  bool failed_later = false;  // the service failed after it had started
  int restarts = 0;           // systemd's restart counter of the service
  std::vector<std::vector<std::string>> commands;
};

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Join(const std::vector<std::string>& items, size_t from, const std::string& sep) {
  std::string out;
  for (size_t i = from; i < items.size(); ++i) out += (i > from ? sep : "") + items[i];
  return out;
}

ExecResult NotFound(const std::string& program) {
  return Exits(127, "", "bash: " + program + ": command not found\n");
}

ExecResult ShellNotFound(const std::string& program) {
  return Exits(127, "", "bash: line 1: " + program + ": command not found\n");
}

// The text of a double-quoted shell word after the shell and then `echo -e` have read it.
std::string EchoE(const std::string& quoted) {
  std::string word;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size() &&
        std::string("$`\"\\\n").find(quoted[i + 1]) != std::string::npos) {
      word += quoted[++i];
    } else {
      word += quoted[i];
    }
  }
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\\' || i + 1 == word.size()) {
      out += word[i];
      continue;
    }
    switch (word[++i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      case 'c':
        return out;
      default:
        out += '\\', out += word[i];
    }
  }
  return out + "\n";
}

// dpkg's order of version strings, for the part of a version without its epoch: runs of
// non-digits compare character by character (letters before other characters, '~' before
// everything, even the end), runs of digits by their value.
int CharOrder(char c) {
  if (std::isdigit(static_cast<unsigned char>(c))) return 0;
  if (std::isalpha(static_cast<unsigned char>(c))) return c;
  if (c == '~') return -1;
  return c ? c + 256 : 0;
}

int CompareFragment(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    int first_diff = 0;
    while ((i < a.size() && !std::isdigit(static_cast<unsigned char>(a[i]))) ||
           (j < b.size() && !std::isdigit(static_cast<unsigned char>(b[j])))) {
      const int ac = i < a.size() ? CharOrder(a[i]) : 0;
      const int bc = j < b.size() ? CharOrder(b[j]) : 0;
      if (ac != bc) return ac - bc;
      ++i, ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    while (i < a.size() && j < b.size() && std::isdigit(static_cast<unsigned char>(a[i])) &&
           std::isdigit(static_cast<unsigned char>(b[j]))) {
      if (!first_diff) first_diff = a[i] - b[j];
      ++i, ++j;
    }
    if (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i]))) return 1;
    if (j < b.size() && std::isdigit(static_cast<unsigned char>(b[j]))) return -1;
    if (first_diff) return first_diff;
  }
  return 0;
}

// A version as epoch, upstream version and revision (or rpm's version and release).
struct Evr {
  std::string epoch, version, release;
};

Evr Split(const std::string& full) {
  Evr evr;
  std::string rest = full;
  if (const size_t colon = rest.find(':'); colon != std::string::npos) {
    evr.epoch = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
  }
  const size_t dash = rest.rfind('-');
  evr.version = rest.substr(0, dash);
  if (dash != std::string::npos) evr.release = rest.substr(dash + 1);
  return evr;
}

// Below zero when `a` is older than `b`, zero when they are the same version, above when newer.
int CompareVersions(const std::string& a, const std::string& b) {
  const Evr x = Split(a), y = Split(b);
  const long ex = std::atol(x.epoch.c_str()), ey = std::atol(y.epoch.c_str());
  if (ex != ey) return ex < ey ? -1 : 1;
  if (int c = CompareFragment(x.version, y.version)) return c;
  return CompareFragment(x.release, y.release);
}

// `format` with each of `fields` ("${Version}", "%{EPOCH}", ...) replaced and each backslash-n
// turned into a newline, as dpkg-query and rpm read their query formats.
std::string Formatted(std::string format, const std::map<std::string, std::string>& fields) {
  for (const auto& [field, value] : fields) {
    for (size_t at = format.find(field); at != std::string::npos;
         at = format.find(field, at + value.size())) {
      format.replace(at, field.size(), value);
    }
  }
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '\\' && i + 1 < format.size() && format[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// The fields of an rpm query format for `version`: no epoch shows as "(none)".
std::map<std::string, std::string> RpmFields(const std::string& version) {
  const Evr evr = Split(version);
  return {{"%{EPOCH}", evr.epoch.empty() ? "(none)" : evr.epoch},
          {"%{VERSION}", evr.version},
          {"%{RELEASE}", evr.release}};
}

// The shell command line that watches `service` for `seconds` (see the container's service
// check); the world knows it by this exact text.
std::string SettleScript(const std::string& service, const std::string& seconds) {
  const std::string restarts = "$(systemctl show --property=NRestarts --value " + service + ")";
  return "n0=" + restarts + "; sleep " + seconds + "; state=$(systemctl is-active " + service +
         "); n1=" + restarts + "; echo \"" + service +
         ": $state, restarted $((n1 - n0)) times in " + seconds +
         " s\"; [ \"$state\" = active ] && [ \"$n1\" = \"$n0\" ]";
}

// The service and the seconds of a watch command line; nullopt for any other line.
std::optional<std::pair<std::string, int>> ParseSettle(const std::string& script) {
  const std::string head = "n0=$(systemctl show --property=NRestarts --value ";
  if (!StartsWith(script, head)) return std::nullopt;
  const size_t close = script.find(')', head.size());
  const std::string sleep = "; sleep ";
  if (close == std::string::npos || script.compare(close + 1, sleep.size(), sleep) != 0) {
    return std::nullopt;
  }
  const std::string service = script.substr(head.size(), close - head.size());
  size_t at = close + 1 + sleep.size();
  std::string seconds;
  while (at < script.size() && std::isdigit(static_cast<unsigned char>(script[at]))) {
    seconds += script[at++];
  }
  if (seconds.empty() || seconds.size() > 4 || script != SettleScript(service, seconds)) {
    return std::nullopt;
  }
  return std::make_pair(service, std::stoi(seconds));
}

// The time limit that `command` must run under, in seconds: a watch adds its own sleep.
int LimitFor(const std::vector<std::string>& command) {
  if (command.size() == 4 && command[0] == "bash" && command[1] == "-c" && command[2] == "--") {
    if (auto settle = ParseSettle(command[3])) return kLimitSeconds + settle->second;
  }
  return kLimitSeconds;
}

}  // namespace

ExecResult Exits(int code, std::string out, std::string err) {
  ExecResult result;
  result.exit_code = code;
  result.out.data = std::move(out);
  result.err.data = std::move(err);
  return result;
}

struct World::State {
  mutable std::mutex mu;
  std::map<std::string, ImageTraits> images;
  Behaviour behaviour;
  struct Script {
    Scripted scripted;
    int seen = 0;
  };
  std::vector<Script> scripts;
  std::map<std::string, Box> boxes;

  ExecResult Run(const std::string& instance, const std::string& image,
                 const std::vector<std::string>& argv);

 private:
  // Everything below runs with `mu` held, for one command of one box.
  ExecResult Answer(const std::vector<std::string>& argv);
  ExecResult Shell(const std::string& script);
  ExecResult Which(const std::vector<std::string>& argv);
  // The small tools that benchmarks and demos run.
  ExecResult True(const std::vector<std::string>& argv);
  ExecResult Head(const std::vector<std::string>& argv);
  ExecResult Sleep(const std::vector<std::string>& argv);
  ExecResult Dnf(const std::vector<std::string>& argv);
  ExecResult Yum(const std::vector<std::string>& argv);
  ExecResult AptGet(const std::vector<std::string>& argv);
  ExecResult Install(const std::string& manager, const std::vector<std::string>& names,
                     bool keep_conffiles = false);
  // The success of `dnf install -y NAMES`, which installs `packages` (the product at `version`),
  // with rpm's `warnings`.
  ExecResult DnfInstalled(const std::vector<std::string>& names,
                          const std::vector<std::string>& packages, const std::string& version,
                          bool from_file, const std::string& warnings);
  ExecResult Getent(const std::vector<std::string>& argv);
  ExecResult Wget(const std::vector<std::string>& argv);
  ExecResult CheckKey(const std::string& digest);
  ExecResult Tee(const std::string& text, const std::string& path);
  ExecResult EchoToFile(const std::string& quoted, const std::string& path);
  ExecResult Cat(const std::string& path);
  ExecResult Ls(const std::string& dir);
  ExecResult CheckUpdate(const std::string& manager);
  ExecResult Systemctl(const std::vector<std::string>& argv);
  ExecResult Settle(const std::string& service, int seconds);
  ExecResult DpkgDeb(const std::vector<std::string>& argv);
  ExecResult DpkgQuery(const std::vector<std::string>& argv);
  ExecResult Rpm(const std::vector<std::string>& argv);
  // How the installed build of the product's service behaves.
  Service CurrentService() const {
    return box->product_from_file && behaviour.file_service ? *behaviour.file_service
                                                            : behaviour.service;
  }
  ExecResult Journalctl(const std::vector<std::string>& argv);

  bool Write(const std::string& path, const std::string& content);
  bool RepoConfigured(const std::string& manager) const;
  bool UnitExists(const std::string& service) const {
    return service == kProduct && !box->product_version.empty();
  }

  Box* box = nullptr;
  std::string name;  // of the box's instance
  ImageTraits traits;
};

ExecResult World::State::Run(const std::string& instance, const std::string& image,
                             const std::vector<std::string>& argv) {
  std::lock_guard<std::mutex> lock(mu);
  box = &boxes[instance];
  name = instance;
  auto image_it = images.find(image);
  traits = image_it != images.end() ? image_it->second : ImageTraits{.which = true};
  if (!box->initialised) {
    box->initialised = true;
    if (traits.apt)
      box->dirs.insert({"/etc/apt", "/etc/apt/trusted.gpg.d", "/etc/apt/sources.list.d"});
    if (traits.dnf || traits.yum) box->dirs.insert("/etc/yum.repos.d");
  }
  const size_t prefix = kTimeLimit.size() + 1;
  const std::vector<std::string> command(argv.begin() + std::min(prefix, argv.size()), argv.end());
  const std::string limit = std::to_string(LimitFor(command));
  if (argv.size() < prefix || !std::equal(kTimeLimit.begin(), kTimeLimit.end(), argv.begin()) ||
      argv[kTimeLimit.size()] != limit) {
    box->commands.push_back(argv);
    return Exits(126, "", "world: command not run under /usr/bin/timeout -k 5 " + limit + "\n");
  }
  box->commands.push_back(command);
  for (auto& script : scripts) {
    if (script.scripted.argv != command) continue;
    ++script.seen;
    const int past = script.seen - script.scripted.skip;
    if (past > 0 && (script.scripted.times < 0 || past <= script.scripted.times)) {
      return script.scripted.result;
    }
  }
  if (command.empty()) return Exits(0, "");  // the time-limit utility alone does nothing
  return Answer(command);
}

ExecResult World::State::Answer(const std::vector<std::string>& argv) {
  using Program = ExecResult (State::*)(const std::vector<std::string>&);
  static const std::map<std::string, Program> programs = {
      {"which", &State::Which},
      {"dnf", &State::Dnf},
      {"yum", &State::Yum},
      {"apt-get", &State::AptGet},
      {"getent", &State::Getent},
      {"wget", &State::Wget},
      {"systemctl", &State::Systemctl},
      {"journalctl", &State::Journalctl},
      {"true", &State::True},
      {"head", &State::Head},
      {"sleep", &State::Sleep},
      {"dpkg-deb", &State::DpkgDeb},
      {"dpkg-query", &State::DpkgQuery},
      {"rpm", &State::Rpm},
  };
  const std::string& program = argv[0];
  if (program == "bash" && argv.size() >= 3 && argv[1] == "-c") {
    return Shell(argv[2] == "--" && argv.size() >= 4 ? argv[3] : argv[2]);
  }
  auto it = programs.find(program);
  if (it == programs.end()) return NotFound(program);
  return (this->*(it->second))(argv);
}

// The few command lines the tool gives to the shell, recognised by their shape.
ExecResult World::State::Shell(const std::string& script) {
  const std::string key_check_tail = " " + kKeyName + "' | sha256sum -c && cat " + kKeyName +
                                     " | gpg --dearmor | sudo tee " + kKeyring + " > /dev/null";
  if (StartsWith(script, "echo '") && EndsWith(script, key_check_tail)) {
    return CheckKey(script.substr(6, script.size() - 6 - key_check_tail.size()));
  }
  const size_t tee = script.find("' | tee ");
  if (StartsWith(script, "echo '") && tee != std::string::npos) {
    return Tee(script.substr(6, tee - 6), script.substr(tee + 8));
  }
  const size_t redirect = script.rfind("\" > ");
  if (StartsWith(script, "echo -e \"") && redirect != std::string::npos && redirect >= 9) {
    return EchoToFile(script.substr(9, redirect - 9), script.substr(redirect + 4));
  }
  if (StartsWith(script, "cat ")) return Cat(script.substr(4));
  if (StartsWith(script, "ls -la ")) return Ls(script.substr(7));
  for (const std::string manager : {"dnf", "yum"}) {
    if (script == manager + " check-update || true") return CheckUpdate(manager);
  }
  if (auto settle = ParseSettle(script)) return Settle(settle->first, settle->second);
  return ShellNotFound(script.substr(0, script.find(' ')));
}

ExecResult World::State::True(const std::vector<std::string>&) { return Exits(0, ""); }

// "head -c SIZE /dev/zero", SIZE in bytes or with a K, M or G suffix.
ExecResult World::State::Head(const std::vector<std::string>& argv) {
  if (argv.size() != 4 || argv[1] != "-c" || argv[3] != "/dev/zero" || argv[2].empty()) {
    return Exits(1, "", "head: only 'head -c SIZE /dev/zero' is simulated\n");
  }
  uint64_t size = 0;
  size_t digits = 0;
  while (digits < argv[2].size() && std::isdigit(static_cast<unsigned char>(argv[2][digits]))) {
    size = size * 10 + static_cast<uint64_t>(argv[2][digits++] - '0');
  }
  const std::string suffix = argv[2].substr(digits);
  if (suffix == "K") size <<= 10;
  if (suffix == "M") size <<= 20;
  if (suffix == "G") size <<= 30;
  if (digits == 0 || (!suffix.empty() && suffix != "K" && suffix != "M" && suffix != "G")) {
    return Exits(1, "", "head: invalid number of bytes: '" + argv[2] + "'\n");
  }
  ExecResult result = Exits(0, "");
  const uint64_t block = size % (1 << 20) == 0 ? (1 << 20) : (size % 4096 == 0 ? 4096 : 1);
  result.out.data = std::string(static_cast<size_t>(std::min<uint64_t>(block, size)), '\0');
  result.out.repeat = result.out.data.empty() ? 0 : size / result.out.data.size();
  return result;
}

// "sleep SECONDS": the command runs that long.
ExecResult World::State::Sleep(const std::vector<std::string>& argv) {
  if (argv.size() != 2) return Exits(1, "", "sleep: missing operand\n");
  char* end = nullptr;
  const double seconds = std::strtod(argv[1].c_str(), &end);
  if (end == argv[1].c_str() || *end != '\0' || seconds < 0) {
    return Exits(1, "", "sleep: invalid time interval '" + argv[1] + "'\n");
  }
  ExecResult result = Exits(0, "");
  result.duration = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  return result;
}

bool World::State::Write(const std::string& path, const std::string& content) {
  if (box->dirs.count(Parent(path)) == 0) return false;
  box->files[path] = content;
  return true;
}

ExecResult World::State::Which(const std::vector<std::string>& argv) {
  if (!traits.which) return NotFound("which");
  const std::map<std::string, bool> present = {
      {"apt", traits.apt}, {"apt-get", traits.apt}, {"dnf", traits.dnf}, {"yum", traits.yum}};
  std::string out;
  bool all = true;
  for (size_t i = 1; i < argv.size(); ++i) {
    auto it = present.find(argv[i]);
    if (it != present.end() && it->second) {
      out += "/usr/bin/" + argv[i] + "\n";
    } else {
      all = false;
    }
  }
  return Exits(all ? 0 : 1, out);
}

ExecResult World::State::Dnf(const std::vector<std::string>& argv) {
  if (!traits.dnf) return NotFound("dnf");
  if (argv.size() == 1) {
    if (!traits.dnf_works) {
      return Exits(1, "",
                   "Traceback (most recent call last):\n"
                   "  File \"/usr/bin/dnf\", line 61, in <module>\n"
                   "    from dnf.cli import main\n"
                   "ModuleNotFoundError: No module named 'dnf'\n");
    }
    return Exits(0, dnf::Usage());
  }
  if (argv.size() >= 3 && argv[1] == "install" && argv[2] == "-y") {
    return Install("dnf", {argv.begin() + 3, argv.end()});
  }
  return Exits(2, "", "No such command: " + argv[1] + ". Please use /usr/bin/dnf --help\n");
}

ExecResult World::State::Yum(const std::vector<std::string>& argv) {
  if (!traits.yum) return NotFound("yum");
  if (argv.size() == 2 && argv[1] == "version") {
    return Exits(
        0,
        "Loaded plugins: fastestmirror\n"
        "Installed: 7/x86_64                  318:5d4b0b0fc4b1d7c2d8e0a4b53d1e31bbf0a8d7c5\n"
        "version\n");
  }
  if (argv.size() >= 3 && argv[1] == "install" && argv[2] == "-y") {
    return Install("yum", {argv.begin() + 3, argv.end()});
  }
  return Exits(1, "Loaded plugins: fastestmirror\n",
               "No such command: " + (argv.size() > 1 ? argv[1] : "") +
                   ". Please use /usr/bin/yum --help\n");
}

bool World::State::RepoConfigured(const std::string& manager) const {
  if (manager == "apt") return box->files.count(kSourceList) && box->files.count(kKeyring);
  return box->files.count(kYumRepo) > 0;
}

ExecResult World::State::AptGet(const std::vector<std::string>& argv) {
  if (!traits.apt) return NotFound("apt-get");
  if (argv.size() == 2 && argv[1] == "update") {
    std::string out =
        "Get:1 http://deb.debian.org/debian bookworm InRelease [151 kB]\n"
        "Get:2 http://deb.debian.org/debian bookworm-updates InRelease [55.4 kB]\n"
        "Get:3 http://deb.debian.org/debian-security bookworm-security InRelease [48.0 kB]\n";
    if (box->files.count(kSourceList)) {
      const std::string repo = "https://" + kRepoHost + "/debian stable";
      if (!behaviour.repo_reachable) {
        return Exits(100,
                     out + "Err:4 " + repo + " InRelease\n  Temporary failure resolving '" +
                         kRepoHost + "'\nReading package lists...\n",
                     "E: Failed to fetch " + repo + "/InRelease  Temporary failure resolving '" +
                         kRepoHost + "'\n");
      }
      if (!box->files.count(kKeyring)) {
        return Exits(100,
                     out + "Get:4 " + repo + " InRelease [3,474 B]\nReading package lists...\n",
                     "W: GPG error: " + repo +
                         " InRelease: The following signatures couldn't be verified because the "
                         "public key is not available: NO_PUBKEY 4D6E2A8B1C3F5E79\n"
                         "E: The repository '" +
                         repo + " InRelease' is not signed.\n");
      }
      out += "Get:4 " + repo + " InRelease [3,474 B]\nGet:5 " + repo +
             "/main amd64 Packages [12.1 kB]\n";
    }
    return Exits(0, out + "Fetched 8,930 kB in 1s (7,412 kB/s)\nReading package lists...\n");
  }
  if (argv.size() >= 3 && argv[1] == "install" && argv[2] == "--yes") {
    std::set<std::string> options;
    size_t at = 3;
    for (; at + 1 < argv.size() && argv[at] == "-o"; at += 2) options.insert(argv[at + 1]);
    const bool keep = options.count("Dpkg::Options::=--force-confdef") &&
                      options.count("Dpkg::Options::=--force-confold");
    return Install("apt", {argv.begin() + static_cast<long>(at), argv.end()}, keep);
  }
  return Exits(100, "", "E: Invalid operation " + (argv.size() > 1 ? argv[1] : "") + "\n");
}

// Installs `names` (package names or local package files, which hold the product) with `manager`:
// all or nothing. `keep_conffiles`: dpkg keeps a locally changed configuration file.
ExecResult World::State::Install(const std::string& manager, const std::vector<std::string>& names,
                                 bool keep_conffiles) {
  const bool apt = manager == "apt";
  const std::string header =
      apt ? "Reading package lists...\nBuilding dependency tree...\nReading state information...\n"
          : (manager == "yum" ? "Loaded plugins: fastestmirror\n" : dnf::MetadataAge());
  if (names.empty()) {
    if (apt) return Exits(0, header + "0 upgraded, 0 newly installed, 0 to remove.\n");
    return Exits(1, header, "Error: Need to pass a list of pkgs to install\n");
  }
  std::set<std::string> available = {"ca-certificates", "wget", "curl"};
  if (apt) available.insert("gpg");
  if (RepoConfigured(manager)) available.insert(kProduct);
  std::vector<std::string> packages;  // the names of what gets installed
  std::string notes;
  bool from_file = false;  // the product comes from a package file
  for (const std::string& name : names) {
    std::string package = name;
    if (StartsWith(name, "/")) {
      package = kProduct;
      from_file = true;
      if (apt) notes += "Note, selecting '" + package + "' instead of '" + name + "'\n";
    } else if (!available.count(name)) {
      if (apt) return Exits(100, header, "E: Unable to locate package " + name + "\n");
      if (manager == "yum")
        return Exits(1, header + "No package " + name + " available.\n", "Error: Nothing to do\n");
      return Exits(1, header + "No match for argument: " + name + "\n",
                   "Error: Unable to find a match: " + name + "\n");
    }
    packages.push_back(package);
  }
  // The product's version that this install would give.
  const std::string version = from_file ? behaviour.file_version : behaviour.released_version;
  const int newer =
      box->product_version.empty() ? 1 : CompareVersions(version, box->product_version);
  if (from_file && newer <= 0) {
    // Nothing newer to install: apt refuses an older file, dnf and yum do nothing, and both
    // report success for the same version.
    if (apt && newer == 0) {
      return Exits(0, header + notes + kProduct + " is already the newest version (" + version +
                          ").\n0 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.\n");
    }
    if (apt) {
      return Exits(100,
                   header + notes + "The following packages will be DOWNGRADED:\n  " + kProduct +
                       "\n0 upgraded, 0 newly installed, 1 downgraded, 0 to remove and 0 not "
                       "upgraded.\n",
                   "E: Packages were downgraded and -y was used without --allow-downgrades.\n");
    }
    const Evr evr = Split(version);
    const std::string same = newer == 0 ? "Package " + kProduct + "-" + evr.version + "-" +
                                              evr.release + ".x86_64 is already installed.\n"
                                        : "";
    return Exits(0, header + same + "Dependencies resolved.\nNothing to do.\nComplete!\n");
  }
  for (const std::string& package : packages) {
    if (!behaviour.broken_packages.count(package)) continue;
    const std::string broken_version = package == kProduct ? version : "1.0-1";
    if (apt) {
      return Exits(100,
                   header + notes + "Setting up " + package + " (" + broken_version + ") ...\n" +
                       "dpkg: error processing package " + package + " (--configure):\n" +
                       " installed " + package +
                       " package post-installation script subprocess returned error exit status "
                       "1\nErrors were encountered while processing:\n " +
                       package + "\n",
                   "E: Sub-process /usr/bin/dpkg returned an error code (1)\n");
    }
    return Exits(1, header,
                 "Error: \n Problem: conflicting requests\n  - nothing provides "
                 "libsystemd.so.0()(64bit) needed by " +
                     package + "-" + broken_version +
                     ".x86_64\n(try to add '--skip-broken' to skip "
                     "uninstallable packages)\n");
  }
  // A configuration file of the package file that differs from the one on disk.
  const auto conf = box->files.find(kConf);
  const bool conffile_differs = from_file && behaviour.file_ships_conffile &&
                                conf != box->files.end() && conf->second != kMaintainerConf;
  const std::string conffile_note = "\nConfiguration file '" + kConf +
                                    "'\n ==> File on system created by you or by a script.\n"
                                    " ==> File also in package provided by package maintainer.\n";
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
    box->files[kConf + (apt ? ".dpkg-dist" : ".rpmnew")] = kMaintainerConf;
    if (!apt) warnings = "warning: " + kConf + " created as " + kConf + ".rpmnew\n";
  } else if (from_file && behaviour.file_ships_conffile) {
    box->dirs.insert(kConfDir);
    box->files[kConf] = kMaintainerConf;
  }
  if (manager == "dnf") return DnfInstalled(names, packages, version, from_file, warnings);
  std::string out = header + notes;
  out += apt ? "The following NEW packages will be installed:\n  " + Join(packages, 0, " ") +
                   "\n0 upgraded, " + std::to_string(packages.size()) +
                   " newly installed, 0 to remove and 0 not upgraded.\n"
             : "Dependencies resolved.\nInstalling:\n " + Join(packages, 0, "\n ") + "\n";
  for (const std::string& package : packages) {
    box->packages.insert(package);
    if (package == kProduct) {
      box->product_version = version;
      box->product_from_file = from_file;
      if (behaviour.package_creates_conf_dir) box->dirs.insert(kConfDir);
    }
    out += apt ? "Setting up " + package + " ...\n" : "  Installing       : " + package + "\n";
  }
  if (conffile_differs && apt) out += conffile_note + " ==> Keeping old config file as default.\n";
  if (!apt) out += "\nComplete!\n";
  return Exits(0, out, warnings);
}

dnf::Package ReleasedRpm() { return {kProduct, kReleased, "noarch", "pelkanova"}; }
dnf::KeyImport VendorRpmKey() { return kDnfKey; }

dnf::Package LocalRpm(const std::string& path, const std::string& name) {
  std::string file = path.substr(path.rfind('/') + 1);
  if (EndsWith(file, ".rpm")) file.resize(file.size() - 4);
  const size_t dot = file.rfind('.');
  dnf::Package p{name, "0-0", "noarch", "@commandline"};
  if (dot != std::string::npos && StartsWith(file, name + "-")) {
    p.arch = file.substr(dot + 1);
    p.version = file.substr(name.size() + 1, dot - name.size() - 1);
  }
  return p;
}

ExecResult World::State::DnfInstalled(const std::vector<std::string>& names,
                                      const std::vector<std::string>& packages,
                                      const std::string& version, bool from_file,
                                      const std::string& warnings) {
  const dnf::Package released = ReleasedRpm();
  std::vector<dnf::Package> listed;
  bool upgrade = false;
  for (size_t i = 0; i < names.size(); ++i) {
    if (StartsWith(names[i], "/")) {
      listed.push_back(LocalRpm(names[i], packages[i]));
      upgrade = upgrade || box->packages.count(packages[i]) > 0;
    } else {
      listed.push_back(
          {packages[i], packages[i] == kProduct ? kReleased : "1.0-1", "noarch", "pelkanova"});
    }
  }
  std::string out;
  if (upgrade && listed.size() == 1) {
    out = dnf::Upgrade(listed.front(), released, behaviour.upgrade_scriptlet);
  } else {
    // The first package fetched from the vendor's repository brings the import of its key.
    const bool fetched = std::any_of(listed.begin(), listed.end(), [](const dnf::Package& p) {
      return p.repository != "@commandline";
    });
    std::optional<dnf::KeyImport> key;
    if (fetched && !box->dnf_key_imported) key = VendorRpmKey();
    box->dnf_key_imported = box->dnf_key_imported || fetched;
    out = (fetched ? "" : dnf::MetadataAge()) + dnf::Install(listed, key);
  }
  for (const std::string& package : packages) {
    box->packages.insert(package);
    if (package == kProduct) {
      box->product_version = version;
      box->product_from_file = from_file;
      if (behaviour.package_creates_conf_dir) box->dirs.insert(kConfDir);
    }
  }
  return Exits(0, out, warnings);
}

ExecResult World::State::Getent(const std::vector<std::string>& argv) {
  if (argv.size() != 3 || argv[1] != "hosts") {
    return Exits(1, "", "Unknown database or wrong arguments\n");
  }
  ++box->probes;
  const int failures = behaviour.unresolved_probes;
  const bool resolves = failures >= 0 && box->probes > failures;
  if (!resolves || (argv[2] != kProbeHost && argv[2] != kRepoHost)) return Exits(2, "");
  return Exits(0, "203.0.113.10    " + argv[2] + "\n");
}

ExecResult World::State::Wget(const std::vector<std::string>& argv) {
  if (!box->packages.count("wget")) return NotFound("wget");
  if (argv.size() != 2) return Exits(1, "", "wget: missing URL\n");
  const std::string& url = argv[1];
  std::string log = "--2024-05-14 10:21:07--  " + url + "\n";
  if (!behaviour.repo_reachable) {
    return Exits(4, "",
                 log + "Resolving " + kRepoHost + " (" + kRepoHost +
                     ")... failed: Temporary failure in name resolution.\n"
                     "wget: unable to resolve host address '" +
                     kRepoHost + "'\n");
  }
  log += "Resolving " + kRepoHost + " (" + kRepoHost + ")... 203.0.113.20\nConnecting to " +
         kRepoHost + " (" + kRepoHost + ")|203.0.113.20|:443... connected.\n";
  if (url != kKeyUrl) {
    return Exits(8, "",
                 log +
                     "HTTP request sent, awaiting response... 404 Not Found\n"
                     "2024-05-14 10:21:07 ERROR 404: Not Found.\n\n");
  }
  box->files[kKeyPath] = kArmouredKey;
  box->key_digest = behaviour.key_matches ? settings::kRepoKeySha256 : kOtherDigest;
  const std::string size = std::to_string(kArmouredKey.size());
  return Exits(0, "",
               log + "HTTP request sent, awaiting response... 200 OK\nLength: " + size +
                   " [application/pgp-keys]\nSaving to: '" + kKeyName + "'\n\n" +
                   "     0K                                                       100% 31.2M=0s\n\n"
                   "2024-05-14 10:21:07 (31.2 MB/s) - '" +
                   kKeyName + "' saved [" + size + "/" + size + "]\n\n");
}

// echo '<digest> <key>' | sha256sum -c && cat <key> | gpg --dearmor | sudo tee <keyring> >
// /dev/null
ExecResult World::State::CheckKey(const std::string& digest) {
  if (!box->files.count(kKeyPath)) {
    return Exits(1, kKeyName + ": FAILED open or read\n",
                 "sha256sum: " + kKeyName +
                     ": No such file or directory\n"
                     "sha256sum: WARNING: 1 listed file could not be read\n");
  }
  if (digest != box->key_digest) {
    return Exits(1, kKeyName + ": FAILED\n",
                 "sha256sum: WARNING: 1 computed checksum did NOT match\n");
  }
  const std::string ok = kKeyName + ": OK\n";
  if (!box->packages.count("gpg")) {
    box->files[kKeyring] = "";  // tee still writes what the failed pipe gave it
    return Exits(0, ok, "bash: line 1: gpg: command not found\n");
  }
  box->files[kKeyring] = kBinaryKey;
  return Exits(0, ok);
}

ExecResult World::State::Tee(const std::string& text, const std::string& path) {
  const std::string line = text + "\n";
  if (!Write(path, line)) {
    return Exits(1, line, "tee: " + path + ": No such file or directory\n");
  }
  return Exits(0, line);
}

ExecResult World::State::EchoToFile(const std::string& quoted, const std::string& path) {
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
  const std::string dir = WithoutTrailingSlash(dir_arg);
  if (!box->dirs.count(dir)) {
    return Exits(2, "", "ls: cannot access '" + dir_arg + "': No such file or directory\n");
  }
  std::ostringstream out;
  out << "total 12\n"
      << "drwxr-xr-x 2 root root 4096 May 14 10:21 .\n"
      << "drwxr-xr-x 1 root root 4096 May 14 10:21 ..\n";
  for (const auto& [path, content] : box->files) {
    if (Parent(path) != dir) continue;
    out << "-rw-r--r-- 1 root root " << std::setw(4) << content.size() << " May 14 10:21 "
        << path.substr(dir.size() + 1) << "\n";
  }
  return Exits(0, out.str());
}

// `<manager> check-update || true`: whatever check-update reports, the line exits 0.
ExecResult World::State::CheckUpdate(const std::string& manager) {
  if (!(manager == "dnf" ? traits.dnf : traits.yum)) {
    return Exits(0, "", "bash: line 1: " + manager + ": command not found\n");
  }
  const std::string repo_id = "pelkanova";
  if (!behaviour.repo_reachable && RepoConfigured(manager)) {
    return Exits(0, "Pelkanova Repository - Stable           0.0  B/s |   0  B     00:00\n",
                 "Errors during downloading metadata for repository '" + repo_id +
                     "':\n  - Curl error (6): Couldn't resolve host name for https://" + kRepoHost +
                     "/stable/x86_64/main/repodata/repomd.xml\n"
                     "Error: Failed to download metadata for repo '" +
                     repo_id + "': Cannot download repomd.xml\n");
  }
  // Freshly downloaded metadata: dnf gives no note on its age.
  std::string out = dnf::RepositoryFetched(kRepoName);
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

ExecResult World::State::Systemctl(const std::vector<std::string>& argv) {
  if (argv.size() != 3 || (argv[1] != "start" && argv[1] != "status")) {
    return Exits(1, "", "Unknown command verb " + (argv.size() > 1 ? argv[1] : "") + ".\n");
  }
  const std::string unit = argv[2] + ".service";
  if (!UnitExists(argv[2])) {
    if (argv[1] == "start") {
      return Exits(5, "", "Failed to start " + unit + ": Unit " + unit + " not found.\n");
    }
    return Exits(4, "", "Unit " + unit + " could not be found.\n");
  }
  const Service service = CurrentService();
  if (argv[1] == "start") {
    box->start_tried = true;
    box->failed_later = false;
    box->active = service == Service::kRuns || service == Service::kDiesLater ||
                  service == Service::kRestartedLater;
    if (service == Service::kFailsToStart) {
      return Exits(1, "",
                   "Job for " + unit +
                       " failed because the control process exited with error code.\n"
                       "See \"systemctl status " +
                       unit + "\" and \"journalctl -xeu " + unit + "\" for details.\n");
    }
    return Exits(0, "");
  }
  const std::string loaded =
      "     Loaded: loaded (/lib/systemd/system/" + unit + "; enabled; preset: enabled)\n";
  const std::string exec = "/usr/bin/kestrune -config /etc/kestrune/kestrune.conf";
  if (box->active) {
    return Exits(0, "● " + unit + " - Kestrune agent\n" + loaded +
                        "     Active: active (running) since Tue 2024-05-14 10:21:09 UTC; 12ms "
                        "ago\n   Main PID: 731 (kestrune)\n      Tasks: 9 (limit: 38286)\n"
                        "     Memory: 21.4M\n        CPU: 48ms\n     CGroup: /system.slice/" +
                        unit + "\n             └─731 " + exec + "\n");
  }
  if (box->start_tried && (service == Service::kFailsToStart || box->failed_later)) {
    return Exits(3, "× " + unit + " - Kestrune agent\n" + loaded +
                        "     Active: failed (Result: exit-code) since Tue 2024-05-14 10:21:09 "
                        "UTC; 8ms ago\n    Process: 731 ExecStart=" +
                        exec +
                        " (code=exited, status=1/FAILURE)\n   Main PID: 731 (code=exited, "
                        "status=1/FAILURE)\n        CPU: 41ms\n\nMay 14 10:21:09 " +
                        name + " systemd[1]: " + unit + ": Failed with result 'exit-code'.\n");
  }
  if (box->start_tried) {
    return Exits(3, "○ " + unit + " - Kestrune agent\n" + loaded +
                        "     Active: inactive (dead) since Tue 2024-05-14 10:21:09 UTC; 5ms "
                        "ago\n   Duration: 37ms\n    Process: 731 ExecStart=" +
                        exec +
                        " (code=exited, status=0/SUCCESS)\n   Main PID: 731 (code=exited, "
                        "status=0/SUCCESS)\n        CPU: 36ms\n");
  }
  return Exits(3, "○ " + unit + " - Kestrune agent\n" + loaded + "     Active: inactive (dead)\n");
}

// The watch of a started service for `seconds`: its state and systemd's restarts meanwhile.
// The watch takes no time here; the service's lifetime decides what `seconds` would have shown.
ExecResult World::State::Settle(const std::string& service, int seconds) {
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
  return Exits(code, service + ": " + state + ", restarted " + std::to_string(restarted) +
                         " times in " + std::to_string(seconds) + " s\n");
}

// dpkg-deb --field FILE Version: any package file holds the product.
ExecResult World::State::DpkgDeb(const std::vector<std::string>& argv) {
  if (!traits.apt) return NotFound("dpkg-deb");
  if (argv.size() != 4 || argv[1] != "--field" || argv[3] != "Version") {
    return Exits(2, "", "dpkg-deb: error: only --field FILE Version is simulated\n");
  }
  return Exits(0, behaviour.file_version + "\n");
}

// dpkg-query --show --showformat FORMAT PACKAGE
ExecResult World::State::DpkgQuery(const std::vector<std::string>& argv) {
  if (!traits.apt) return NotFound("dpkg-query");
  if (argv.size() != 5 || argv[1] != "--show" || argv[2] != "--showformat") {
    return Exits(2, "",
                 "dpkg-query: error: only --show --showformat FORMAT PACKAGE is simulated\n");
  }
  if (argv[4] != kProduct || box->product_version.empty()) {
    return Exits(1, "", "dpkg-query: no packages found matching " + argv[4] + "\n");
  }
  return Exits(
      0, Formatted(argv[3], {{"${Package}", kProduct}, {"${Version}", box->product_version}}));
}

// rpm --query [--package] --queryformat FORMAT FILE-OR-PACKAGE
ExecResult World::State::Rpm(const std::vector<std::string>& argv) {
  if (!traits.dnf && !traits.yum) return NotFound("rpm");
  const bool file = argv.size() == 6 && argv[2] == "--package";
  const size_t format = file ? 4 : 3;
  if (argv.size() != format + 2 || argv[1] != "--query" || argv[format - 1] != "--queryformat") {
    return Exits(1, "", "rpm: only --query [--package] --queryformat FORMAT NAME is simulated\n");
  }
  const std::string& name = argv[format + 1];
  if (file) return Exits(0, Formatted(argv[format], RpmFields(behaviour.file_version)));
  if (name != kProduct || box->product_version.empty()) {
    return Exits(1, "package " + name + " is not installed\n");
  }
  return Exits(0, Formatted(argv[format], RpmFields(box->product_version)));
}

ExecResult World::State::Journalctl(const std::vector<std::string>& argv) {
  if (argv.size() != 4 || argv[1] != "--no-pager" || argv[2] != "--unit") {
    return Exits(1, "", "journalctl: unrecognized arguments\n");
  }
  if (!UnitExists(argv[3]) || !box->start_tried) return Exits(0, "-- No entries --\n");
  const std::string unit = argv[3] + ".service";
  const std::string at = "May 14 10:21:09 " + name + " ";
  const std::string starting = at + "systemd[1]: Starting " + unit + " - Kestrune agent...\n";
  const std::string started = at + "systemd[1]: Started " + unit + " - Kestrune agent.\n" + at +
                              "kestrune[731]: 2024-05-14T10:21:09Z I! Starting Kestrune " +
                              box->product_version + "\n";
  const std::string failed =
      at + "kestrune[731]: 2024-05-14T10:21:11Z E! [outputs.file] lost its output; exiting\n" + at +
      "systemd[1]: " + unit + ": Main process exited, code=exited, status=1/FAILURE\n" + at +
      "systemd[1]: " + unit + ": Failed with result 'exit-code'.\n";
  std::string out = starting;
  switch (CurrentService()) {
    case Service::kRuns:
      out += started;
      break;
    case Service::kDiesLater:
      out += started + (box->failed_later ? failed : "");
      break;
    case Service::kRestartedLater:
      out += started;
      for (int n = 1; n <= box->restarts; ++n) {
        out += failed + at + "systemd[1]: " + unit +
               ": Scheduled restart job, restart counter is at " + std::to_string(n) + ".\n" + at +
               "systemd[1]: Stopped " + unit + " - Kestrune agent.\n" + starting + started;
      }
      break;
    case Service::kFailsToStart:
      out += at +
             "kestrune[731]: 2024-05-14T10:21:09Z E! error loading config file "
             "/etc/kestrune/kestrune.conf: plugin outputs.file: no such file or directory "
             "/var/log/kestrune/metrics.out\n" +
             at + "systemd[1]: " + unit + ": Main process exited, code=exited, status=1/FAILURE\n" +
             at + "systemd[1]: " + unit + ": Failed with result 'exit-code'.\n" + at +
             "systemd[1]: Failed to start " + unit + " - Kestrune agent.\n";
      break;
    case Service::kDiesAfterStart:
      out += at + "systemd[1]: Started " + unit + " - Kestrune agent.\n" + at +
             "kestrune[731]: 2024-05-14T10:21:09Z E! [outputs.file] no files given, nothing to "
             "write to; stopping\n" +
             at + "systemd[1]: " + unit + ": Deactivated successfully.\n";
      break;
  }
  return Exits(0, out);
}

World::World() : state_(std::make_shared<State>()) {
  const ImageTraits apt{.apt = true};
  // Fedora's container images come without `which`.
  const ImageTraits dnf{.which = false, .dnf = true};
  const ImageTraits el_dnf{.dnf = true, .yum = true};  // yum is dnf's alias there
  const ImageTraits yum{.yum = true};
  state_->images = {
      {"debian/bookworm", apt},    {"debian/bullseye", apt},
      {"debian/12", apt},          {"ubuntu/focal", apt},
      {"ubuntu/jammy", apt},       {"ubuntu/noble", apt},
      {"fedora/39", dnf},          {"fedora/40", dnf},
      {"fedora/38", dnf},          {"rockylinux/9", el_dnf},
      {"rockylinux/8", el_dnf},    {"almalinux/9", el_dnf},
      {"centos/9-Stream", el_dnf}, {"centos/7", yum},
      {"amazonlinux/2", yum},      {"alpine/3.19", ImageTraits{}},
  };
}

void World::SetImage(const std::string& alias, ImageTraits traits) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->images[alias] = traits;
}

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
  state_->scripts.push_back({std::move(scripted), 0});
}

void World::PutFile(const std::string& instance, const std::string& path,
                    const std::string& content) {
  std::lock_guard<std::mutex> lock(state_->mu);
  Box& box = state_->boxes[instance];
  for (std::string dir = Parent(path); dir != "/"; dir = Parent(dir)) box.dirs.insert(dir);
  box.files[path] = content;
}

ExecHandler World::Handler() const {
  std::shared_ptr<State> state = state_;
  return
      [state](const std::string& instance, const std::string& image,
              const std::vector<std::string>& argv) { return state->Run(instance, image, argv); };
}

std::vector<std::vector<std::string>> World::Commands(const std::string& instance) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->boxes.find(instance);
  return it == state_->boxes.end() ? std::vector<std::vector<std::string>>{} : it->second.commands;
}

std::optional<std::string> World::File(const std::string& instance, const std::string& path) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto box = state_->boxes.find(instance);
  if (box == state_->boxes.end()) return std::nullopt;
  auto file = box->second.files.find(path);
  if (file == box->second.files.end()) return std::nullopt;
  return file->second;
}

std::string World::ProductVersion(const std::string& instance) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->boxes.find(instance);
  return it == state_->boxes.end() ? std::string() : it->second.product_version;
}

std::set<std::string> World::Installed(const std::string& instance) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->boxes.find(instance);
  return it == state_->boxes.end() ? std::set<std::string>{} : it->second.packages;
}

ExecHandler HealthyWorldHandler() { return World().Handler(); }

}  // namespace fake
