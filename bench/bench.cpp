// Prints figures for the Incus access: the round trip of GET /1.0, an Exec of a trivial command,
// Exec capture throughput, and Push throughput with the process's peak memory.
//
//   bench                       against an in-process fake daemon on a private socket
//   bench --socket PATH         against the daemon on PATH (creates and deletes one instance)
//   bench --push-mib N,...      file sizes for Push (default 1024)
//   bench --capture-mib N       output size for the capture figure (default 256)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_incusd.h"
#include "incus.h"

namespace {

using Clock = std::chrono::steady_clock;

int report_fd = 2;

template <typename... Args>
void Report(const char* format, Args... args) {
  dprintf(report_fd, format, args...);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class F>
double Median(int runs, F&& once) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    once();
    times.push_back(Seconds(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void Check(const Error& err, const char* what) {
  if (err) {
    Report("bench: %s failed: %s\n", what, err.message().c_str());
    std::exit(1);
  }
}

// The fake daemon's answers: "head -c N /dev/zero" prints N zero bytes; anything else exits 0.
fake::ExecResult FakeCommand(const std::vector<std::string>& argv) {
  fake::ExecResult result;
  const std::vector<std::string> command(argv.begin() + std::min<size_t>(4, argv.size()), argv.end());
  if (command.size() == 4 && command[0] == "head" && command[1] == "-c") {
    const uint64_t bytes = std::stoull(command[2]);
    result.out.data = std::string(1 << 20, '\0');
    result.out.repeat = bytes >> 20;
  }
  return result;
}

std::vector<uint64_t> ParseList(const char* text) {
  std::vector<uint64_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoull(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  std::vector<uint64_t> push_mib = {1024};
  uint64_t capture_mib = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--socket")) socket = argv[i + 1];
    if (!std::strcmp(argv[i], "--push-mib")) push_mib = ParseList(argv[i + 1]);
    if (!std::strcmp(argv[i], "--capture-mib")) capture_mib = std::stoull(argv[i + 1]);
  }

  // The tool's own console output goes nowhere; the figures go to the original standard output.
  report_fd = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  close(null_fd);

  const auto dir = std::filesystem::temp_directory_path() /
                   ("kestrune-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::unique_ptr<fake::Daemon> daemon;
  if (socket.empty()) {
    fake::Options options;
    options.discard_uploads = true;
    daemon = std::make_unique<fake::Daemon>((dir / "unix.socket").string(), options);
    daemon->SetExecHandler([](const std::string&, const std::string&,
                              const std::vector<std::string>& argv) { return FakeCommand(argv); });
    socket = daemon->socket_path();
  }
  setenv("INCUS_SOCKET", socket.c_str(), 1);
  Report("daemon: %s (%s)\n", daemon ? "fake, in-process" : "real", socket.c_str());

  IncusClient client;
  Check(client.Connect(), "connect");
  const std::string name = "kestrune-bench-" + std::to_string(getpid());
  Check(client.Create(name, "images", "debian/bookworm"), "create");
  Check(client.Start(name), "start");

  const double get = Median(200, [&] { Check(client.Connect(), "GET /1.0"); });
  const double exec = Median(100, [&] { Check(client.Exec(name, {"true"}), "exec"); });
  Report("GET /1.0 round trip, median of 200:   %8.3f ms\n", get * 1e3);
  Report("Exec of `true`, median of 100:        %8.3f ms  (%.1f x the round trip)\n", exec * 1e3,
         exec / get);

  for (uint64_t mib : push_mib) {
    const auto file = dir / ("push-" + std::to_string(mib) + ".bin");
    {
      const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(mib << 20)) != 0) {
        Report("bench: cannot make %s\n", file.c_str());
        return 1;
      }
      close(fd);
    }
    const auto start = Clock::now();
    Check(client.Push(name, file.string(), "/root/bench.bin"), "push");
    const double took = Seconds(Clock::now() - start);
    Report("Push of %5llu MiB:                   %8.1f MB/s  (peak RSS so far %ld MiB)\n",
           static_cast<unsigned long long>(mib), static_cast<double>(mib << 20) / took / 1e6,
           PeakRssKib() / 1024);
    std::filesystem::remove(file);
  }

  {
    const uint64_t bytes = capture_mib << 20;
    const auto start = Clock::now();
    Check(client.Exec(name, {"head", "-c", std::to_string(bytes), "/dev/zero"}), "capture");
    const double took = Seconds(Clock::now() - start);
    Report("Exec capture of %4llu MiB:              %8.1f MB/s\n",
           static_cast<unsigned long long>(capture_mib), static_cast<double>(bytes) / took / 1e6);
  }

  (void)client.Stop(name);
  (void)client.Delete(name);
  daemon.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
