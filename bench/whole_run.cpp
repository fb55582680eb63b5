// The tool as a whole against the standalone fake daemon, which runs in a process of its own so
// that the figures are the tool's alone: one single-image test (wall time, the tool's CPU time
// and peak resident set) next to as many bare GET /1.0 round trips as the test makes exchanges;
// the CPU time spent while a command sleeps 10 s in the container; Push of large files with the
// peak resident set; and Exec capture.
#include "whole_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "incus.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return CpuSeconds(u);
}

long PeakMib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool Fail(int report_fd, const std::string& what) {
  dprintf(report_fd, "bench: %s\n", what.c_str());
  return false;
}

}  // namespace

bool MeasureWholeRun(int report_fd, const std::string& dir, uint64_t capture_mib,
                     const std::vector<uint64_t>& push_mib) {
  const std::string socket = dir + "/fake-incusd.socket";
  child::RunOptions daemon_options;
  daemon_options.args = {"--socket", socket, "--discard-uploads"};
  daemon_options.output_file = dir + "/fake-incusd.log";
  daemon_options.timeout = std::chrono::hours(1);
  child::Process daemon(FAKE_INCUSD_BINARY, daemon_options);
  if (daemon.pid() <= 0) return Fail(report_fd, "fake-incusd: " + daemon.Wait().failure);
  for (int i = 0; i < 500 && access(socket.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (access(socket.c_str(), F_OK) != 0) return Fail(report_fd, "fake-incusd did not start");
  setenv("INCUS_SOCKET", socket.c_str(), 1);

  // One whole single-image test, the tool in a child process.
  const std::string package = dir + "/kestrune_1.1_amd64.deb";
  std::ofstream(package) << std::string(64 << 10, 'p');
  child::RunOptions tool_options;
  tool_options.args = {"--package", package, "--image", "debian/bookworm"};
  tool_options.timeout = std::chrono::minutes(5);
  const auto start = Clock::now();
  const child::RunResult tool = child::RunBinary(KESTRUNE_BINARY, tool_options);
  const double wall = Seconds(Clock::now() - start);
  if (tool.exit_status != 0) {
    return Fail(report_fd,
                "the single-image test did not pass:\n" + tool.failure + tool.out + tool.err);
  }
  const rusage& usage = tool.usage;
  // Its exchanges with the daemon: the connect, a request and a wait for each of create, start,
  // stop and delete, the upload, and six for every command (the request, four streams, the wait).
  std::istringstream log(tool.out);
  std::string line;
  int commands = 0;
  while (std::getline(log, line)) commands += line.rfind("$ ", 0) == 0;
  const int exchanges = 1 + 4 * 2 + 1 + 6 * commands;

  IncusClient client;
  if (auto err = client.Connect()) return Fail(report_fd, err.message());
  const auto gets_start = Clock::now();
  for (int i = 0; i < exchanges; ++i) {
    if (auto err = client.Connect()) return Fail(report_fd, err.message());
  }
  const double gets = Seconds(Clock::now() - gets_start);
  dprintf(report_fd,
          "The tool against fake-incusd (its own process)\n"
          "  single-image test (%d commands):  wall %7.1f ms   CPU %6.1f ms   peak RSS %ld MiB\n"
          "  %3d bare GET /1.0 round trips:     wall %7.1f ms   (the test takes %.1f x as long)\n",
          commands, wall * 1e3, CpuSeconds(usage) * 1e3, usage.ru_maxrss / 1024, exchanges,
          gets * 1e3, wall / gets);

  // The client's cost while a command sleeps.
  const std::string name = "kestrune-bench-run";
  if (auto err = client.Create(name, "images", "debian/bookworm"))
    return Fail(report_fd, err.message());
  if (auto err = client.Start(name)) return Fail(report_fd, err.message());
  const double cpu_before = SelfCpu();
  const auto sleep_start = Clock::now();
  if (auto err = Succeeded(client.Exec(name, {"sleep", "10"})))
    return Fail(report_fd, err.message());
  dprintf(report_fd,
          "  Exec of `sleep 10`:                wall %7.1f s    CPU %6.2f ms (target < 10 ms)\n",
          Seconds(Clock::now() - sleep_start), (SelfCpu() - cpu_before) * 1e3);

  for (uint64_t mib : push_mib) {
    const std::string file = dir + "/push.bin";
    {
      const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(mib << 20)) != 0)
        return Fail(report_fd, "file");
      close(fd);
    }
    ResetPeak();
    const auto push_start = Clock::now();
    if (auto err = client.Push(name, file, "/root/bench.bin"))
      return Fail(report_fd, err.message());
    const double took = Seconds(Clock::now() - push_start);
    dprintf(report_fd, "  Push of %5llu MiB:                  %7.1f MB/s    peak RSS %ld MiB\n",
            static_cast<unsigned long long>(mib), static_cast<double>(mib << 20) / took / 1e6,
            PeakMib());
    unlink(file.c_str());
  }

  const uint64_t bytes = capture_mib << 20;
  const auto capture_start = Clock::now();
  if (auto err = Succeeded(client.Exec(name, {"head", "-c", std::to_string(bytes), "/dev/zero"}))) {
    return Fail(report_fd, err.message());
  }
  dprintf(report_fd, "  Exec capture of %4llu MiB:            %7.1f MB/s\n",
          static_cast<unsigned long long>(capture_mib),
          static_cast<double>(bytes) / Seconds(Clock::now() - capture_start) / 1e6);

  (void)client.Stop(name);
  (void)client.Delete(name);
  kill(daemon.pid(), SIGTERM);
  daemon.Wait();
  dprintf(report_fd, "\n");
  return true;
}
