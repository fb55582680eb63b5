// fake-incusd: the fake Incus daemon as a program of its own, for black-box runs of the tool.
//
//   fake-incusd --socket PATH [--no-operation-wait] [--sync-operations] [--project NAME]
//
// Serves until SIGINT or SIGTERM, then removes the socket and exits 0.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fake_incusd.h"
#include "world.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: fake-incusd --socket PATH [--no-operation-wait] [--sync-operations] "
               "[--project NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  fake::Options options;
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
    daemon.SetExecHandler(fake::HealthyWorldHandler());
    std::printf("fake-incusd listening on %s\n", socket_path.c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
  }
  return 0;
}
