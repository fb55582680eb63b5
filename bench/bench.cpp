// Prints figures for the Incus access: the round trip of GET /1.0, an Exec of `true`, Exec
// capture throughput, and Push throughput with the process's peak memory. The figures are taken
// against an in-process fake daemon and, given their sockets, against a real Incus and a real
// LXD daemon side by side; there each daemon's own command-line client (`incus`, `lxc`) is timed
// on the same operations, and the ratios are printed.
//
//   bench                       the fake daemon only
//   bench --incus PATH          also the Incus daemon on PATH, beside `incus` (one instance is
//                               created from images:debian/bookworm and deleted again)
//   bench --lxd PATH            also the LXD daemon on PATH, beside `lxc`
//   bench --user NAME           also Exec of `true` through Incus's user socket (unix.socket.user
//                               next to the --incus socket) as user NAME, beside `incus exec` as
//                               that user, in an instance of the user's project (needs root)
//   bench --push-mib N,...      file sizes for Push (default 200,1024); the first is also pushed
//                               with the daemon's client
//   bench --capture-mib N       output size for the capture figures (default 100)
//   bench --no-client           leave out the daemons' own clients
//   bench --tls                 also the fake daemon through its TLS listener, beside its socket
//   bench --remote NAME         also Exec and Push through remote NAME of the incus client's
//                               configuration, beside `incus exec` and `incus file push` on it
//   bench --whole-run           also the tool as a whole against fake-incusd: one single-image
//                               test, the CPU time of a 10 s command, Push of 1 and 4 GiB with
//                               peak RSS, and Exec capture of 256 MiB
//   bench --side-by-side        also a run of the tool over the four .deb images one at a time
//                               and four at once (KESTRUNE_CONCURRENCY=4), against fake-incusd
//                               and, given --package, against each daemon named: the ratio of
//                               their wall times (goal <= 0.4) and whether the verdicts agree
//   bench --package FILE        the package file those runs test on the real daemons
//
// Each client finds its daemon through INCUS_DIR or LXD_DIR, set to the socket's directory.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "fake_incusd.h"
#include "incus.h"
#include "remote_bench.h"
#include "side_by_side_run.h"
#include "temp_dir.h"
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
  f.exec_ms = 1e3 * Median(100, [&] { Check(Succeeded(client.Exec(name, {"true"})), "exec"); });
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
    Check(Succeeded(client.Exec(name, {"head", "-c", std::to_string(bytes), "/dev/zero"})),
          "capture");
  });
  f.capture_mbps = MBps(bytes, capture);
  f.capture_peak_mib = PeakRssMib();
  return f;
}

// A daemon's own command-line client: `incus` or `lxc`, with the socket's directory as its
// INCUS_DIR or LXD_DIR.
struct ClientTool {
  std::string program;
  std::string dir_variable;
};

struct ClientFigures {
  double exec_ms = 0;
  double capture_mbps = 0;
  double push_mbps = 0;
};

std::optional<ClientFigures> MeasureClient(const ClientTool& tool, const std::string& socket,
                                           const std::string& name, const Settings& s) {
  setenv(tool.dir_variable.c_str(), std::filesystem::path(socket).parent_path().c_str(), 1);
  const std::string& cli = tool.program;
  if (!child::RunQuietly({cli, "info", name})) {
    Report("%s: not usable here (`%s info %s` fails), left out\n", cli.c_str(), cli.c_str(),
           name.c_str());
    return std::nullopt;
  }
  ClientFigures f;
  bool ok = true;
  auto run = [&](const std::vector<std::string>& argv) { ok = child::RunQuietly(argv) && ok; };
  f.exec_ms = 1e3 * Median(30, [&] { run({cli, "exec", name, "--", "true"}); });
  const uint64_t bytes = s.capture_mib << 20;
  f.capture_mbps = MBps(bytes, Median(3, [&] {
                          run({cli, "exec", name, "--", "head", "-c",
                               std::to_string(s.capture_mib) + "M", "/dev/zero"});
                        }));
  const uint64_t mib = s.push_mib.front();
  const auto file = SparseFile(s, mib);
  f.push_mbps = MBps(mib << 20, Median(3, [&] {
                       run({cli, "file", "push", file.string(), name + "/root/bench-cli.bin"});
                     }));
  if (!ok) {
    Report("%s: a command failed, its figures are left out\n", cli.c_str());
    return std::nullopt;
  }
  return f;
}

// One real daemon: its figures through the tool's client and through its own client.
struct DaemonFigures {
  std::string label;  // "Incus", "LXD"
  std::string cli;    // "incus", "lxc"
  Figures ours;
  std::optional<ClientFigures> client;
};

// Creates instance `name` on the daemon on `socket`, takes the figures, and deletes it again.
std::optional<DaemonFigures> MeasureDaemon(const std::string& label, const ClientTool& tool,
                                           const std::string& socket, const std::string& name,
                                           const Settings& s, bool with_client) {
  Report("%s: %s, instance %s\n", label.c_str(), socket.c_str(), name.c_str());
  setenv("INCUS_SOCKET", socket.c_str(), 1);
  IncusClient client;
  Check(client.Connect(), "connect");
  Check(client.Create(name, "images", "debian/bookworm"), "create");
  Check(client.Start(name), "start");
  DaemonFigures d{label, tool.program, Measure(socket, name, s), std::nullopt};
  if (with_client) d.client = MeasureClient(tool, socket, name, s);
  (void)client.Stop(name);
  (void)client.Delete(name);
  return d;
}

// Exec through Incus's user socket, as user `user` (this process must be root): the tool's
// client and `incus exec`, in an instance of the user's own project. Runs in a child process
// that takes on the user; nullopt when it failed (the reason is printed).
struct UserFigures {
  double exec_ms = 0;
  double cli_ms = -1;  // -1: `incus` not usable
};
std::optional<UserFigures> MeasureUserSocket(const std::string& user, const std::string& incus_dir,
                                             bool with_client) {
  const passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) {
    Report("bench: no user %s\n", user.c_str());
    return std::nullopt;
  }
  const TempDir home_dir("kestrune-bench-user");
  const char* home = home_dir.path().c_str();
  if (home_dir.path().empty() || chown(home, pw->pw_uid, pw->pw_gid) != 0) {
    Report("bench: cannot make a home directory for %s\n", user.c_str());
    return std::nullopt;
  }
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 ||
        setuid(pw->pw_uid) != 0) {
      Report("bench: cannot become %s\n", user.c_str());
      _exit(1);
    }
    setenv("HOME", home, 1);
    setenv("INCUS_DIR", incus_dir.c_str(), 1);
    unsetenv("INCUS_SOCKET");
    const std::string name = "kestrune-bench-user-" + std::to_string(getpid());
    Report("Incus as %s: the user socket, instance %s\n", user.c_str(), name.c_str());
    IncusClient client;
    Check(client.Connect(), "connect through the user socket");
    Check(client.Create(name, "images", "debian/bookworm"), "create through the user socket");
    Check(client.Start(name), "start through the user socket");
    UserFigures f;
    f.exec_ms = 1e3 * Median(100, [&] { Check(Succeeded(client.Exec(name, {"true"})), "exec"); });
    if (with_client && child::RunQuietly({"incus", "info", name})) {
      f.cli_ms = 1e3 * Median(30, [&] {
                   child::RunQuietly({"incus", "exec", name, "--", "true"});
                 });
    }
    (void)client.Stop(name);
    (void)client.Delete(name);
    [[maybe_unused]] ssize_t n = write(fds[1], &f, sizeof f);
    _exit(0);
  }
  close(fds[1]);
  UserFigures f;
  const bool got = pid > 0 && read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  if (!got) return std::nullopt;
  return f;
}

void PrintTable(const Figures& fake, const std::vector<DaemonFigures>& daemons,
                const std::optional<UserFigures>& user, const Settings& s) {
  auto cell = [](const std::optional<double>& v, const char* format) {
    char text[32] = "-";
    if (v) std::snprintf(text, sizeof text, format, *v);
    return std::string(text);
  };
  using Get = std::function<std::optional<double>(const Figures&)>;
  using GetClient = std::function<std::optional<double>(const ClientFigures&)>;
  auto row = [&](const std::string& what, const Get& ours, const GetClient& theirs,
                 const char* format) {
    Report("%-34s %12s", what.c_str(), cell(ours(fake), format).c_str());
    for (const DaemonFigures& d : daemons) {
      Report(" %12s %12s", cell(ours(d.ours), format).c_str(),
             cell(d.client && theirs ? theirs(*d.client) : std::nullopt, format).c_str());
    }
    Report("\n");
  };
  Report("\n%-34s %12s", "", "fake daemon");
  for (const DaemonFigures& d : daemons) Report(" %12s %12s", d.label.c_str(), d.cli.c_str());
  Report("\n");
  const GetClient none;
  row(
      "GET /1.0 round trip (ms)", [](const Figures& f) { return f.get_ms; }, none, "%.3f");
  row(
      "Exec of `true` (ms)", [](const Figures& f) { return f.exec_ms; },
      [](const ClientFigures& f) { return f.exec_ms; }, "%.2f");
  char what[64];
  std::snprintf(what, sizeof what, "Exec capture of %llu MiB (MB/s)",
                static_cast<unsigned long long>(s.capture_mib));
  row(
      what, [](const Figures& f) { return f.capture_mbps; },
      [](const ClientFigures& f) { return f.capture_mbps; }, "%.1f");
  row(
      "  peak RSS (MiB)", [](const Figures& f) { return double(f.capture_peak_mib); }, none,
      "%.0f");
  for (size_t i = 0; i < fake.push.size(); ++i) {
    std::snprintf(what, sizeof what, "Push of %llu MiB (MB/s)",
                  static_cast<unsigned long long>(fake.push[i].mib));
    row(
        what, [i](const Figures& f) { return f.push[i].mbps; },
        i == 0 ? GetClient([](const ClientFigures& f) { return f.push_mbps; }) : none, "%.1f");
    row(
        "  peak RSS (MiB)", [i](const Figures& f) { return double(f.push[i].peak_mib); }, none,
        "%.0f");
    row(
        "  resident before (MiB)", [i](const Figures& f) { return double(f.push[i].base_mib); },
        none, "%.0f");
  }
  if (user) {
    Report("%-34s %12s", "Exec of `true`, user socket (ms)", "-");
    for (const DaemonFigures& d : daemons) {
      const bool incus = d.cli == "incus";
      Report(" %12s %12s", incus ? cell(user->exec_ms, "%.2f").c_str() : "-",
             incus && user->cli_ms >= 0 ? cell(user->cli_ms, "%.2f").c_str() : "-");
    }
    Report("\n");
  }

  auto verdict = [](bool met) { return met ? "goal met" : "GOAL MISSED"; };
  for (const DaemonFigures& d : daemons) {
    if (!d.client) continue;
    const double exec = d.client->exec_ms / d.ours.exec_ms;
    const double capture = d.ours.capture_mbps / d.client->capture_mbps;
    const double push = d.ours.push.front().mbps / d.client->push_mbps;
    // Exec is to be 2.5 times as fast as `incus exec`, and twice as fast as `lxc exec`.
    const double exec_goal = d.cli == "incus" ? 2.5 : 2;
    Report("\n%s, ours against %s:\n", d.label.c_str(), d.cli.c_str());
    Report("  Exec of `true`:  %s takes %.2f x our time   (goal >= %g)  %s\n", d.cli.c_str(), exec,
           exec_goal, verdict(exec >= exec_goal));
    Report("  Exec capture:    %.2f x %s's throughput     (goal >= 1)  %s\n", capture,
           d.cli.c_str(), verdict(capture >= 1));
    Report("  Push:            %.2f x %s's throughput     (goal >= 1)  %s\n", push, d.cli.c_str(),
           verdict(push >= 1));
    if (d.cli == "incus" && user && user->cli_ms >= 0) {
      const double through_user = user->cli_ms / user->exec_ms;
      Report("  Exec through the user socket: incus takes %.2f x our time   (goal >= 2)  %s\n",
             through_user, verdict(through_user >= 2));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string incus_socket, lxd_socket, user;
  Settings s;
  bool with_client = true;
  bool whole_run = false;
  bool tls = false;
  std::string remote;
  bool side_by_side = false;
  std::string package;
  for (int i = 1; i < argc; ++i) {
    const bool value = i + 1 < argc;
    if (!std::strcmp(argv[i], "--incus") && value) {
      incus_socket = argv[++i];
    } else if (!std::strcmp(argv[i], "--lxd") && value) {
      lxd_socket = argv[++i];
    } else if (!std::strcmp(argv[i], "--user") && value) {
      user = argv[++i];
    } else if (!std::strcmp(argv[i], "--push-mib") && value) {
      s.push_mib = ParseList(argv[++i]);
    } else if (!std::strcmp(argv[i], "--capture-mib") && value) {
      s.capture_mib = std::stoull(argv[++i]);
    } else if (!std::strcmp(argv[i], "--no-client")) {
      with_client = false;
    } else if (!std::strcmp(argv[i], "--whole-run")) {
      whole_run = true;
    } else if (!std::strcmp(argv[i], "--tls")) {
      tls = true;
    } else if (!std::strcmp(argv[i], "--remote") && value) {
      remote = argv[++i];
    } else if (!std::strcmp(argv[i], "--side-by-side")) {
      side_by_side = true;
    } else if (!std::strcmp(argv[i], "--package") && value) {
      package = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: bench [--incus PATH] [--lxd PATH] [--user NAME] [--push-mib N,...] "
                   "[--capture-mib N] [--no-client] [--whole-run] [--tls] [--remote NAME] "
                   "[--side-by-side] [--package FILE]\n");
      return 2;
    }
  }
  if (s.push_mib.empty()) s.push_mib = {200};
  if (!user.empty() && (incus_socket.empty() || geteuid() != 0)) {
    std::fprintf(stderr, "bench: --user needs --incus and root\n");
    return 2;
  }

  // The tool's own console output goes nowhere; the figures go to the original standard output.
  report_fd = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  close(null_fd);

  const TempDir dir("kestrune-bench");
  if (dir.path().empty()) {
    Report("bench: cannot make a temporary directory\n");
    return 1;
  }
  s.dir = dir.path();
  const std::string name = "kestrune-bench-" + std::to_string(getpid());

  // First, while this process is small and has no threads: a child forked from it starts with
  // its resident set, and the user socket's child takes on another user.
  if (whole_run && !MeasureWholeRun(report_fd, s.dir.string(), 256, {1024, 4096})) return 1;
  if (side_by_side) {
    bool same = MeasureSideBySideOnFake(report_fd, s.dir.string(), 500);
    for (const auto& [label, socket] :
         {std::pair<std::string, std::string>{"Incus", incus_socket}, {"LXD", lxd_socket}}) {
      if (socket.empty()) continue;
      if (package.empty()) {
        Report("bench: %s's side-by-side figures need --package\n", label.c_str());
        continue;
      }
      same = MeasureSideBySide(report_fd, label + " (" + socket + ")", socket, package) && same;
    }
    if (!same) return 1;
  }
  std::optional<UserFigures> user_figures;
  if (!user.empty()) {
    user_figures = MeasureUserSocket(
        user, std::filesystem::path(incus_socket).parent_path().string(), with_client);
    if (!user_figures) Report("bench: the user socket's figures are left out\n");
  }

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

  std::vector<DaemonFigures> daemons;
  if (!incus_socket.empty()) {
    if (auto d =
            MeasureDaemon("Incus", {"incus", "INCUS_DIR"}, incus_socket, name, s, with_client)) {
      daemons.push_back(std::move(*d));
    }
  }
  if (!lxd_socket.empty()) {
    if (auto d = MeasureDaemon("LXD", {"lxc", "LXD_DIR"}, lxd_socket, name, s, with_client)) {
      daemons.push_back(std::move(*d));
    }
  }
  PrintTable(fake_figures, daemons, user_figures, s);
  bool remote_ok = true;
  if (tls) remote_ok = MeasureRemote(report_fd, s.dir.string(), "", s.push_mib.front(), false);
  if (!remote.empty()) {
    remote_ok = MeasureRemote(report_fd, s.dir.string(), remote, s.push_mib.front(), with_client) &&
                remote_ok;
  }
  return remote_ok ? 0 : 1;
}
