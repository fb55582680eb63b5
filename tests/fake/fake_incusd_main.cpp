// fake-incusd: the fake Incus daemon as a program of its own, for black-box runs of the tool.
//
//   fake-incusd --socket PATH [--no-operation-wait] [--sync-operations] [--project NAME]
//               [--scenario good|nodns|norepo|badkey|broken] [--no-keepalive-ping]
//               [--discard-uploads] [--slow-create MILLISECONDS]
//
// A scenario replaces the healthy world with the fault of the same name: the names never resolve,
// the repository cannot be reached, the served key has another digest, or the product's service
// starts before the upgrade and no longer after it. The fault images' aliases of the LXD test bed
// (debian/bookworm/nodns, .../norepo, .../badkey) are apt images in every scenario.
// Every websocket is pinged once it is connected, as LXD does, unless --no-keepalive-ping is given.
// --discard-uploads counts uploaded bytes instead of keeping the files (for large uploads).
// --slow-create makes every create take that long, reporting download and unpack progress.
//
// Serves until SIGINT or SIGTERM, then removes the socket and exits 0.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fake_incusd.h"
#include "world.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: fake-incusd --socket PATH [--no-operation-wait] [--sync-operations] "
               "[--project NAME] [--scenario good|nodns|norepo|badkey|broken] "
               "[--no-keepalive-ping] [--discard-uploads] [--slow-create MILLISECONDS]\n");
  return 2;
}

// The world of scenario `name`; nullptr when there is no such scenario.
std::unique_ptr<fake::World> ScenarioWorld(const std::string& name) {
  auto world = std::make_unique<fake::World>();
  for (const char* alias : {"debian/bookworm/default", "debian/bookworm/nodns",
                            "debian/bookworm/norepo", "debian/bookworm/badkey"}) {
    world->SetImage(alias, fake::ImageTraits{.apt = true});
  }
  fake::Behaviour behaviour;
  if (name == "nodns") {
    behaviour.unresolved_probes = -1;
  } else if (name == "norepo") {
    behaviour.repo_reachable = false;
  } else if (name == "badkey") {
    behaviour.key_matches = false;
  } else if (name == "broken") {
    // The released build starts; the upgraded one refuses to, every time.
    world->Script({.argv = {"systemctl", "start", "kestrune"},
                   .result = fake::Exits(1, "",
                                         "Job for kestrune.service failed because the control "
                                         "process exited with error code.\n"
                                         "See \"systemctl status kestrune.service\" and "
                                         "\"journalctl -xeu kestrune.service\" for details.\n"),
                   .skip = 1});
  } else if (name != "good") {
    return nullptr;
  }
  world->SetBehaviour(behaviour);
  return world;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  fake::Options options;
  std::unique_ptr<fake::World> world;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (arg == "--no-operation-wait") {
      options.operation_wait = false;
    } else if (arg == "--sync-operations") {
      options.async_operations = false;
    } else if (arg == "--project" && i + 1 < argc) {
      options.project_required = argv[++i];
    } else if (arg == "--no-keepalive-ping") {
      options.keepalive_ping = false;
    } else if (arg == "--slow-create" && i + 1 < argc) {
      options.create_duration = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (arg == "--discard-uploads") {
      options.discard_uploads = true;
    } else if (arg == "--scenario" && i + 1 < argc) {
      world = ScenarioWorld(argv[++i]);
      if (!world) return Usage();
    } else {
      return Usage();
    }
  }
  if (socket_path.empty()) return Usage();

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
    std::printf("fake-incusd listening on %s\n", socket_path.c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
  }
  return 0;
}
