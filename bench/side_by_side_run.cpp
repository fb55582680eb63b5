// Images side by side: the tool over the four .deb images with one image at a time and with four
// at once, against the same daemon in the same bench run, and the ratio of their wall times.
#include "side_by_side_run.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both runs get this same list, so concurrency is the only setting that differs between them.
const char* const kDebImages = "debian/bookworm,debian/trixie,ubuntu/jammy,ubuntu/noble";

struct Outcome {
  double wall = 0;
  int status = -1;
  std::string verdicts;  // the run's verdict lines, in order
  std::string failure;   // why the run could not be made
};

// Runs the tool once in a child process and keeps its wall time, exit status and verdict lines. A
// null `concurrency` passes no value for KESTRUNE_CONCURRENCY, which is the one-at-a-time case.
Outcome RunTool(const std::string& socket, const std::string& package, const char* concurrency) {
  child::RunOptions options;
  options.args = {"--package", package};
  options.env["INCUS_SOCKET"] = socket;
  options.env["INCUS_DIR"] = std::nullopt;
  options.env["KESTRUNE_IMAGES"] = kDebImages;
  options.env["KESTRUNE_CONCURRENCY"] =
      concurrency ? std::optional<std::string>(concurrency) : std::nullopt;
  options.timeout = std::chrono::minutes(20);
  const auto start = Clock::now();
  const child::RunResult run = child::RunBinary(KESTRUNE_BINARY, options);
  Outcome outcome;
  outcome.wall = std::chrono::duration<double>(Clock::now() - start).count();
  // A run stopped by the timeout is given -1, a value no normal exit has.
  outcome.status = run.timed_out ? -1 : run.exit_status;
  outcome.failure = run.failure;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // Only lines that begin with the marker are kept, so other output, such as timings, cannot
    // make two runs look different.
    if (line.rfind("*** ", 0) == 0) outcome.verdicts += line + "\n";
  }
  return outcome;
}

}  // namespace

bool MeasureSideBySide(int report_fd, const std::string& label, const std::string& socket,
                       const std::string& package) {
  const Outcome one = RunTool(socket, package, nullptr);
  const Outcome four = RunTool(socket, package, "4");
  if (!one.failure.empty() || !four.failure.empty()) {
    dprintf(report_fd, "bench: the tool could not be run: %s%s\n", one.failure.c_str(),
            four.failure.c_str());
    return false;
  }
  // The verdict text is compared as a whole, so the order of the lines counts as well as their
  // content.
  const bool same = one.status == four.status && one.verdicts == four.verdicts;
  // 40 s one at a time and 14 s at four give 0.35, which meets the goal; 20 s gives 0.50 and
  // misses it. The ratio is only printed: the return value depends on the verdicts alone.
  const double ratio = four.wall / one.wall;
  dprintf(report_fd,
          "The four .deb images against %s\n"
          "  one at a time:  wall %7.2f s   exit status %d\n"
          "  four at once:   wall %7.2f s   exit status %d\n"
          "  four at once take %.2f x the time of one at a time   (goal <= 0.4)  %s\n"
          "  verdicts: %s\n\n",
          label.c_str(), one.wall, one.status, four.wall, four.status, ratio,
          ratio <= 0.4 ? "ok" : "MISSED", same ? "the same" : "DIFFERENT");
  if (!same) {
    dprintf(report_fd, "one at a time:\n%sfour at once:\n%s\n", one.verdicts.c_str(),
            four.verdicts.c_str());
  }
  return same;
}

bool MeasureSideBySideOnFake(int report_fd, const std::string& dir, int create_ms) {
  const std::string socket = dir + "/side-by-side.socket";
  child::RunOptions daemon_options;
  daemon_options.args = {"--socket", socket, "--slow-create", std::to_string(create_ms)};
  daemon_options.output_file = dir + "/side-by-side.log";
  // Must outlast both tool runs, which may take up to 20 minutes each.
  daemon_options.timeout = std::chrono::hours(1);
  child::Process daemon(FAKE_INCUSD_BINARY, daemon_options);
  if (daemon.pid() <= 0) {
    dprintf(report_fd, "bench: fake-incusd: %s\n", daemon.Wait().failure.c_str());
    return false;
  }
  // The daemon starts asynchronously, so wait for its socket file to appear, for at most 500 x 10
  // ms = 5 s of sleeping.
  for (int i = 0; i < 500 && access(socket.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string package = dir + "/kestrune_1.1_amd64.deb";
  std::ofstream(package) << "!<arch>\ndebian-binary\n2.0\n";
  const bool ok = MeasureSideBySide(
      report_fd, "fake-incusd (each create " + std::to_string(create_ms) + " ms)", socket, package);
  // Stop the daemon and then wait for it, so that no child process is left behind when the next
  // measurement starts.
  kill(daemon.pid(), SIGTERM);
  daemon.Wait();
  return ok;
}
