// Prints figures for the Incus access: the round trip of GET /1.0, an Exec of `true`, Exec
// capture throughput, and Push throughput with the process's peak memory. The figures are taken
// against an in-process fake daemon and, given a socket, against that daemon too; there the
// daemon's own command-line client (`lxc`) is timed on the same operations, and the ratios are
// printed.
//
//   bench                       the fake daemon only
//   bench --socket PATH         the fake daemon, then the daemon on PATH (one instance is
//                               created from images:debian/bookworm and deleted again)
//   bench --push-mib N,...      file sizes for Push (default 200,1024); the first is also pushed
//                               with `lxc file push`
//   bench --capture-mib N       output size for the capture figures (default 100)
//   bench --no-lxc              leave out the daemon's own client
//   bench --whole-run           also the tool as a whole against fake-incusd: one single-image
//                               test, the CPU time of a 10 s command, Push of 1 and 4 GiB with
//                               peak RSS, and Exec capture of 256 MiB
//
// The client is `lxc` with LXD_DIR set to the socket's directory (unless LXD_DIR is set).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_incusd.h"
#include "incus.h"
#include "whole_run.h"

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

// The peak resident set since the last ResetPeak, in MiB (the process's lifetime peak where the
// kernel cannot reset it).
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}
long StatusMib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field))) / 1024;
  }
  return -1;
}
long CurrentRssMib() { return StatusMib("VmRSS:"); }
long PeakRssMib() {
  if (long peak = StatusMib("VmHWM:"); peak >= 0) return peak;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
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
  const std::vector<std::string> command(argv.begin() + std::min<size_t>(4, argv.size()),
                                         argv.end());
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

double MBps(uint64_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

struct PushFigure {
  uint64_t mib = 0;
  double mbps = 0;
  long peak_mib = 0;
  long base_mib = 0;  // the resident set before the push
};

struct Figures {
  double get_ms = 0;
  double exec_ms = 0;
  double capture_mbps = 0;
  long capture_peak_mib = 0;
  std::vector<PushFigure> push;
};

struct Settings {
  std::vector<uint64_t> push_mib = {200, 1024};
  uint64_t capture_mib = 100;
  std::filesystem::path dir;
};

std::filesystem::path SparseFile(const Settings& s, uint64_t mib) {
  const auto file = s.dir / ("push-" + std::to_string(mib) + ".bin");
  if (!std::filesystem::exists(file)) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(mib << 20)) != 0) {
      Report("bench: cannot make %s\n", file.c_str());
      std::exit(1);
    }
    close(fd);
  }
  return file;
}

// Takes the figures against the daemon on `socket`, in instance `name` (created and started).
Figures Measure(const std::string& socket, const std::string& name, const Settings& s) {
  setenv("INCUS_SOCKET", socket.c_str(), 1);
  IncusClient client;
  Check(client.Connect(), "connect");
  Figures f;
  f.get_ms = 1e3 * Median(200, [&] { Check(client.Connect(), "GET /1.0"); });
  f.exec_ms = 1e3 * Median(100, [&] { Check(client.Exec(name, {"true"}), "exec"); });
  // Push first: the capture's 100 MiB buffer would stay in the resident set.
  for (size_t i = 0; i < s.push_mib.size(); ++i) {
    const uint64_t mib = s.push_mib[i];
    const auto file = SparseFile(s, mib);
    const long base = CurrentRssMib();
    ResetPeak();
    const double took = Median(i == 0 ? 3 : 1, [&] {
      Check(client.Push(name, file.string(), "/root/bench.bin"), "push");
    });
    f.push.push_back({mib, MBps(mib << 20, took), PeakRssMib(), base});
  }
  const uint64_t bytes = s.capture_mib << 20;
  ResetPeak();
  const double capture = Median(3, [&] {
    Check(client.Exec(name, {"head", "-c", std::to_string(bytes), "/dev/zero"}), "capture");
  });
  f.capture_mbps = MBps(bytes, capture);
  f.capture_peak_mib = PeakRssMib();
  return f;
}

// Runs `argv` with standard output and error to /dev/null; false when it fails.
bool Run(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

struct LxcFigures {
  double exec_ms = 0;
  double capture_mbps = 0;
  double push_mbps = 0;
};

std::optional<LxcFigures> MeasureLxc(const std::string& name, const Settings& s) {
  if (!Run({"lxc", "info", name})) {
    Report("lxc: not usable here (`lxc info %s` fails), left out\n", name.c_str());
    return std::nullopt;
  }
  LxcFigures f;
  bool ok = true;
  auto run = [&](const std::vector<std::string>& argv) { ok = Run(argv) && ok; };
  f.exec_ms = 1e3 * Median(30, [&] { run({"lxc", "exec", name, "--", "true"}); });
  const uint64_t bytes = s.capture_mib << 20;
  f.capture_mbps = MBps(bytes, Median(3, [&] {
                          run({"lxc", "exec", name, "--", "head", "-c",
                               std::to_string(s.capture_mib) + "M", "/dev/zero"});
                        }));
  const uint64_t mib = s.push_mib.front();
  const auto file = SparseFile(s, mib);
  f.push_mbps = MBps(mib << 20, Median(3, [&] {
                       run({"lxc", "file", "push", file.string(), name + "/root/bench-lxc.bin"});
                     }));
  if (!ok) {
    Report("lxc: a command failed, its figures are left out\n");
    return std::nullopt;
  }
  return f;
}

void PrintTable(const Figures& fake, const std::optional<Figures>& real,
                const std::optional<LxcFigures>& lxc, const Settings& s) {
  auto cell = [](const std::optional<double>& v, const char* format) {
    char text[32] = "-";
    if (v) std::snprintf(text, sizeof text, format, *v);
    return std::string(text);
  };
  auto row = [&](const char* what, double f, std::optional<double> r, std::optional<double> l,
                 const char* format, const char* goal = "") {
    Report("%-34s %12s %12s %12s  %s\n", what, cell(f, format).c_str(), cell(r, format).c_str(),
           cell(l, format).c_str(), goal);
  };
  Report("\n%-34s %12s %12s %12s\n", "", "fake daemon", real ? "real daemon" : "",
         lxc ? "lxc" : "");
  auto r = [&](auto get) { return real ? std::optional<double>(get(*real)) : std::nullopt; };
  auto l = [&](auto get) { return lxc ? std::optional<double>(get(*lxc)) : std::nullopt; };
  row("GET /1.0 round trip (ms)", fake.get_ms, r([](const Figures& f) { return f.get_ms; }),
      std::nullopt, "%.3f");
  row("Exec of `true` (ms)", fake.exec_ms, r([](const Figures& f) { return f.exec_ms; }),
      l([](const LxcFigures& f) { return f.exec_ms; }), "%.2f");
  char what[64];
  std::snprintf(what, sizeof what, "Exec capture of %llu MiB (MB/s)",
                static_cast<unsigned long long>(s.capture_mib));
  row(what, fake.capture_mbps, r([](const Figures& f) { return f.capture_mbps; }),
      l([](const LxcFigures& f) { return f.capture_mbps; }), "%.1f");
  row("  peak RSS (MiB)", fake.capture_peak_mib,
      r([](const Figures& f) { return double(f.capture_peak_mib); }), std::nullopt, "%.0f");
  for (size_t i = 0; i < fake.push.size(); ++i) {
    std::snprintf(what, sizeof what, "Push of %llu MiB (MB/s)",
                  static_cast<unsigned long long>(fake.push[i].mib));
    row(what, fake.push[i].mbps, r([&](const Figures& f) { return f.push[i].mbps; }),
        i == 0 ? l([](const LxcFigures& f) { return f.push_mbps; }) : std::nullopt, "%.1f");
    row("  peak RSS (MiB)", double(fake.push[i].peak_mib),
        r([&](const Figures& f) { return double(f.push[i].peak_mib); }), std::nullopt, "%.0f");
    row("  resident before (MiB)", double(fake.push[i].base_mib),
        r([&](const Figures& f) { return double(f.push[i].base_mib); }), std::nullopt, "%.0f");
  }
  if (!real || !lxc) return;
  auto verdict = [](bool met) { return met ? "goal met" : "GOAL MISSED"; };
  const double exec = lxc->exec_ms / real->exec_ms;
  const double capture = real->capture_mbps / lxc->capture_mbps;
  const double push = real->push.front().mbps / lxc->push_mbps;
  Report("\nreal daemon, ours against lxc:\n");
  Report("  Exec of `true`:  lxc takes %.2f x our time   (goal >= 2)  %s\n", exec,
         verdict(exec >= 2));
  Report("  Exec capture:    %.2f x lxc's throughput     (goal >= 1)  %s\n", capture,
         verdict(capture >= 1));
  Report("  Push:            %.2f x lxc's throughput     (goal >= 1)  %s\n", push,
         verdict(push >= 1));
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  Settings s;
  bool with_lxc = true;
  bool whole_run = false;
  for (int i = 1; i < argc; ++i) {
    const bool value = i + 1 < argc;
    if (!std::strcmp(argv[i], "--socket") && value) {
      socket = argv[++i];
    } else if (!std::strcmp(argv[i], "--push-mib") && value) {
      s.push_mib = ParseList(argv[++i]);
    } else if (!std::strcmp(argv[i], "--capture-mib") && value) {
      s.capture_mib = std::stoull(argv[++i]);
    } else if (!std::strcmp(argv[i], "--no-lxc")) {
      with_lxc = false;
    } else if (!std::strcmp(argv[i], "--whole-run")) {
      whole_run = true;
    } else {
      std::fprintf(stderr,
                   "usage: bench [--socket PATH] [--push-mib N,...] [--capture-mib N] "
                   "[--no-lxc] [--whole-run]\n");
      return 2;
    }
  }
  if (s.push_mib.empty()) s.push_mib = {200};

  // The tool's own console output goes nowhere; the figures go to the original standard output.
  report_fd = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  close(null_fd);

  s.dir = std::filesystem::temp_directory_path() / ("kestrune-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(s.dir);
  const std::string name = "kestrune-bench-" + std::to_string(getpid());

  // First, while this process is small: a child forked from it starts with its resident set.
  if (whole_run && !MeasureWholeRun(report_fd, s.dir.string(), 256, {1024, 4096})) return 1;

  Figures fake_figures;
  {
    fake::Options options;
    options.discard_uploads = true;
    fake::Daemon daemon((s.dir / "unix.socket").string(), options);
    daemon.SetExecHandler([](const std::string&, const std::string&,
                             const std::vector<std::string>& argv) { return FakeCommand(argv); });
    Report("fake daemon: in-process (%s)\n", daemon.socket_path().c_str());
    daemon.PutInstance({name, "debian/bookworm", true, {}, {}, {}});
    fake_figures = Measure(daemon.socket_path(), name, s);
  }

  std::optional<Figures> real;
  std::optional<LxcFigures> lxc;
  if (!socket.empty()) {
    Report("real daemon: %s, instance %s\n", socket.c_str(), name.c_str());
    setenv("INCUS_SOCKET", socket.c_str(), 1);
    IncusClient client;
    Check(client.Connect(), "connect");
    Check(client.Create(name, "images", "debian/bookworm"), "create");
    Check(client.Start(name), "start");
    real = Measure(socket, name, s);
    if (with_lxc) {
      setenv("LXD_DIR", std::filesystem::path(socket).parent_path().c_str(), 0);
      lxc = MeasureLxc(name, s);
    }
    (void)client.Stop(name);
    (void)client.Delete(name);
  }
  PrintTable(fake_figures, real, lxc, s);
  std::filesystem::remove_all(s.dir);
  return 0;
}
