// A simulated world for the fake daemon's containers: what the commands that the tool runs in a
// test container find and do there, by image, network, vendor repository and product service.
//
// The world answers commands from a table of argument patterns (world.cpp), the way the programs
// in a real image would: package-manager probes, name resolution, apt/dnf/yum/zypper, wget and
// curl, the version queries of dpkg and rpm, systemctl (start, restart, status and the
// properties of the service's run, as the image's systemd shows them) and journalctl; the few
// shell lines the tool runs (the key checks, the files written by tee and echo, the watch of a
// started service) have a table of their own. What
// the programs print is in world_text.h, dnf_output.h and zypper_output.h. It keeps one small file
// system and package list per instance, so tests can see what was written, and it records every
// command it ran. Every command must arrive under "/usr/bin/timeout -k 5 120" (the watch of a
// service for S seconds under "... 120+S"); one that does not is refused. Time is simulated:
// nothing here sleeps, not even the watch of a service.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dnf_output.h"
#include "fake_incusd.h"

namespace fake {

// What an image brings along that the package-manager probes look for.
struct ImageTraits {
  bool which = true;      // `which` is installed
  bool apt = false;       // apt and apt-get are installed
  bool dnf = false;       // dnf is installed
  bool dnf_works = true;  // `dnf` without arguments exits 0 (otherwise it crashes)
  bool dnf5 = false;      // dnf and yum have dnf5's command line (Fedora 41 and later)
  bool yum = false;       // yum is installed
  bool zypper = false;    // zypper is installed
  bool curl = true;       // an RPM image carries curl (apt images get it only when installed)
  // The version of systemd, whose systemctl answers as that version does: before 230 it has no
  // --value, before 232 no InvocationID, before 235 no NRestarts.
  int systemd = 252;
};

// How the product's service behaves once its package is installed.
enum class Service {
  kRuns,            // starts and stays active
  kFailsToStart,    // its start fails; its status then reports it failed
  kDiesAfterStart,  // starts, but is inactive again when its status is asked
  // Starts and is active when its status is asked, but fails `service_lifetime` seconds after
  // its start; systemd leaves it failed.
  kDiesLater,
  // The same, but systemd restarts it a second after each failure (Restart=on-failure).
  kRestartedLater,
};

// What the network, the vendor's repository and the product do; the same in every container.
struct Behaviour {
  // Name resolution fails for this many probes before it works; -1: it never works.
  int unresolved_probes = 0;
  bool repo_reachable = true;  // the vendor's repository host can be reached
  bool key_matches = true;     // the served key's digest is the built-in one
  bool gpg_dearmors = true;    // gpg can dearmor the served key (otherwise it exits 2)
  Service service = Service::kRuns;
  // How the package file's build of the service behaves once it is installed; unset: as
  // `service`.
  std::optional<Service> file_service = std::nullopt;
  int service_lifetime = 2;  // seconds from a start to the failure of kDiesLater, kRestartedLater
  bool package_creates_conf_dir = true;  // installing the product creates /etc/kestrune/
  int check_update_status = 0;  // exit status of `dnf/yum check-update` (100: updates available)
  std::set<std::string> broken_packages = {};  // packages whose installation fails
  // The product's version in the vendor's repository and in any local package file, as dpkg
  // shows them (an rpm world prints them with "(none):" in front unless they hold an epoch).
  std::string released_version = "1.0-1";
  std::string file_version = "1.1-1";
  // The package file ships /etc/kestrune/kestrune.conf as a configuration file whose default
  // differs from what the tool writes there: dpkg asks what to do unless told to keep the local
  // file; rpm keeps it and writes the default next to it (.rpmnew).
  bool file_ships_conffile = false;
  // What the package file's scriptlet prints while dnf or zypper upgrades to it.
  std::string upgrade_scriptlet = "";
  // The package file's scripts restart a running service when they upgrade it, as real packages
  // do (`systemctl try-restart`, whose failure they ignore); otherwise the process from before
  // the upgrade goes on running the old build.
  bool upgrade_restarts = true;
  // The package file's post-installation script fails when it upgrades the product.
  bool file_postinst_fails = false;
};

// A scripted answer that replaces the world's own for one command.
struct Scripted {
  std::vector<std::string> argv;  // the command as the container runs it, without the time limit
  ExecResult result;
  int skip = 0;    // let this many runs of the command through first
  int times = -1;  // then answer this many (-1: every later run)
};

// A command result: exit status `code`, with `out` on standard output and `err` on standard error.
ExecResult Exits(int code, std::string out, std::string err = "");

class World {
 public:
  // The well-known images (Debian, Ubuntu, Fedora, Rocky, Alma, CentOS, Amazon Linux, openSUSE,
  // Alpine),
  // a working network, a reachable repository with the right key and a service that runs.
  World();

  // Images not listed have no package manager that the tool knows.
  void SetImage(const std::string& alias, ImageTraits traits);
  void SetBehaviour(Behaviour behaviour);
  Behaviour behaviour() const;
  void Script(Scripted scripted);
  // Puts a file into instance `instance` before it runs anything (its directory must exist).
  void PutFile(const std::string& instance, const std::string& path, const std::string& content);

  // Answers the daemon's exec requests; safe to call from several threads. The handler shares the
  // world's state and keeps it alive.
  ExecHandler Handler() const;

  // Every command instance `instance` ran, without the time-limit prefix, in order.
  std::vector<std::vector<std::string>> Commands(const std::string& instance) const;
  // The content of `path` in instance `instance`; nullopt when it was never written.
  std::optional<std::string> File(const std::string& instance, const std::string& path) const;
  // The packages installed in instance `instance` by its package manager.
  std::set<std::string> Installed(const std::string& instance) const;
  // Whether rpm's database in instance `instance` holds the vendor's key.
  bool RpmKeyImported(const std::string& instance) const;
  // The version of the product installed in instance `instance`; empty when there is none.
  std::string ProductVersion(const std::string& instance) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The released product as the vendor's rpm repository holds it, and its key, which dnf imports
// and zypper asks about while rpm lacks it (each from where the repository file's `gpgkey` says).
dnf::Package ReleasedRpm();
dnf::KeyImport VendorRpmKey();
// A local package file "NAME-VERSION-RELEASE.ARCH.rpm" of package `name`, as dnf names it.
dnf::Package LocalRpm(const std::string& path, const std::string& name);

// The handler of a healthy world, for the standalone fake daemon.
ExecHandler HealthyWorldHandler();

}  // namespace fake
