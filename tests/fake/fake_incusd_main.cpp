// fake-incusd: the fake Incus daemon as a program of its own, for black-box runs of the tool.
//
//   fake-incusd --socket PATH [--daemon incus|lxd] [--user-project NAME] [--no-operation-wait]
//               [--sync-operations] [--scenario SCENARIO] [--no-keepalive-ping] [--discard-uploads]
//               [--slow-create MILLISECONDS] [--https CERT KEY TRUSTED]
//
// --daemon answers as Incus 6.0 (the default) or as LXD 5.0 where the two differ (see
// fake::Flavour); LXD does not advertise "operation_wait". --user-project NAME answers as
// Incus's user socket does for the user of project NAME (not with --daemon lxd, which has none).
//
// A scenario replaces the healthy world with the offline test bed's world: its fault images'
// aliases (debian/bookworm/nodns, .../norepo, .../badkey) are apt images, its RPM images
// (fedora/44, fedora/43, fedora/39, fedora/38, centos/10-Stream, centos/9-Stream,
// amazonlinux/2023 and the fault image fedora/39/badkey) dnf images with `which`, its openSUSE
// images (opensuse/16.0, opensuse/15.5 and opensuse/15.5/badkey) zypper images with `which`, and
// the scenario's fault is
// in place: the names never resolve (nodns), the repository cannot be reached (norepo), the
// served key has another digest (badkey), the product's service starts before the upgrade and
// no longer after it (broken, rpm-broken), the package file ships its configuration file
// (conffile), the upgraded service fails two seconds after each start and systemd restarts it
// (crash), or the package file holds the released version (same); the upgrade leaves the
// running service alone (stale), and so hides that the upgraded build cannot start
// (stale-broken, rpm-stale-broken); the package file holds 0.9 (older, rpm-older), or its
// post-installation script fails on upgrade (postinst-fail); good and rpm-good have no fault.
// As in the test bed, the released version is 1.0 and a package file holds 1.1.
// Every websocket is pinged once it is connected, as the daemons do, unless --no-keepalive-ping
// is given. --discard-uploads counts uploaded bytes instead of keeping the files (for large
// uploads).
// --slow-create makes every create take that long, reporting download and unpack progress.
// --https serves the daemon over HTTPS on 127.0.0.1 too, on a port of its own that it prints, with
// the server certificate CERT and its key KEY (PEM files), trusting the client certificate
// TRUSTED alone; other clients are answered as Incus answers an untrusted one.
//
// Serves until SIGINT or SIGTERM, then removes the socket and exits 0.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_incusd.h"
#include "tls_front.h"
#include "world.h"

namespace {

int Usage() {
  std::fprintf(
      stderr,
      "usage: fake-incusd --socket PATH [--daemon incus|lxd] [--user-project NAME] "
      "[--no-operation-wait] [--sync-operations] "
      "[--scenario good|nodns|norepo|badkey|broken|rpm-good|rpm-broken|conffile|crash|same|"
      "stale|stale-broken|older|postinst-fail|rpm-stale-broken|rpm-older] "
      "[--no-keepalive-ping] [--discard-uploads] [--slow-create MILLISECONDS] "
      "[--https CERT KEY TRUSTED]\n");
  return 2;
}

// The world of scenario `name`; nullptr when there is no such scenario.
std::unique_ptr<fake::World> ScenarioWorld(const std::string& name) {
  auto world = std::make_unique<fake::World>();
  for (const char* alias : {"debian/bookworm/default", "debian/bookworm/nodns",
                            "debian/bookworm/norepo", "debian/bookworm/badkey"}) {
    world->SetImage(alias, fake::ImageTraits{.apt = true});
  }
  // The RPM stand-in: dnf (with yum as its alias) and `which`, no apt.
  for (const char* alias : {"fedora/39", "fedora/39/default", "fedora/39/badkey", "fedora/38",
                            "centos/10-Stream", "centos/9-Stream", "amazonlinux/2023"}) {
    world->SetImage(alias, fake::ImageTraits{.dnf = true, .yum = true});
  }
  // The dnf5 stand-in: the RPM stand-in with dnf5's command line, as dnf and as yum.
  for (const char* alias : {"fedora/44", "fedora/43"}) {
    world->SetImage(alias, fake::ImageTraits{.dnf = true, .dnf5 = true, .yum = true});
  }
  // The yum and systemd 219 stand-in: yum alone, and systemd 219's systemctl.
  for (const char* alias : {"centos/7", "amazonlinux/2"}) {
    world->SetImage(alias, fake::ImageTraits{.yum = true, .systemd = 219});
  }
  // The openSUSE stand-in: zypper and `which`, no apt, dnf or yum.
  for (const char* alias :
       {"opensuse/16.0", "opensuse/15.5", "opensuse/15.5/default", "opensuse/15.5/badkey"}) {
    world->SetImage(alias, fake::ImageTraits{.zypper = true});
  }
  // The test bed's versions: 1.0 released, 1.1 in the package files; the rpms have release 1.
  fake::Behaviour behaviour;
  const bool rpm = name.rfind("rpm-", 0) == 0;
  behaviour.released_version = rpm ? "1.0-1" : "1.0";
  behaviour.file_version = rpm ? "1.1-1" : "1.1";
  if (name == "nodns") {
    behaviour.unresolved_probes = -1;
  } else if (name == "norepo") {
    behaviour.repo_reachable = false;
  } else if (name == "badkey") {
    behaviour.key_matches = false;
  } else if (name == "broken" || name == "rpm-broken") {
    // The released build starts; the upgraded one refuses to, every time: its scripts' restart
    // of the running service fails (and dnf goes on), then so does the check's.
    behaviour.file_service = fake::Service::kFailsToStart;
  } else if (name == "stale") {
    behaviour.upgrade_restarts = false;
  } else if (name == "stale-broken" || name == "rpm-stale-broken") {
    behaviour.upgrade_restarts = false;
    behaviour.file_service = fake::Service::kFailsToStart;
  } else if (name == "older" || name == "rpm-older") {
    behaviour.file_version = rpm ? "0.9-1" : "0.9";
  } else if (name == "postinst-fail") {
    behaviour.file_postinst_fails = true;
  } else if (name == "conffile") {
    behaviour.file_ships_conffile = true;
  } else if (name == "crash") {
    behaviour.file_service = fake::Service::kRestartedLater;
  } else if (name == "same") {
    behaviour.file_version = behaviour.released_version;
  } else if (name != "good" && name != "rpm-good") {
    return nullptr;
  }
  world->SetBehaviour(behaviour);
  return world;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  fake::Flavour daemon = fake::Flavour::kIncus;
  std::string user_project;
  bool no_operation_wait = false, sync_operations = false, no_ping = false, discard = false;
  std::chrono::milliseconds slow_create{0};
  std::unique_ptr<fake::World> world;
  std::string https_cert, https_key, https_trusted;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const bool value = i + 1 < argc;
    if (arg == "--socket" && value) {
      socket_path = argv[++i];
    } else if (arg == "--daemon" && value) {
      const std::string name = argv[++i];
      if (name != "incus" && name != "lxd") return Usage();
      daemon = name == "lxd" ? fake::Flavour::kLxd : fake::Flavour::kIncus;
    } else if (arg == "--user-project" && value) {
      user_project = argv[++i];
    } else if (arg == "--no-operation-wait") {
      no_operation_wait = true;
    } else if (arg == "--sync-operations") {
      sync_operations = true;
    } else if (arg == "--no-keepalive-ping") {
      no_ping = true;
    } else if (arg == "--slow-create" && i + 1 < argc) {
      slow_create = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (arg == "--https" && i + 3 < argc) {
      https_cert = argv[++i];
      https_key = argv[++i];
      https_trusted = argv[++i];
    } else if (arg == "--discard-uploads") {
      discard = true;
    } else if (arg == "--scenario" && value) {
      world = ScenarioWorld(argv[++i]);
      if (!world) return Usage();
    } else {
      return Usage();
    }
  }
  if (socket_path.empty()) return Usage();
  if (!user_project.empty() && daemon == fake::Flavour::kLxd) {
    std::fprintf(stderr, "fake-incusd: LXD has no user socket (--user-project)\n");
    return 2;
  }
  fake::Options options = fake::Options::For(daemon);
  options.project_required = user_project;
  if (no_operation_wait) options.operation_wait = false;
  if (sync_operations) options.async_operations = false;
  if (no_ping) options.keepalive_ping = false;
  if (discard) options.discard_uploads = true;
  options.create_duration = slow_create;

  // Block the signals before any thread starts, so that only sigwait below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  {
    fake::Daemon daemon(socket_path, options);
    if (!daemon.listen_error().empty()) {
      std::fprintf(stderr, "fake-incusd: %s\n", daemon.listen_error().c_str());
      return 1;
    }
    // The commands run in a simulated healthy world: the well-known images, a working network,
    // the vendor's repository and a product service that runs.
    daemon.SetExecHandler(world ? world->Handler() : fake::HealthyWorldHandler());
    std::unique_ptr<fake::TlsFront> front;
    if (!https_cert.empty()) {
      front = std::make_unique<fake::TlsFront>(socket_path, https_cert, https_key,
                                               std::vector<std::string>{https_trusted});
      if (!front->listen_error().empty()) {
        std::fprintf(stderr, "fake-incusd: %s\n", front->listen_error().c_str());
        return 1;
      }
      std::printf("fake-incusd listening on https://127.0.0.1:%u\n", front->port());
    }
    std::printf("fake-incusd listening on %s\n", socket_path.c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
  }
  return 0;
}
