/*
 * Builds, by plain string concatenation, the exact output that the simulated programs give, from
 * package installs and downloads to service status and journal lines. No function keeps state: the
 * outcome arrives as an argument (an enum, a package list, a counter), and equal arguments give
 * equal text. The repository host is read from the build settings through RepoHost(), so URLs, apt
 * messages and download logs agree on it. Small helpers in unnamed namespaces supply the fragments
 * that several outcomes share. The journal functions return separate pieces that have to be joined
 * in the order of the events they tell.
 */
#include "world_text.h"

#include <iomanip>
#include <sstream>

#include "build_settings.h"

namespace fake::text {

std::string RepoHost() { return settings::kRepoHost; }
std::string ProbeHost() { return settings::kNetworkProbeHost; }
// A const at namespace scope is private to its source file unless declared extern first; the
// header's extern declaration is what lets other files link to this and the other constants here.
const char kKeyName[] = "pelkanova-archive_compat.key";
std::string KeyUrl() { return "https://" + RepoHost() + "/" + kKeyName; }
// Unlike the character arrays, this string is constructed at run time, so static initialisers in
// other source files cannot rely on it being ready.
const std::string kKey =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"
    "mQINBGXk2wEBEADLp0u3pNw8xK1pvA6tU0rj5Yh2M4Fv8cQm9yZs3LbW7oJ2EaQd\n"
    "Pelkanova archive signing key <archive@pelkanova.com>\n"
    "=k4Tz\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";
const char kRepoName[] = "Pelkanova Repository - Stable";

std::string Resolved(const std::string& host) { return "203.0.113.10    " + host + "\n"; }

// ---- apt ----

namespace {

// The distribution's own mirrors, which every `apt-get update` fetches first.
const char kMirrors[] =
    "Get:1 http://mirror.example/debian bookworm InRelease [151 kB]\n"
    "Get:2 http://mirror.example/debian bookworm-updates InRelease [55.4 kB]\n"
    "Get:3 http://mirror.example/debian-security bookworm-security InRelease [48.0 kB]\n";
const char kReadingLists[] = "Reading package lists...\n";

std::string AptRepo() { return "https://" + RepoHost() + "/debian stable"; }
std::string Unresolved() { return "Temporary failure resolving '" + RepoHost() + "'"; }

}  // namespace

// The four cases share the mirror lines and the closing list line. Only the two successful ones
// print a "Fetched" total; kUnreachable has an "Err:4" line in place of "Get:4", and kUnsigned
// gets the release file but no package index. The errors themselves come from AptUpdateErr() for
// the same source.
std::string AptUpdateOut(AptSource source) {
  const std::string repo = AptRepo();
  switch (source) {
    case AptSource::kNone:
      // One operand has to be a std::string here, because two character arrays cannot be joined
      // with +.
      return kMirrors + std::string("Fetched 8,930 kB in 1s (7,412 kB/s)\n") + kReadingLists;
    case AptSource::kListed:
      return kMirrors +
             ("Get:4 " + repo + " InRelease [3,474 B]\nGet:5 " + repo +
              "/main amd64 Packages [12.1 kB]\nFetched 8,930 kB in 1s (7,412 kB/s)\n") +
             kReadingLists;
    case AptSource::kUnreachable:
      return kMirrors + ("Err:4 " + repo + " InRelease\n  " + Unresolved() + "\n") + kReadingLists;
    case AptSource::kUnsigned:
      return kMirrors + ("Get:4 " + repo + " InRelease [3,474 B]\n") + kReadingLists;
  }
  // Reached only by a value outside the enumerators. With no default label in the switch, the
  // compiler can warn when a new enumerator is not handled.
  return "";
}

std::string AptUpdateErr(AptSource source) {
  const std::string repo = AptRepo();
  switch (source) {
    case AptSource::kUnreachable:
      return "E: Failed to fetch " + repo + "/InRelease  " + Unresolved() + "\n";
    case AptSource::kUnsigned:
      return "W: GPG error: " + repo +
             " InRelease: The following signatures couldn't be verified because the public key "
             "is not available: NO_PUBKEY 4D6E2A8B1C3F5E79\nE: The repository '" +
             repo + " InRelease' is not signed.\n";
    // kNone and kListed succeed, so they leave standard error empty.
    default:
      return "";
  }
}

std::string AptHead() {
  return "Reading package lists...\nBuilding dependency tree...\nReading state information...\n";
}

// Each name appears in the list and again in a "Setting up" line, and the count is the size of the
// vector. For wget and gnupg the list line is "  wget gnupg" and the summary says "2 newly
// installed". `notes` and `after` are inserted as they are, so they must bring their own line
// ends.
std::string AptInstalled(const std::vector<std::string>& packages, const std::string& notes,
                         const std::string& after) {
  std::string out = AptHead() + notes + "The following NEW packages will be installed:\n ";
  for (const std::string& p : packages) out += " " + p;
  out += "\n0 upgraded, " + std::to_string(packages.size()) +
         " newly installed, 0 to remove and 0 not upgraded.\n";
  for (const std::string& p : packages) out += "Setting up " + p + " ...\n";
  return out + after;
}

std::string AptSelecting(const std::string& package, const std::string& file) {
  return "Note, selecting '" + package + "' instead of '" + file + "'\n";
}

// `script_err` lands between the "Setting up" line and dpkg's error, inside the text for standard
// output. It must end in a newline when not empty, or dpkg's message would continue its last line.
// kAptBrokenErr is the matching text for standard error.
std::string AptBrokenOut(const std::string& package, const std::string& version,
                         const std::string& notes, const std::string& script_err) {
  return AptHead() + notes + "Setting up " + package + " (" + version + ") ...\n" + script_err +
         "dpkg: error processing package " + package + " (--configure):\n installed " + package +
         " package post-installation script subprocess returned error exit status 1\n"
         "Errors were encountered while processing:\n " +
         package + "\n";
}
const char kAptBrokenErr[] = "E: Sub-process /usr/bin/dpkg returned an error code (1)\n";

std::string ConffileNote(const std::string& path) {
  return "\nConfiguration file '" + path +
         "'\n ==> File on system created by you or by a script.\n"
         " ==> File also in package provided by package maintainer.\n";
}
const char kConffileKept[] = " ==> Keeping old config file as default.\n";

// ---- yum ----

const char kYumPlugins[] = "Loaded plugins: fastestmirror\n";
const char kYumVersion[] =
    "Loaded plugins: fastestmirror\n"
    "Installed: 7/x86_64                  318:5d4b0b0fc4b1d7c2d8e0a4b53d1e31bbf0a8d7c5\n"
    "version\n";

std::string YumInstalled(const std::vector<std::string>& packages) {
  std::string out = kYumPlugins + std::string("Dependencies resolved.\nInstalling:\n");
  for (const std::string& p : packages) out += " " + p + "\n";
  for (const std::string& p : packages) out += "  Installing       : " + p + "\n";
  return out + "\nComplete!\n";
}

// ---- wget, curl and the key check ----

namespace {

// WgetStart() and WgetConnected() are the common beginnings of the three logs: a failed lookup
// continues from the first, while a saved file and a 404 continue from the second, since both got
// a connection.
std::string WgetStart(const std::string& url) { return "--2024-05-14 10:21:07--  " + url + "\n"; }
std::string WgetConnected(const std::string& url) {
  const std::string host = RepoHost();
  return WgetStart(url) + "Resolving " + host + " (" + host + ")... 203.0.113.20\nConnecting to " +
         host + " (" + host + ")|203.0.113.20|:443... connected.\n";
}

}  // namespace

std::string WgetSaved(const std::string& url, size_t size) {
  // The local name is what follows the last slash. Without any slash rfind gives npos, and npos +
  // 1 wraps to 0, so the whole string is taken.
  const std::string file = url.substr(url.rfind('/') + 1);
  // The size appears as the length and on both sides of the final "[n/n]", which shows a complete
  // download.
  const std::string n = std::to_string(size);
  return WgetConnected(url) + "HTTP request sent, awaiting response... 200 OK\nLength: " + n +
         " [application/pgp-keys]\nSaving to: '" + file +
         "'\n\n"
         "     0K                                                       100% 31.2M=0s\n\n"
         "2024-05-14 10:21:07 (31.2 MB/s) - '" +
         file + "' saved [" + n + "/" + n + "]\n\n";
}

std::string WgetUnresolved(const std::string& url) {
  const std::string host = RepoHost();
  return WgetStart(url) + "Resolving " + host + " (" + host +
         ")... failed: Temporary failure in name resolution.\n"
         "wget: unable to resolve host address '" +
         host + "'\n";
}

std::string WgetNotFound(const std::string& url) {
  return WgetConnected(url) +
         "HTTP request sent, awaiting response... 404 Not Found\n"
         "2024-05-14 10:21:07 ERROR 404: Not Found.\n\n";
}

std::string CurlUnresolved() { return "curl: (6) Could not resolve host: " + RepoHost() + "\n"; }
const char kCurlNotFound[] = "curl: (22) The requested URL returned error: 404\n";

// The && lets gpg run only after the digest has matched, so a mismatch leaves the keyring file
// untouched. A failing gpg, however, has already had its output file created or emptied by the
// shell. The key is named without a directory, so the line must run where the key was downloaded.
std::string AptKeyLine(const std::string& digest) {
  return "echo '" + digest + " " + kKeyName + "' | sha256sum -c && gpg --dearmor < " + kKeyName +
         " > /etc/apt/trusted.gpg.d/pelkanova-archive_compat.gpg";
}
const char kGpgNoData[] = "gpg: no valid OpenPGP data found.\n";
// Spells out the value of kKeyName, so the two must change together.
const char kKeyMismatchOut[] = "pelkanova-archive_compat.key: FAILED\n";
const char kKeyMismatchErr[] = "sha256sum: WARNING: 1 computed checksum did NOT match\n";

// ---- files ----

std::string Listing(const std::map<std::string, size_t>& files) {
  std::ostringstream out;
  out << "total 12\n"
      << "drwxr-xr-x 2 root root 4096 May 14 10:21 .\n"
      << "drwxr-xr-x 1 root root 4096 May 14 10:21 ..\n";
  // The map yields the files sorted by name. Sizes are padded to four columns to line up with the
  // directories' 4096: 57 is printed as "  57", while a longer number simply widens its line.
  for (const auto& [name, size] : files) {
    out << "-rw-r--r-- 1 root root " << std::setw(4) << size << " May 14 10:21 " << name << "\n";
  }
  return out.str();
}

// ---- the product's service ----

namespace {

const char kExec[] = "/usr/bin/kestrune -config /etc/kestrune/kestrune.conf";

std::string Loaded(const std::string& unit) {
  return "     Loaded: loaded (/lib/systemd/system/" + unit + "; enabled; preset: enabled)\n";
}

// The lines of a service whose main process has exited with `status`.
std::string ProcessExited(const std::string& status, const std::string& cpu) {
  return "    Process: 731 ExecStart=" + std::string(kExec) + " (code=exited, status=" + status +
         ")\n   Main PID: 731 (code=exited, status=" + status + ")\n        CPU: " + cpu + "\n";
}

}  // namespace

// systemctl status exits with 3 for a unit that is not active, whether it failed, stopped or never
// ran.
int StatusCode(UnitState state) { return state == UnitState::kActive ? 0 : 3; }

// `instance` matters only for kFailed, whose text ends with a journal line naming the host. The
// blank line before it arises because ProcessExited() already ends in a newline and another
// follows.
std::string Status(const std::string& service, UnitState state, const std::string& instance) {
  const std::string unit = service + ".service";
  switch (state) {
    case UnitState::kActive:
      return "● " + unit + " - Kestrune agent\n" + Loaded(unit) +
             "     Active: active (running) since Tue 2024-05-14 10:21:09 UTC; 12ms ago\n"
             "   Main PID: 731 (kestrune)\n      Tasks: 9 (limit: 38286)\n"
             "     Memory: 21.4M\n        CPU: 48ms\n     CGroup: /system.slice/" +
             unit + "\n             └─731 " + kExec + "\n";
    case UnitState::kFailed:
      return "× " + unit + " - Kestrune agent\n" + Loaded(unit) +
             "     Active: failed (Result: exit-code) since Tue 2024-05-14 10:21:09 UTC; 8ms "
             "ago\n" +
             ProcessExited("1/FAILURE", "41ms") + "\nMay 14 10:21:09 " + instance +
             " systemd[1]: " + unit + ": Failed with result 'exit-code'.\n";
    case UnitState::kStopped:
      return "○ " + unit + " - Kestrune agent\n" + Loaded(unit) +
             "     Active: inactive (dead) since Tue 2024-05-14 10:21:09 UTC; 5ms ago\n"
             "   Duration: 37ms\n" +
             ProcessExited("0/SUCCESS", "36ms");
    case UnitState::kNeverStarted:
      return "○ " + unit + " - Kestrune agent\n" + Loaded(unit) + "     Active: inactive (dead)\n";
  }
  return "";
}

std::string StartFailed(const std::string& service) {
  const std::string unit = service + ".service";
  return "Job for " + unit +
         " failed because the control process exited with error code.\n"
         "See \"systemctl status " +
         unit + "\" and \"journalctl -xeu " + unit + "\" for details.\n";
}

// Each start gets its own time, one second after the previous: 1 gives "5000000", 2 gives
// "6000000". A restart therefore always changes the value, which is what the watch compares when
// there is no restart counter.
std::string MainStart(int starts) {
  return starts == 0 ? "0" : std::to_string(4'000'000 + 1'000'000 * starts);
}

// 24 fixed digits are followed by `n` in hexadecimal, zero-padded to eight: 26 ends in "0000001a".
// The width applies only to the next item written, so it has to be set right before `n`.
std::string InvocationId(int n) {
  std::ostringstream id;
  id << "4f0c8e2a9b1d4c7e8a36d5b2" << std::hex << std::setw(8) << std::setfill('0') << n;
  return id.str();
}

namespace {

// Adds the newline, so the texts passed in must not end with one.
std::string Line(const Journal& j, const std::string& text) {
  return "May 14 10:21:09 " + j.instance + " " + text + "\n";
}
std::string Systemd(const Journal& j, const std::string& text) {
  return Line(j, "systemd[1]: " + text);
}
std::string Unit(const Journal& j) { return j.service + ".service"; }
// The pair of lines for a main process that exits with status 1, shared by FailedLater() and
// FailedToStart().
std::string Exited(const Journal& j) {
  return Systemd(j, Unit(j) + ": Main process exited, code=exited, status=1/FAILURE") +
         Systemd(j, Unit(j) + ": Failed with result 'exit-code'.");
}

}  // namespace

std::string Journal::Starting() const {
  return Systemd(*this, "Starting " + Unit(*this) + " - Kestrune agent...");
}
std::string Journal::Started() const {
  return Systemd(*this, "Started " + Unit(*this) + " - Kestrune agent.") +
         Line(*this, "kestrune[731]: 2024-05-14T10:21:09Z I! Starting Kestrune " + version);
}
std::string Journal::FailedLater() const {
  return Line(*this,
              "kestrune[731]: 2024-05-14T10:21:11Z E! [outputs.file] lost its output; "
              "exiting") +
         Exited(*this);
}
// Ends with the old run stopped; the new run's own lines are in Starting() and Started().
std::string Journal::Restarted(int n) const {
  return Systemd(*this, Unit(*this) + ": Scheduled restart job, restart counter is at " +
                            std::to_string(n) + ".") +
         Systemd(*this, "Stopped " + Unit(*this) + " - Kestrune agent.");
}
// Holds no "Started" line, since the unit never got that far.
std::string Journal::FailedToStart() const {
  return Line(*this,
              "kestrune[731]: 2024-05-14T10:21:09Z E! error loading config file "
              "/etc/kestrune/kestrune.conf: plugin outputs.file: no such file or directory "
              "/var/log/kestrune/metrics.out") +
         Exited(*this) + Systemd(*this, "Failed to start " + Unit(*this) + " - Kestrune agent.");
}
// Brings its own "Started" line, so joining it to Started() would show the start twice.
std::string Journal::StoppedAtOnce() const {
  return Systemd(*this, "Started " + Unit(*this) + " - Kestrune agent.") +
         Line(*this,
              "kestrune[731]: 2024-05-14T10:21:09Z E! [outputs.file] no files given, nothing to "
              "write to; stopping") +
         Systemd(*this, Unit(*this) + ": Deactivated successfully.");
}

// Takes a snapshot of both properties before and after the sleep. With a counter, the line exits 0
// only if the service is active and the counter is unchanged: from 0 to 2 it reports "restarted 2
// times" and fails, even if the service is active again. Without one, `n0` is empty and whole
// snapshots are compared, so a new start time reveals a restart. The report is echoed before the
// tests because the last command sets the exit status. The <<< redirections need a shell such as
// bash.
std::string WatchScript(const std::string& service, const std::string& seconds) {
  // With -n and p, sed prints only the number after "NRestarts=", and nothing at all when
  // systemctl does not give that property.
  const std::string counted = "sed -n 's/^NRestarts=//p'";
  return "r() { systemctl show --property=NRestarts --property=ExecMainStartTimestampMonotonic " +
         service + " 2>/dev/null; }; s0=$(r); sleep " + seconds + "; state=$(systemctl is-active " +
         service + "); s1=$(r); n0=$(" + counted + " <<< \"$s0\"); n1=$(" + counted +
         " <<< \"$s1\"); if [ -n \"$n0\" ]; then echo \"" + service +
         ": $state, restarted $((n1 - n0)) times in " + seconds +
         " s\"; [ \"$state\" = active ] && [ \"$n1\" = \"$n0\" ]; elif [ \"$s1\" = \"$s0\" ]; "
         "then echo \"" +
         service + ": $state, not restarted in " + seconds +
         " s\"; [ \"$state\" = active ]; else echo \"" + service + ": $state, restarted in " +
         seconds + " s\"; false; fi";
}

// Must match the first echo in WatchScript() word for word, including "restarted 0 times" for a
// quiet watch.
std::string WatchReport(const std::string& service, const std::string& state, int restarted,
                        int seconds) {
  return service + ": " + state + ", restarted " + std::to_string(restarted) + " times in " +
         std::to_string(seconds) + " s\n";
}

// Covers the other two echoes of WatchScript(), chosen by `restarted`; a change of wording there
// has to be repeated here.
std::string WatchReportUncounted(const std::string& service, const std::string& state,
                                 bool restarted, int seconds) {
  return service + ": " + state + ", " + (restarted ? "restarted" : "not restarted") + " in " +
         std::to_string(seconds) + " s\n";
}

}  // namespace fake::text
