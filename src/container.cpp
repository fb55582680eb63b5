#include "container.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "console.h"
#include "interrupt.h"
#include "paths.h"
#include "run_record.h"
#include "shell_quote.h"
#include "sleeper.h"
#include "systemd.h"
#include "transcript_markers.h"
#include "upgrade_verdict.h"
#include "vendor_repo.h"

namespace {

// The DNS name whose resolution inside a container shows that its network works.
constexpr const char* networkProbeHost = settings::kNetworkProbeHost;

// The longest pause between two network probes; a longer one means giving up.
constexpr int kMaxNetworkDelay = 128;

}  // namespace

// After a signal only the teardown runs: every step first checks the run's token.
Error Container::interrupted() const { return interrupt::RunToken().reason(); }

Result<CommandResult> Container::run(const std::vector<std::string>& command,
                                     const ExecOptions& options) {
  if (auto err = interrupted()) return err;
  Result<CommandResult> result = client.Exec(Name, command, options);
  if (!result.ok()) return reached(result.error());
  return result;
}

// A command that exited with a status other than 0 fails the step, with its output as the
// failure.
Error Container::exec(const std::vector<std::string>& command, const ExecOptions& options) {
  Result<CommandResult> result = run(command, options);
  if (!result.ok()) return result.error();
  if (!result->succeeded()) return Error::New(result->output.String());
  return Error();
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
  Result<CommandResult> result = run(command);
  if (!result.ok()) return result.error();
  std::string output = result->output.String();
  if (!result->succeeded()) return Error::New(std::move(output));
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
  if (Record) {
    if (Result<DaemonPlace> place = IncusClient::Place(); place.ok()) Record->Add(*place, Name);
  }
  if (auto err = client.Create(Name, "images", image)) {
    // Unless the daemon refused it or never got it, the instance may exist, or still come to
    // exist while the daemon goes on creating it. A daemon that stopped answering is not asked
    // for its operations: the teardown asks it once whether it answers again.
    if (err.Is(ErrorKind::kNoAnswer)) {
      IgnoreError(Delete());
    } else if (!err.Is(ErrorKind::kDaemon) && !err.Is(ErrorKind::kNotSent) &&
               !err.Is(ErrorKind::kNotFollowed)) {
      removeAfterLostCreate();
    }
    return Error::Wrap("failed to create instance", err);
  }
  // From here on the instance exists; any failure removes it again.
  Error err = interrupted();
  if (!err) err = client.Start(Name);
  if (err) {
    IgnoreError(DeleteFailed());
    return err.Is(ErrorKind::kInterrupted) ? err : Error::Wrap("failed to start instance", err);
  }
  for (Error (Container::*step)() :
       {&Container::detectPackageManager, &Container::waitForNetwork, &Container::setupRepo}) {
    if (auto err = (this->*step)()) {
      IgnoreError(DeleteFailed());
      return err;
    }
  }
  return Error();
}

Error Container::Attach() {
  client = IncusClient();
  client.SetCancel(interrupt::RunToken());
  return client.Connect();
}

Error Container::AwaitWork() { return client.AwaitOperations(Name); }

Result<bool> Container::Exists() { return client.Exists(Name); }

// Only a probe that ran and exited non-zero means that the network is not ready yet; a probe
// that could not be run or followed ends the wait with its own failure.
Error Container::waitForNetwork() {
  for (int n = 0;; ++n) {
    Result<CommandResult> probe = run({"getent", "hosts", networkProbeHost});
    if (!probe.ok()) return probe.error();
    if (probe->succeeded()) return Error();
    const int delay = static_cast<int>(std::pow(2.0, n));
    if (delay > kMaxNetworkDelay) {
      return Error::New("timeout reached waiting for network on container");
    }
    Print(transcript::NetworkPauseLine(delay));
    SleepSeconds(delay);
    if (auto err = interrupted()) return err;
  }
}

Error Container::detectPackageManager() {
  // A probe that exits non-zero says "not this one"; one that could not be run or followed says
  // nothing about the image and ends the detection with its own failure.
  for (const PackageManagerInfo& row : PackageManagers()) {
    Result<CommandResult> probe = run(row.probe);
    if (!probe.ok()) return probe.error();
    if (probe->succeeded()) {
      manager = &row;
      return Error();
    }
  }
  return Error::New("unable to determine package manager");
}

const std::string& Container::PackageManager() const {
  static const std::string none;
  return manager ? manager->name : none;
}

// Before a successful Create there is no package manager to install with: that runs nothing.
Error Container::Install(const std::vector<std::string>& packageName) {
  if (!manager) return noPackageManager();
  std::vector<std::string> command = manager->installHead;
  command.insert(command.end(), packageName.begin(), packageName.end());
  return exec(command);
}

Error Container::setupRepo() {
  return manager->repo == RepoKind::kAptSource ? configureApt() : configureRpmRepo();
}

Error Container::noPackageManager() const {
  return Error::New("unable to install packages: unknown package manager \"\"");
}

Error Container::configureApt() {
  if (auto err = exec(manager->refresh)) return err;
  if (auto err = Install(manager->keyTools)) return err;
  if (auto err = exec({"wget", vendor_repo::KeyUrl()})) return err;
  if (auto err = exec(Shell(vendor_repo::AptKeyLine()))) return err;
  if (auto err = exec(Shell(vendor_repo::AptSourceLine(manager->repoFile)))) return err;
  IgnoreError(exec(Shell("cat " + manager->repoFile)));  // shown only
  return exec(manager->refresh);
}

// rpm trusts the vendor's key only once its digest is the built-in one. The package managers then
// check the vendor's packages against it and need no key from `gpgkey` for them (zypper, with no
// terminal to ask whether to trust one, would fail).
Error Container::importRpmKey() {
  if (auto err = ensureCurl()) return err;
  if (auto err = exec({"curl", "--fail", "--silent", "--show-error", "--location", "--remote-name",
                       vendor_repo::KeyUrl()})) {
    return err;
  }
  return exec(Shell(vendor_repo::RpmKeyImportLine()));
}

// curl is installed with the image's own package manager where the image may lack it. A probe
// that exits non-zero means "not found"; one that could not be run fails the step.
Error Container::ensureCurl() {
  if (manager->curlProbe.empty()) return Error();
  Result<CommandResult> found = run(manager->curlProbe);
  if (!found.ok()) return found.error();
  if (found->succeeded()) return Error();
  return exec(manager->curlInstall);
}

Error Container::configureRpmRepo() {
  if (auto err = importRpmKey()) return err;
  const std::string& file = manager->repoFile;
  if (auto err =
          exec(Shell("echo -e " + QuoteForEcho(vendor_repo::RepoDefinition()) + " > " + file))) {
    return err;
  }
  IgnoreError(exec(Shell("cat " + file)));  // shown only
  return exec(manager->refresh);
}

Error Container::CheckStatus(const std::string& serviceName, ServiceStart how) {
  // One real newline between the two lines; echo adds the last one.
  if (auto err = exec(
          Shell("echo '[[inputs.cpu]]\n[[outputs.file]]' | tee /etc/kestrune/kestrune.conf"))) {
    return err;
  }
  if (auto err = exec(Shell("ls -la /etc/kestrune/"))) return err;
  const char* verb = how == ServiceStart::kRestart ? "restart" : "start";
  Error started = exec(Systemctl(verb, serviceName));
  Error status = exec(Systemctl("status", serviceName));
  Error failure = started ? started : status;
  // A service that starts and dies a little later, or that systemd restarts, looks healthy at
  // first; only a while of watching tells.
  if (!failure && SettleSeconds > 0) failure = watchService(serviceName);
  if (!failure) return Error();
  IgnoreError(exec(JournalQuery(serviceName)));  // shown only
  return failure;
}

// The command sleeps on purpose, so its time limit grows by that sleep.
Error Container::watchService(const std::string& serviceName) {
  return exec(Shell(SettleScript(serviceName, SettleSeconds)), {.extraSeconds = SettleSeconds});
}

// Installs the package file at `path` over the installed release, with the manager's options for
// an upgrade.
Error Container::installFile(const std::string& path) {
  std::vector<std::string> command = manager->installHead;
  command.insert(command.end(), manager->upgradeOptions.begin(), manager->upgradeOptions.end());
  command.push_back(path);
  return exec(command);
}

// The upgrade has to change the installed version to the file's: a package manager that finds
// nothing newer to install reports success, and dnf installs an older file as a downgrade. So
// the file must hold a newer version, by the package manager's own order, and be the installed
// one afterwards.
Error Container::UploadAndInstall(const std::string& filename, const std::string& productName) {
  const std::string destination = "/root/" + FinalElement(filename);
  if (auto err = interrupted()) return err;
  if (auto err = reached(client.Push(Name, filename, destination))) return err;
  if (!manager) return noPackageManager();

  Result<std::string> version = query(manager->fileVersion(destination));
  if (!version.ok()) return version.error();
  Result<std::string> before = query(manager->installedVersion(productName));
  if (!before.ok()) return before.error();
  if (auto err = CheckNewer(manager->scheme, productName, *version, *before)) return err;
  Result<std::string> runningBefore = query(RunQuery(productName));
  if (!runningBefore.ok()) return runningBefore.error();
  if (auto err = installFile(destination)) return err;
  Result<std::string> after = query(manager->installedVersion(productName));
  if (!after.ok()) return after.error();
  if (auto err = CheckInstalledAfter(productName, *after, *version)) return err;
  Result<std::string> runningAfter = query(RunQuery(productName));
  if (!runningAfter.ok()) return runningAfter.error();
  if (auto note = RestartNote(productName, ParseServiceRun(*runningBefore),
                              ParseServiceRun(*runningAfter))) {
    Print(*note);
  }
  return Error();
}
