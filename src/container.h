// One throw-away test container: its set-up, the package-manager steps, the upgrade and the
// service check, and its teardown.
#pragma once

#include <string>
#include <vector>

#include "build_settings.h"
#include "error.h"
#include "incus.h"
#include "package_manager.h"

// How CheckStatus brings the service up: a start, which leaves a running service as it is, or a
// restart, which makes sure that the installed build is the one that runs.
enum class ServiceStart { kStart, kRestart };

class RunRecord;

class Container {
 public:
  // The Incus instance name; set by whoever builds the record, never changed here.
  std::string Name;
  // Seconds that CheckStatus watches a started service for a death or a restart; 0: not at all.
  int SettleSeconds = settings::kServiceSettleSeconds;
  // The run's record, which gets the name before the create is sent and loses it once the
  // instance is removed or kept; none: the run keeps no record.
  RunRecord* Record = nullptr;
  // Whether a failed test's instance is kept, as it is, for inspection (DeleteFailed).
  bool KeepFailed = false;

  // Why `image` or the package file `filename` cannot be tested: a name that the daemon's
  // requests cannot carry. Success when both can.
  static Error CheckNames(const std::string& image, const std::string& filename);

  // Connects, creates the instance from `image` on the community image server, starts it,
  // detects its package manager, waits for its network and configures the vendor's repository.
  // A failure once the instance may exist deletes it again before returning.
  Error Create(const std::string& image);
  // Stops and deletes the instance, and makes sure it is gone: while it still exists, stops and
  // deletes it again for a bounded time, printing nothing more. Succeeds when it is gone; else
  // prints how to remove it by hand and returns the last failure. Only the second signal cuts
  // it short.
  Error Delete();
  // Ends the instance of a failed test: with KeepFailed, and unless a signal has come, leaves it
  // as it is and prints how to remove it by hand; else Delete.
  Error DeleteFailed();

  // For an instance that another run made: connects to the daemon, creating nothing.
  Error Attach();
  // Waits for the daemon's work on the instance to end (a create may still run); prints nothing.
  Error AwaitWork();
  // Whether the instance exists; prints nothing.
  Result<bool> Exists();
  // Delete without its `stopping` and `deleting` lines.
  Error Remove();

  // Installs `packageName` (names or absolute paths in the container) with one command.
  Error Install(const std::vector<std::string>& packageName);
  // Writes the service configuration, starts (or restarts) `serviceName`, checks its status and
  // watches it for SettleSeconds.
  Error CheckStatus(const std::string& serviceName, ServiceStart how = ServiceStart::kStart);
  // Copies local file `filename` to /root/ in the container and installs it over the installed
  // `productName`, which the file must upgrade: its version must be newer than the installed one
  // and be the installed one afterwards. Says so when the install left the service of the same
  // name running as it was.
  Error UploadAndInstall(const std::string& filename, const std::string& productName);

  // The name of the detected package manager; empty before a successful Create.
  const std::string& PackageManager() const;

 private:
  Error waitForNetwork();
  Error detectPackageManager();
  // Sets up the vendor's repository in the detected package manager's way.
  Error setupRepo();
  Error configureApt();
  // Imports the vendor's key, writes the repository definition to the manager's repository
  // file, shows it, then has the manager read the repositories.
  Error configureRpmRepo();
  // Downloads the vendor's key and has rpm import it if its digest is the built-in one.
  Error importRpmKey();
  // Installs curl where the image may lack it and does.
  Error ensureCurl();
  // Installs the package file at `path` in the container over the installed release.
  Error installFile(const std::string& path);
  // Fails when `serviceName` is not active after SettleSeconds, or was restarted meanwhile.
  Error watchService(const std::string& serviceName);
  Error noPackageManager() const;
  // Tears down after a create whose outcome is unknown: waits for the daemon's work on the
  // instance to end, then deletes it.
  void removeAfterLostCreate();
  // Delete, with its lines when `announce`.
  Error tearDown(bool announce);
  // Runs `command` unless a signal has come: the command's exit status and output, or why it
  // could not be run or followed.
  Result<CommandResult> run(const std::vector<std::string>& command,
                            const ExecOptions& options = {});
  // Runs `command` as a step, which fails unless the command exits 0.
  Error exec(const std::vector<std::string>& command, const ExecOptions& options = {});
  // `err`, or for a daemon that could not be reached, that said with the connection's prefix.
  static Error reached(Error err);
  // The run's interruption, or success while no signal has come.
  Error interrupted() const;
  // Runs `command` and gives its output without the final newline.
  Result<std::string> query(const std::vector<std::string>& command);

  IncusClient client;
  // The detected package manager's row; null before detection.
  const PackageManagerInfo* manager = nullptr;
};
