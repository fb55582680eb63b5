// What the programs of the simulated world print, apart from dnf and zypper (dnf_output.h,
// zypper_output.h): apt, yum, wget, curl, the key check, ls, systemctl, journalctl and the watch
// of a service. The world answers with these texts and the tests expect them, so that both read
// them from one place. Sizes, dates and process ids are fixed.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace fake::text {

// The vendor's repository and its key, as the tool's build names them.
std::string RepoHost();
std::string ProbeHost();
extern const char kKeyName[];  // the key file, as downloaded into /root
std::string KeyUrl();
extern const std::string kKey;  // the key file as the repository serves it
extern const char kRepoName[];  // the rpm repository's "name"

// `getent hosts HOST` that resolves.
std::string Resolved(const std::string& host);

// ---- apt ----

// How far the vendor's apt repository is set up when `apt-get update` runs.
enum class AptSource {
  kNone,         // not listed: only the distribution's mirrors are fetched
  kListed,       // listed, with its key in place
  kUnreachable,  // listed, but its host does not resolve (exit status 100)
  kUnsigned,     // listed without its key (exit status 100)
};
std::string AptUpdateOut(AptSource source);
std::string AptUpdateErr(AptSource source);  // "" unless it fails
// The lines apt-get install starts with.
std::string AptHead();
// The success of `apt-get install --yes ...` that installs `packages`; `notes` come before the
// list, `after` after the set-up lines.
std::string AptInstalled(const std::vector<std::string>& packages, const std::string& notes = "",
                         const std::string& after = "");
// apt's note on a local file that it installs as `package`.
std::string AptSelecting(const std::string& package, const std::string& file);
// What apt prints when the post-installation script of `package` at `version` fails, on standard
// output (with `notes` after its head) and standard error; `script_err` is what the script itself
// wrote to standard error.
std::string AptBrokenOut(const std::string& package, const std::string& version,
                         const std::string& notes = "", const std::string& script_err = "");
extern const char kAptBrokenErr[];
// dpkg's report of a configuration file that the system and the package both changed.
std::string ConffileNote(const std::string& path);
extern const char kConffileKept[];  // the line that follows it when dpkg keeps the local file

// ---- yum ----

extern const char kYumPlugins[];  // the line yum starts with
extern const char kYumVersion[];  // `yum version`
// The success of `yum install -y ...` that installs `packages`.
std::string YumInstalled(const std::vector<std::string>& packages);

// ---- wget, curl and the key check ----

// wget's log (standard error) of the download of `url` from the repository host.
std::string WgetSaved(const std::string& url, size_t size);
std::string WgetUnresolved(const std::string& url);
std::string WgetNotFound(const std::string& url);
// curl's complaints (standard error) about the download of a file from the repository host.
std::string CurlUnresolved();
extern const char kCurlNotFound[];
// The shell line that checks the downloaded key against `digest` and writes it, dearmored, into
// apt's keyring of the vendor.
std::string AptKeyLine(const std::string& digest);
// What gpg says when it cannot dearmor the key (exit status 2).
extern const char kGpgNoData[];
extern const char kKeyMismatchOut[];  // sha256sum -c of a key with another digest
extern const char kKeyMismatchErr[];

// ---- files ----

// `ls -la DIR` of a directory with `files` (name -> size).
std::string Listing(const std::map<std::string, size_t>& files);

// ---- the product's service ----

// The state that `systemctl status` reports, with its exit status.
enum class UnitState { kActive, kFailed, kStopped, kNeverStarted };
int StatusCode(UnitState state);
std::string Status(const std::string& service, UnitState state, const std::string& instance);
std::string StartFailed(const std::string& service);  // `systemctl start` of a failing service
// The ID that systemd gives the `n`-th run of the service: 32 hexadecimal digits.
std::string InvocationId(int n);
// When the service's main process started for the `starts`-th time, in microseconds of the
// monotonic clock; "0" before the first start.
std::string MainStart(int starts);

// What the service's journal shows in instance `instance` for each way it can go.
struct Journal {
  std::string instance;
  std::string service;
  std::string version;  // of the product that runs
  std::string Starting() const;
  std::string Started() const;
  std::string FailedLater() const;     // a run that started fails
  std::string Restarted(int n) const;  // systemd's n-th restart after FailedLater()
  std::string FailedToStart() const;
  std::string StoppedAtOnce() const;  // started, then stopped by itself at once
};

// The shell line that watches `service` for `seconds` seconds, and what it prints.
std::string WatchScript(const std::string& service, const std::string& seconds);
std::string WatchReport(const std::string& service, const std::string& state, int restarted,
                        int seconds);
// What it prints where systemd does not count restarts (before 235): only whether the main
// process started again.
std::string WatchReportUncounted(const std::string& service, const std::string& state,
                                 bool restarted, int seconds);

}  // namespace fake::text
