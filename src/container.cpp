#include "container.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "console.h"
#include "interrupt.h"
#include "paths.h"
#include "sleeper.h"
#include "version_order.h"

namespace {

// The DNS name whose resolution inside a container shows that its network works.
constexpr const char* networkProbeHost = settings::kNetworkProbeHost;
// The vendor's package repository and the digest of its signing-key file.
constexpr const char* repoHost = settings::kRepoHost;
constexpr const char* repoKeySHA256 = settings::kRepoKeySha256;

// The longest pause between two network probes; a longer one means giving up.
constexpr int kMaxNetworkDelay = 128;

// How long the teardown goes on removing an instance that is still there, and its pauses.
constexpr std::chrono::seconds kTeardownLimit{30};
constexpr std::chrono::milliseconds kTeardownPause{500};

constexpr const char* kKeyFile = "pelkanova-archive_compat.key";
constexpr const char* kAptKeyring = "/etc/apt/trusted.gpg.d/pelkanova-archive_compat.gpg";
constexpr const char* kAptSourceList = "/etc/apt/sources.list.d/pelkanova.list";
constexpr const char* kYumRepoFile = "/etc/yum.repos.d/pelkanova.repo";
constexpr const char* kZypperRepoFile = "/etc/zypp/repos.d/pelkanova.repo";

// The repository definition for dnf, yum and zypper: six lines, each ended by a newline. Its
// `gpgkey` is the key file that the key check downloaded and checked (commands run in /root):
// a package signed by a key rpm lacks makes dnf fetch `gpgkey` and import what it finds there,
// so a URL on the repository host would let that host hand over any key it liked at that moment.
std::string repoDefinition() {
  const std::string host = repoHost;
  return "[pelkanova]\n"
         "name = Pelkanova Repository - Stable\n"
         "baseurl = https://" +
         host +
         "/stable/x86_64/main\n"
         "enabled = 1\n"
         "gpgcheck = 1\n"
         "gpgkey = file:///root/" +
         std::string(kKeyFile) + "\n";
}

// `text` as a double-quoted string for `echo -e`: a backslash before '"' and '\', and each
// newline written as backslash and "n". Inside double quotes the shell keeps the backslash-n
// pairs, and `echo -e` turns them back into newlines.
std::string QuoteForEcho(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// ["bash", "-c", "--", script]: a shell command line run in the container.
std::vector<std::string> Shell(std::string script) {
  return {"bash", "-c", "--", std::move(script)};
}

// The install command of each package manager, without the packages.
const std::vector<std::string>* InstallHead(const std::string& packageManager) {
  static const std::vector<std::string> apt = {"apt-get", "install", "--yes"};
  static const std::vector<std::string> dnf = {"dnf", "install", "-y"};
  static const std::vector<std::string> yum = {"yum", "install", "-y"};
  static const std::vector<std::string> zypper = {"zypper", "install", "-y"};
  if (packageManager == "apt") return &apt;
  if (packageManager == "dnf") return &dnf;
  if (packageManager == "yum") return &yum;
  if (packageManager == "zypper") return &zypper;
  return nullptr;
}

// The command that prints the ID of the service's latest run: a new one for each start, empty
// before its first start (systemd keeps the ID of a run that has ended).
std::vector<std::string> InvocationQuery(const std::string& service) {
  return {"systemctl", "show", "--property=InvocationID", "--value", service};
}

// The commands that print the version of a package file and that of an installed package, one
// line each, and the order of the versions they print. In the formats "\\n" is a backslash and
// an "n", which dpkg-query and rpm turn into a newline.
struct VersionQueries {
  std::vector<std::string> file;
  std::vector<std::string> installed;
  VersionScheme scheme;
};

std::optional<VersionQueries> Queries(const std::string& packageManager, const std::string& file,
                                      const std::string& product) {
  if (packageManager == "apt") {
    return VersionQueries{{"dpkg-deb", "--field", file, "Version"},
                          {"dpkg-query", "--show", "--showformat", "${Version}\\n", product},
                          VersionScheme::kDebian};
  }
  if (packageManager == "dnf" || packageManager == "yum" || packageManager == "zypper") {
    const std::string format = "%{EPOCH}:%{VERSION}-%{RELEASE}\\n";
    return VersionQueries{{"rpm", "--query", "--package", "--queryformat", format, file},
                          {"rpm", "--query", "--queryformat", format, product},
                          VersionScheme::kRpm};
  }
  return std::nullopt;
}

// `word` as one word of a shell command line: as it is when it holds only characters that the
// shell takes literally, otherwise single-quoted.
std::string ShellWord(const std::string& word) {
  bool plain = !word.empty();
  for (unsigned char c : word) {
    plain = plain &&
            (std::isalnum(c) ||
             std::string_view("@%+=:,./_-").find(static_cast<char>(c)) != std::string_view::npos);
  }
  if (plain) return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `text` for the inside of a double-quoted shell word: a backslash before '$', '`', '"' and '\\'.
std::string InsideDoubleQuotes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("$`\"\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The shell command line that watches `service` for `seconds`: it prints the service's state
// and how often systemd restarted it meanwhile, and succeeds when it is active and was not
// restarted. systemd's restart counter survives a "systemctl restart", so the line compares two
// readings rather than trusting a zero.
std::string SettleScript(const std::string& service, int seconds) {
  const std::string unit = ShellWord(service);
  const std::string restarts = "$(systemctl show --property=NRestarts --value " + unit + ")";
  const std::string s = std::to_string(seconds);
  return "n0=" + restarts + "; sleep " + s + "; state=$(systemctl is-active " + unit +
         "); n1=" + restarts + "; echo \"" + InsideDoubleQuotes(service) +
         ": $state, restarted $((n1 - n0)) times in " + s +
         " s\"; [ \"$state\" = active ] && [ \"$n1\" = \"$n0\" ]";
}

}  // namespace

// After a signal only the teardown runs: every step first checks the run's token.
Error Container::interrupted() const { return interrupt::RunToken().reason(); }

Error Container::exec(const std::vector<std::string>& command, const ExecOptions& options) {
  if (auto err = interrupted()) return err;
  return reached(client.Exec(Name, command, options));
}

// A daemon that can no longer be reached is said to be so.
Error Container::reached(Error err) {
  return err.Is(ErrorKind::kNotSent) ? Error::Wrap("failed to connect to incus", err) : err;
}

Error Container::CheckNames(const std::string& image, const std::string& filename) {
  // The daemon's JSON carries only valid UTF-8.
  auto carriable = [](const std::string& text) {
    try {
      (void)nlohmann::json(text).dump();
      return true;
    } catch (const nlohmann::json::exception&) {
      return false;
    }
  };
  if (!carriable(image)) {
    return Error::New("the image name " + Quote(image) +
                      " cannot be sent to incus: it is not valid UTF-8");
  }
  const std::string file = FinalElement(filename);
  if (!carriable(file)) {
    return Error::New("the package file name " + Quote(file) +
                      " cannot be sent to incus: it is not valid UTF-8");
  }
  return Error();
}

Result<std::string> Container::query(const std::vector<std::string>& command) {
  std::string output;
  if (auto err = exec(command, {.output = &output})) return err;
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

Error Container::Create(const std::string& image) {
  if (Name.empty()) return Error::New("unable to create container: no name given");

  client = IncusClient();
  client.SetCancel(interrupt::RunToken());
  {
    // Nothing to tear down yet: a signal while the daemon is reached ends the run at once.
    interrupt::BeforeContainer none;
    if (auto err = client.Connect()) return Error::Wrap("failed to connect to incus", err);
  }
  if (auto err = interrupted()) return err;
  if (auto err = client.Create(Name, "images", image)) {
    // Unless the daemon refused it or never got it, the instance may exist, or still come to
    // exist while the daemon goes on creating it.
    if (!err.Is(ErrorKind::kDaemon) && !err.Is(ErrorKind::kNotSent)) removeAfterLostCreate();
    return Error::Wrap("failed to create instance", err);
  }
  // From here on the instance exists; any failure removes it again.
  Error err = interrupted();
  if (!err) err = client.Start(Name);
  if (err) {
    IgnoreError(Delete());
    return err.Is(ErrorKind::kInterrupted) ? err : Error::Wrap("failed to start instance", err);
  }
  for (Error (Container::*step)() :
       {&Container::detectPackageManager, &Container::waitForNetwork, &Container::setupRepo}) {
    if (auto err = (this->*step)()) {
      IgnoreError(Delete());
      return err;
    }
  }
  return Error();
}

void Container::removeAfterLostCreate() {
  // The create may go on for minutes (an image download), and the instance appears only at its
  // end: a delete before then finds nothing, and the instance would be left behind. Only the
  // second signal cuts the wait short, as it does the teardown.
  client.SetCancel(interrupt::TeardownToken());
  IgnoreError(client.AwaitOperations(Name));
  IgnoreError(Delete());
}

Error Container::Delete() {
  // The teardown has a token of its own: only a second signal cuts it short.
  const CancelToken teardown = interrupt::TeardownToken();
  client.SetCancel(teardown);
  IgnoreError(client.Stop(Name));
  Error last = teardown.cancelled() ? teardown.reason() : client.Delete(Name);
  // A start or create may still be completing, or the delete was refused because the instance
  // runs: stop and delete again until it is gone, for a bounded time.
  const auto deadline = std::chrono::steady_clock::now() + kTeardownLimit;
  while (last && !teardown.cancelled()) {
    auto exists = client.Exists(Name);
    if (exists.ok() && !*exists) {
      last = Error();
      break;
    }
    if (!exists.ok()) last = exists.error();
    // Without a daemon to ask, there is nothing to wait for.
    if (last.Is(ErrorKind::kNotSent) || std::chrono::steady_clock::now() >= deadline) break;
    if (!teardown.SleepFor(kTeardownPause)) break;
    last = client.Remove(Name);
  }
  if (last && teardown.cancelled()) last = teardown.reason();
  client.SetCancel(interrupt::RunToken());
  if (last) {
    Print("could not remove " + Name + "; remove it with: incus delete --force " + Name + "\n");
  }
  return last;
}

// Only a probe that ran and exited non-zero means that the network is not ready yet; a probe
// that could not be run or followed ends the wait with its own failure.
Error Container::waitForNetwork() {
  for (int n = 0;; ++n) {
    Error probe = exec({"getent", "hosts", networkProbeHost});
    if (!probe) return Error();
    if (!probe.Is(ErrorKind::kExitStatus)) return probe;
    const int delay = static_cast<int>(std::pow(2.0, n));
    if (delay > kMaxNetworkDelay) {
      return Error::New("timeout reached waiting for network on container");
    }
    Print("waiting for network, sleeping for " + std::to_string(delay) + " second(s)\n");
    SleepSeconds(delay);
    if (auto err = interrupted()) return err;
  }
}

Error Container::detectPackageManager() {
  static const std::pair<std::vector<std::string>, const char*> probes[] = {
      {{"which", "apt"}, "apt"},
      {{"dnf"}, "dnf"},
      {{"yum", "version"}, "yum"},
      {{"zypper", "--version"}, "zypper"},
  };
  // A probe that exits non-zero says "not this one"; one that could not be run or followed says
  // nothing about the image and ends the detection with its own failure.
  for (const auto& [probe, name] : probes) {
    Error err = exec(probe);
    if (!err) {
      packageManager = name;
      return Error();
    }
    if (!err.Is(ErrorKind::kExitStatus)) return err;
  }
  return Error::New("unable to determine package manager");
}

// An unknown package manager runs nothing and fails with an error that names it; after a
// successful Create it is always one of the known ones.
Error Container::Install(const std::vector<std::string>& packageName) {
  const std::vector<std::string>* head = InstallHead(packageManager);
  if (head == nullptr) return unknownPackageManager();
  std::vector<std::string> command = *head;
  command.insert(command.end(), packageName.begin(), packageName.end());
  return exec(command);
}

// Only the package managers with a set-up of their own get the vendor's repository; any other
// value leaves the container as it is.
Error Container::setupRepo() {
  if (packageManager == "apt") return configureApt();
  if (packageManager == "yum") return configureYum();
  if (packageManager == "dnf") return configureDnf();
  if (packageManager == "zypper") return configureZypper();
  return Error();
}

Error Container::unknownPackageManager() const {
  return Error::New("unable to install packages: unknown package manager " + Quote(packageManager));
}

Error Container::configureApt() {
  const std::string host = repoHost;
  if (auto err = exec({"apt-get", "update"})) return err;
  if (auto err = Install({"ca-certificates", "gpg", "wget"})) return err;
  if (auto err = exec({"wget", "https://" + host + "/" + kKeyFile})) return err;
  // The digest check guards the conversion: a mismatch writes nothing.
  const std::string keyCommand = "echo '" + std::string(repoKeySHA256) + " " + kKeyFile +
                                 "' | sha256sum -c && cat " + kKeyFile +
                                 " | gpg --dearmor | sudo tee " + kAptKeyring + " > /dev/null";
  if (auto err = exec(Shell(keyCommand))) return err;
  const std::string sourceCommand = "echo 'deb [signed-by=" + std::string(kAptKeyring) +
                                    "] https://" + host + "/debian stable main' | tee " +
                                    kAptSourceList;
  if (auto err = exec(Shell(sourceCommand))) return err;
  IgnoreError(exec(Shell("cat " + std::string(kAptSourceList))));  // shown only
  return exec({"apt-get", "update"});
}

Error Container::configureYum() {
  return writeRepoFile(kYumRepoFile, {"bash", "-c", "yum check-update || true"});
}

Error Container::configureDnf() {
  return writeRepoFile(kYumRepoFile, {"bash", "-c", "dnf check-update || true"});
}

Error Container::configureZypper() { return writeRepoFile(kZypperRepoFile, {"zypper", "refresh"}); }

// rpm trusts the vendor's key only once its digest is the built-in one. The package managers then
// check the vendor's packages against it and need no key from `gpgkey` for them (zypper, with no
// terminal to ask whether to trust one, would fail).
Error Container::importRpmKey() {
  const std::string host = repoHost;
  if (auto err = exec({"curl", "--fail", "--silent", "--show-error", "--location", "--remote-name",
                       "https://" + host + "/" + kKeyFile})) {
    return err;
  }
  // The digest check guards the import: a mismatch imports nothing.
  return exec(Shell("echo '" + std::string(repoKeySHA256) + " " + kKeyFile +
                    "' | sha256sum -c && rpm --import " + kKeyFile));
}

Error Container::writeRepoFile(const std::string& file, const std::vector<std::string>& refresh) {
  if (auto err = importRpmKey()) return err;
  if (auto err = exec(Shell("echo -e " + QuoteForEcho(repoDefinition()) + " > " + file))) {
    return err;
  }
  IgnoreError(exec(Shell("cat " + file)));  // shown only
  return exec(refresh);
}

Error Container::CheckStatus(const std::string& serviceName, ServiceStart how) {
  // One real newline between the two lines; echo adds the last one.
  if (auto err = exec(
          Shell("echo '[[inputs.cpu]]\n[[outputs.file]]' | tee /etc/kestrune/kestrune.conf"))) {
    return err;
  }
  if (auto err = exec(Shell("ls -la /etc/kestrune/"))) return err;
  const char* verb = how == ServiceStart::kRestart ? "restart" : "start";
  Error started = exec({"systemctl", verb, serviceName});
  Error status = exec({"systemctl", "status", serviceName});
  Error failure = started ? started : status;
  // A service that starts and dies a little later, or that systemd restarts, looks healthy at
  // first; only a while of watching tells.
  if (!failure && SettleSeconds > 0) failure = watchService(serviceName);
  if (!failure) return Error();
  IgnoreError(exec({"journalctl", "--no-pager", "--unit", serviceName}));  // shown only
  return failure;
}

// The command sleeps on purpose, so its time limit grows by that sleep.
Error Container::watchService(const std::string& serviceName) {
  return exec(Shell(SettleScript(serviceName, SettleSeconds)), {.extraSeconds = SettleSeconds});
}

// On apt images dpkg is told to keep a configuration file that was changed locally (CheckStatus
// writes one) and to put the maintainer's new version next to it, as an unattended upgrade does;
// otherwise it would ask, and with no terminal to answer the upgrade would fail. rpm keeps such a
// file without asking, so dnf, yum and zypper need nothing.
Error Container::installFile(const std::string& path) {
  if (packageManager != "apt") return Install({path});
  return exec({"apt-get", "install", "--yes", "-o", "Dpkg::Options::=--force-confdef", "-o",
               "Dpkg::Options::=--force-confold", path});
}

// The upgrade has to change the installed version to the file's: a package manager that finds
// nothing newer to install reports success, and dnf installs an older file as a downgrade. So
// the file must hold a newer version, by the package manager's own order, and be the installed
// one afterwards.
Error Container::UploadAndInstall(const std::string& filename, const std::string& productName) {
  const std::string destination = "/root/" + FinalElement(filename);
  if (auto err = interrupted()) return err;
  if (auto err = reached(client.Push(Name, filename, destination))) return err;
  const std::optional<VersionQueries> queries = Queries(packageManager, destination, productName);
  if (!queries) return unknownPackageManager();

  Result<std::string> version = query(queries->file);
  if (!version.ok()) return version.error();
  Result<std::string> before = query(queries->installed);
  if (!before.ok()) return before.error();
  const int newer = CompareVersions(queries->scheme, *version, *before);
  if (newer == 0) {
    return Error::New("the package file holds " + productName + " " + *version +
                      ", the version already installed: nothing would be upgraded");
  }
  if (newer < 0) {
    return Error::New("the package file holds " + productName + " " + *version +
                      ", older than the installed " + *before +
                      ": that would be a downgrade, not an upgrade");
  }
  Result<std::string> runningBefore = query(InvocationQuery(productName));
  if (!runningBefore.ok()) return runningBefore.error();
  if (auto err = installFile(destination)) return err;
  Result<std::string> after = query(queries->installed);
  if (!after.ok()) return after.error();
  if (*after != *version) {
    return Error::New("after the upgrade " + productName + " " + *after +
                      " is installed, not the package file's " + *version);
  }
  Result<std::string> runningAfter = query(InvocationQuery(productName));
  if (!runningAfter.ok()) return runningAfter.error();
  // systemd gives each start of a unit a new ID: the same one means the same run.
  if (!runningBefore->empty() && *runningAfter == *runningBefore) {
    Print("the upgrade did not restart " + productName +
          ": the version from before the upgrade was still running\n");
  }
  return Error();
}
