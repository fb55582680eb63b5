/*
 * Times Exec and Push through the incus client library over a remote and sets the figures beside a
 * second route to the same daemon. MeasureRemote picks the fake or the real path. Both choose the
 * daemon by setting process-wide environment variables and then call Measure, whose client
 * connects under them, so the variables must be in place before each call and two measurements
 * cannot overlap. A step that fails leaves its figure empty, which Table prints as a dash and the
 * callers turn into a false result.
 */
#include "remote_bench.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "child_process.h"
#include "command_result.h"
#include "fake_incusd.h"
#include "incus.h"
#include "test_certs.h"
#include "tls_front.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Where Say writes. MeasureRemote sets it before any other step, so messages follow the caller's
// descriptor even when standard output has been redirected.
int out_fd = 2;

template <typename... Args>
void Say(const char* format, Args... args) {
  dprintf(out_fd, format, args...);
}

// The median seconds of `runs` runs of `once`; nullopt when a run failed.
std::optional<double> Median(int runs, const std::function<bool()>& once) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    // One failed run discards the times already taken, so a figure never rests on fewer runs than
    // asked for.
    if (!once()) return std::nullopt;
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // With an even count this is the upper of the two middle times: 50 runs give index 25, 3 runs
  // give index 1. `runs` must be at least 1, or the index falls outside the empty vector.
  return times[times.size() / 2];
}

bool Ok(const Error& err, const char* what) {
  if (err) Say("bench: %s: %s\n", what, err.message().c_str());
  return !err;
}

// An empty member means that step failed or was not run, which keeps it apart from a measured
// zero.
struct Figures {
  std::optional<double> exec_ms;
  std::optional<double> push_mbps;
};

// Exec of `true` and Push of `file` (`mib` MiB) in instance `name`, through the daemon that the
// environment names.
Figures Measure(const std::string& name, const fs::path& file, uint64_t mib) {
  Figures f;
  IncusClient client;
  // Without a connection both figures stay empty. A failed Exec further down, by contrast, does
  // not keep Push from being tried.
  if (!Ok(client.Connect(), "connect")) return f;
  auto exec =
      Median(50, [&]() -> bool { return Ok(Succeeded(client.Exec(name, {"true"})), "exec"); });
  if (exec) f.exec_ms = 1e3 * *exec;
  auto push =
      Median(3, [&]() -> bool { return Ok(client.Push(name, file, "/root/bench.bin"), "push"); });
  // Sizes are in MiB but the rate is in decimal megabytes: 200 MiB is 209,715,200 bytes, so a
  // median of 0.5 s gives 419.4 MB/s.
  if (push) f.push_mbps = static_cast<double>(mib << 20) / *push / 1e6;
  return f;
}

std::string Cell(const std::optional<double>& v, const char* format) {
  char text[32] = "-";
  if (v) std::snprintf(text, sizeof text, format, *v);
  return text;
}

// Prints two columns, then a ratio for each figure that both sides have; a missing one drops only
// its own ratio line.
void Table(const char* left, const Figures& a, const char* right, const Figures& b, uint64_t mib,
           bool right_is_client) {
  Say("\n%-28s %12s %12s\n", "", left, right);
  Say("%-28s %12s %12s\n", "Exec of `true` (ms)", Cell(a.exec_ms, "%.2f").c_str(),
      Cell(b.exec_ms, "%.2f").c_str());
  char what[48];
  std::snprintf(what, sizeof what, "Push of %llu MiB (MB/s)", static_cast<unsigned long long>(mib));
  Say("%-28s %12s %12s\n", what, Cell(a.push_mbps, "%.1f").c_str(),
      Cell(b.push_mbps, "%.1f").c_str());
  if (a.exec_ms && b.exec_ms) {
    // The Exec ratio turns round with the kind of comparison. Against the client, 10 ms beside our
    // 4 ms prints 2.50, so higher is better for us; for TLS beside the socket, 6 ms against 4 ms
    // prints 1.50, the cost of TLS.
    if (right_is_client) {
      Say("Exec: %s takes %.2f x our time\n", right, *b.exec_ms / *a.exec_ms);
    } else {
      Say("Exec: %s takes %.2f x the time of %s\n", left, *a.exec_ms / *b.exec_ms, right);
    }
  }
  if (a.push_mbps && b.push_mbps) {
    Say("Push: %s has %.2f x the throughput of %s\n", right_is_client ? "ours" : left,
        *a.push_mbps / *b.push_mbps, right);
  }
}

fs::path SparseFile(const fs::path& dir, uint64_t mib) {
  const fs::path file = dir / ("remote-push-" + std::to_string(mib) + ".bin");
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    // Extending with ftruncate sets the length without writing data, so even a large file is made
    // quickly and reads back as zeros.
    if (ftruncate(fd, static_cast<off_t>(mib << 20)) != 0) file.string().clear();
    close(fd);
  }
  return file;
}

bool MeasureFake(const fs::path& dir, uint64_t mib) {
  const fs::path certs = dir / "remote-certs";
  const fs::path conf = dir / "remote-conf";
  fs::create_directories(certs);
  fs::create_directories(conf / "servercerts");
  if (!certs::SelfSigned(certs, "server", "bench-host", "DNS:bench-host") ||
      !certs::SelfSigned(certs, "client", "bench", "DNS:bench")) {
    Say("bench: openssl could not make the certificates\n");
    return false;
  }
  fake::Options options;
  options.discard_uploads = true;
  fake::Daemon daemon((dir / "remote-unix.socket").string(), options);
  // The front relays to the daemon's socket, so it is declared after the daemon and destroyed
  // before it. The certificate files must already exist, as their paths are passed here.
  fake::TlsFront front(daemon.socket_path(), certs / "server.crt", certs / "server.key",
                       {certs / "client.crt"});
  if (!front.listen_error().empty()) {
    Say("bench: the TLS listener: %s\n", front.listen_error().c_str());
    return false;
  }
  // The stream is a temporary that closes at the end of this statement, so the configuration is on
  // disk before a client reads it.
  std::ofstream(conf / "config.yml")
      << "remotes:\n  bench:\n    addr: https://127.0.0.1:" << front.port()
      << "\n    protocol: incus\n";
  fs::copy_file(certs / "client.crt", conf / "client.crt");
  fs::copy_file(certs / "client.key", conf / "client.key");
  // The file name has to match the remote's name in config.yml, since the incus configuration
  // keeps a remote's server certificate under that name.
  fs::copy_file(certs / "server.crt", conf / "servercerts/bench.crt");
  const std::string name = "kestrune-bench-remote";
  daemon.PutInstance({name, "debian/bookworm", true, {}, {}, {}});
  const fs::path file = SparseFile(dir, mib);
  Say("fake daemon: its Unix socket and its TLS listener (127.0.0.1:%u)\n", front.port());

  // Only one of INCUS_REMOTE and INCUS_SOCKET is set during each measurement, so the two routes
  // cannot be confused.
  unsetenv("INCUS_REMOTE");
  setenv("INCUS_SOCKET", daemon.socket_path().c_str(), 1);
  const Figures local = Measure(name, file, mib);
  unsetenv("INCUS_SOCKET");
  setenv("INCUS_REMOTE", "bench", 1);
  setenv("INCUS_CONF", conf.c_str(), 1);
  const Figures remote = Measure(name, file, mib);
  unsetenv("INCUS_REMOTE");
  Table("TLS", remote, "Unix socket", local, mib, false);
  return remote.exec_ms && remote.push_mbps;
}

bool MeasureReal(const fs::path& dir, const std::string& remote, uint64_t mib, bool with_client) {
  unsetenv("INCUS_SOCKET");
  setenv("INCUS_REMOTE", remote.c_str(), 1);
  // The process id keeps instances of benches running at the same time on one host apart.
  const std::string name = "kestrune-bench-remote-" + std::to_string(getpid());
  Say("remote %s: instance %s\n", remote.c_str(), name.c_str());
  IncusClient client;
  if (!Ok(client.Connect(), "connect") ||
      !Ok(client.Create(name, "images", "debian/bookworm"), "create") ||
      !Ok(client.Start(name), "start")) {
    // Create may have succeeded before Start failed, so removal is attempted here too; its own
    // error is ignored because the cause is already printed.
    IgnoreError(client.Remove(name));
    return false;
  }
  const fs::path file = SparseFile(dir, mib);
  const Figures ours = Measure(name, file, mib);
  Figures theirs;
  const std::string at = remote + ":" + name;
  // A cheap probe first: if the command-line client cannot see the instance, its column stays at
  // dashes and the run goes on.
  if (with_client && child::RunQuietly({"incus", "info", at})) {
    auto exec = Median(20, [&]() -> bool {
      return child::RunQuietly({"incus", "exec", at, "--", "true"});
    });
    if (exec) theirs.exec_ms = 1e3 * *exec;
    auto push = Median(3, [&]() -> bool {
      return child::RunQuietly(
          {"incus", "file", "push", file.string(), at + "/root/bench-cli.bin"});
    });
    if (push) theirs.push_mbps = static_cast<double>(mib << 20) / *push / 1e6;
  } else if (with_client) {
    Say("incus: not usable here (`incus info %s` fails), left out\n", at.c_str());
  }
  IgnoreError(client.Remove(name));
  unsetenv("INCUS_REMOTE");
  Table("ours", ours, "incus", theirs, mib, true);
  // Only our own figures decide the result; a failing `incus` command does not.
  return ours.exec_ms && ours.push_mbps;
}

}  // namespace

bool MeasureRemote(int report_fd, const std::string& dir, const std::string& remote,
                   uint64_t push_mib, bool with_client) {
  out_fd = report_fd;
  return remote.empty() ? MeasureFake(dir, push_mib)
                        : MeasureReal(dir, remote, push_mib, with_client);
}
