// SIGINT and SIGTERM sent to the built tool while it tests an image against the fake daemon.
// Before a test container can exist the tool ends at once; once one may exist, the first signal
// ends the step under way and the container is stopped and deleted before the FAIL line and the
// exit status 130 (SIGINT) or 143 (SIGTERM); a second signal ends the tool at once.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "fixture.h"

namespace {

using namespace std::chrono_literals;

const std::string kImage = "debian/bookworm";
const std::vector<std::string> kInstall = {"apt-get", "install", "--yes", "kestrune"};
const std::string kTeardown = "stopping kestrune-test-NAME\ndeleting kestrune-test-NAME\n";

// The runs end long before this; a run that waited for a step to end by itself would not.
constexpr auto kLimit = 20s;

std::string Name(int sig) {
  return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class SignalTest : public blackbox::ToolTest {
 protected:
  // Runs the tool on one image and sends the signal once `text` has appeared on its output.
  child::RunResult RunAndSignal(const std::string& text, int sig) {
    child::RunOptions options;
    options.signal = sig;
    options.when_stdout_contains = text;
    options.timeout = kLimit;
    return Tool({"--package", Package(), "--image", kImage}, options);
  }

  // Runs the tool on one image, watched (see ToolTest::RunWatching); `options` may add a signal.
  child::RunResult RunWatching(const Watch& watch, child::RunOptions options = {}) {
    options.timeout = kLimit;
    return ToolTest::RunWatching({"--package", Package(), "--image", kImage}, watch, options);
  }

  // A command that runs for a minute, far longer than the runs are given.
  void MakeInstallSlow() {
    fake::ExecResult slow = fake::Exits(0, "Reading package lists...\n");
    slow.duration = 60s;
    world_.Script({kInstall, slow});
  }

  // A run whose teardown a second SIGINT cut short: after `before`, the tool names the container it
  // leaves and the command of the daemon's `client` that removes it, then the verdict.
  static void ExpectLeftBehind(const child::RunResult& r, const std::string& before,
                               const std::string& client = "incus") {
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.exit_status, 130);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(EndsWith(Anonymize(r.out),
                         before + "could not remove kestrune-test-NAME; remove it with: " + client +
                             " delete --force kestrune-test-NAME\n*** FAIL: debian/bookworm\n"
                             "interrupted by SIGINT\n"))
        << r.out;
  }

  // An interrupted run: the teardown, the FAIL line, the interruption, 128 + the signal.
  void ExpectInterrupted(const child::RunResult& r, int sig, const std::string& before) {
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 128 + sig);
    const std::string out = Anonymize(r.out);
    std::string expected_before = before;
    if (auto at = expected_before.find("PACKAGE"); at != std::string::npos) {
      expected_before.replace(at, 7, dir_ / "kestrune_1.1_amd64.deb");
    }
    const std::string tail = expected_before + kTeardown + "*** FAIL: " + kImage +
                             "\ninterrupted by " + Name(sig) + "\n";
    EXPECT_TRUE(EndsWith(out, tail)) << "transcript:\n" << out << "\nexpected tail:\n" << tail;
    EXPECT_TRUE(daemon_.Instances().empty());
  }
};

class Interrupt : public SignalTest, public ::testing::WithParamInterface<int> {};

// Connecting to the daemon hangs: no container exists yet, so the tool ends at once and prints
// nothing more.
TEST_P(Interrupt, BeforeAnyContainerEndsAtOnce) {
  const int sig = GetParam();
  fake::Fault hang;
  hang.method = "GET";
  hang.path_prefix = "/1.0";
  hang.kind = fake::Fault::Kind::kHang;
  daemon_.AddFault(hang);
  const auto r = RunAndSignal("starting test with " + kImage + "\n", sig);
  ASSERT_TRUE(r.signal_sent);
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.exit_status, 128 + sig);
  EXPECT_TRUE(EndsWith(r.out, "starting test with " + kImage + "\n")) << r.out;
  EXPECT_EQ(r.err, "");
  for (const auto& req : daemon_.Requests()) EXPECT_NE(req.method, "POST") << req.path;
}

// The command under way is cut short; the container is torn down.
TEST_P(Interrupt, DuringALongCommand) {
  const int sig = GetParam();
  MakeInstallSlow();
  // The signal comes once the command runs in the container.
  bool sent = false;
  const auto r = RunWatching([&](const std::vector<fake::Request>&, pid_t pid) {
    const auto instances = daemon_.Instances();
    if (instances.empty()) return false;
    const auto commands = world_.Commands(instances.begin()->first);
    if (commands.empty() || commands.back() != kInstall) return false;
    sent = ::kill(pid, sig) == 0;
    return true;
  });
  ASSERT_TRUE(sent);
  ExpectInterrupted(r, sig, "$ apt-get install --yes kestrune\n");
  // Nothing ran in the container after it.
  std::vector<std::string> names;
  Anonymize(r.out, &names);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(world_.Commands(names.front()).back(), kInstall);
}

// The signal comes just as the command is echoed, before or while its request is made.
TEST_P(Interrupt, AsACommandStarts) {
  const int sig = GetParam();
  MakeInstallSlow();
  const auto r = RunAndSignal("$ apt-get install --yes kestrune\n", sig);
  ASSERT_TRUE(r.signal_sent);
  ExpectInterrupted(r, sig, "$ apt-get install --yes kestrune\n");
}

// The network wait ends at the signal and no further probe runs. The signal comes in the first
// pause; on a loaded machine it may come only in a later pause, or in the probe after one, and
// the transcript says which: the pauses, each after its probe, then the teardown right after the
// pause or the probe under way.
TEST_P(Interrupt, DuringTheNetworkWait) {
  const int sig = GetParam();
  fake::Behaviour offline;
  offline.unresolved_probes = -1;
  world_.SetBehaviour(offline);
  const auto r = RunAndSignal("waiting for network, sleeping for 1 second(s)\n", sig);
  ASSERT_TRUE(r.signal_sent);
  std::vector<std::string> names;
  const std::string out = Anonymize(r.out, &names);
  ASSERT_EQ(names.size(), 1u);
  const std::string probe = "$ getent hosts " + std::string(settings::kNetworkProbeHost) + "\n";
  const size_t first = out.find(probe);
  const size_t teardown = out.find(kTeardown, first);
  ASSERT_NE(teardown, std::string::npos) << out;
  const std::string wait = out.substr(first, teardown - first);
  std::string paused;  // the wait's lines up to its `pauses`th pause
  int pauses = 0;
  bool cut = false;  // the signal came in the probe after the last pause
  while (paused.size() < wait.size() && wait.starts_with(paused)) {
    if (wait == paused + probe) {
      cut = true;
      break;
    }
    paused +=
        probe + "waiting for network, sleeping for " + std::to_string(1 << pauses) + " second(s)\n";
    ++pauses;
  }
  ASSERT_TRUE(cut || wait == paused) << "the network wait's lines:\n" << wait;
  ASSERT_GE(pauses, 1);
  ExpectInterrupted(r, sig,
                    cut ? probe
                        : "waiting for network, sleeping for " + std::to_string(1 << (pauses - 1)) +
                              " second(s)\n");
  // Every probe shown ran but the one the signal cut short, which may not have reached the
  // daemon; nothing ran after the last.
  const auto commands = world_.Commands(names.front());
  const auto probes = std::count_if(commands.begin(), commands.end(), [](const auto& command) {
    return !command.empty() && command.front() == "getent";
  });
  if (cut) {
    EXPECT_TRUE(probes == pauses || probes == pauses + 1) << probes << " probes, " << pauses;
  } else {
    EXPECT_EQ(probes, pauses);
  }
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back().front(), "getent");
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return Name(info.param); });

// A request or stream that the daemon never answers, and the transcript up to it.
struct Held {
  std::string label;
  std::string method;
  std::string path_prefix;
  std::string path_suffix;
  bool websocket = false;
  int skip = 0;                    // matching requests let through first
  bool events = false;             // operations followed through the events stream
  std::string before;              // the transcript's last line before the teardown
  bool cancels_operation = false;  // the tool asks the daemon to cancel the operation
};

void PrintTo(const Held& h, std::ostream* os) { *os << h.label; }

class HeldWait : public SignalTest {
 protected:
  // Runs the tool and sends `sig` once the held request has reached the daemon.
  child::RunResult RunUntilHeld(const Held& held, int sig, std::atomic<bool>* sent) {
    fake::Options options;
    options.operation_wait = !held.events;
    daemon_.SetOptions(options);
    fake::Fault hang;
    hang.method = held.method;
    hang.path_prefix = held.path_prefix;
    hang.path_suffix = held.path_suffix;
    hang.websocket = held.websocket;
    hang.skip = held.skip;
    hang.kind = fake::Fault::Kind::kHang;
    daemon_.AddFault(hang);
    return RunWatching([&](const std::vector<fake::Request>& requests, pid_t pid) {
      const int seen =
          static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const auto& req) {
            return req.method == held.method && req.websocket == held.websocket &&
                   req.path.rfind(held.path_prefix, 0) == 0 && EndsWith(req.path, held.path_suffix);
          }));
      if (seen <= held.skip) return false;
      sent->store(::kill(pid, sig) == 0);
      return true;
    });
  }
};

class HeldRequest : public HeldWait, public ::testing::WithParamInterface<Held> {};

// Whatever the tool waits on when the signal comes, the wait ends at once, the container is
// torn down and nothing is left.
TEST_P(HeldRequest, EndsAtTheFirstSignal) {
  const Held& held = GetParam();
  std::atomic<bool> sent{false};
  const auto r = RunUntilHeld(held, SIGINT, &sent);
  ASSERT_TRUE(sent.load());
  ExpectInterrupted(r, SIGINT, held.before);
  if (held.cancels_operation) {
    int cancels = 0;
    for (const auto& req : daemon_.Requests()) {
      cancels += req.method == "DELETE" && req.path.rfind("/1.0/operations/", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(cancels, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, HeldRequest,
    ::testing::Values(Held{"Create", "POST", "/1.0/instances", "", false, 0, false,
                           "creating kestrune-test-NAME with images:debian/bookworm\n"},
                      Held{"CreateWait", "GET", "/1.0/operations/", "/wait", false, 0, false,
                           "creating kestrune-test-NAME with images:debian/bookworm\n", true},
                      Held{"CreateEventsHandshake", "GET", "/1.0/events", "", true, 0, true,
                           "creating kestrune-test-NAME with images:debian/bookworm\n"},
                      Held{"Start", "PUT", "/1.0/instances/", "/state", false, 0, false,
                           "starting kestrune-test-NAME\n"},
                      Held{"StartWait", "GET", "/1.0/operations/", "/wait", false, 1, false,
                           "starting kestrune-test-NAME\n", true},
                      Held{"StartEventsHandshake", "GET", "/1.0/events", "", true, 1, true,
                           "starting kestrune-test-NAME\n"},
                      Held{"CommandRequest", "POST", "/1.0/instances/", "/exec", false, 0, false,
                           "$ which apt\n"},
                      Held{"CommandStream", "GET", "/1.0/operations/", "/websocket", true, 0, false,
                           "$ which apt\n", true},
                      Held{"Push", "POST", "/1.0/instances/", "/files", false, 0, false,
                           "cp PACKAGE kestrune-test-NAME/root/kestrune_1.1_amd64.deb\n"}),
    [](const auto& info) { return info.param.label; });

using SecondSignal = SignalTest;

// The first signal starts the teardown, whose stop then hangs; the second cuts the teardown short,
// and the tool names the container it leaves before the verdict.
TEST_F(SecondSignal, DuringTheTeardownEndsAtOnce) {
  MakeInstallSlow();
  fake::Fault hang;
  hang.method = "PUT";
  hang.path_prefix = "/1.0/instances/";
  hang.skip = 1;  // the start goes through, the stop hangs
  hang.kind = fake::Fault::Kind::kHang;
  daemon_.AddFault(hang);

  // The first signal comes once the install has begun; the second once the stop has reached the
  // daemon, where the tool waits in the teardown.
  child::RunOptions first;
  first.signal = SIGINT;
  first.when_stdout_contains = "$ apt-get install --yes kestrune\n";
  bool sent = false;
  const auto r = RunWatching(
      [&](const std::vector<fake::Request>& requests, pid_t pid) {
        const auto states = std::count_if(requests.begin(), requests.end(),
                                          [](const auto& req) { return req.method == "PUT"; });
        if (states < 2) return false;
        sent = ::kill(pid, SIGINT) == 0;
        return true;
      },
      first);

  ASSERT_TRUE(r.signal_sent);
  ASSERT_TRUE(sent);
  ExpectLeftBehind(r, "$ apt-get install --yes kestrune\nstopping kestrune-test-NAME\n");
}

// The teardown's stop or delete never answers. A first signal does not cut the teardown short;
// the second does, and the tool names the container it leaves before the verdict.
class HeldTeardown : public HeldWait, public ::testing::WithParamInterface<std::string> {};

TEST_P(HeldTeardown, EndsAtTheSecondSignalAndNamesTheContainer) {
  const bool stop = GetParam() == "Stop";
  fake::Fault hang;
  hang.method = stop ? "PUT" : "DELETE";
  hang.path_prefix = "/1.0/instances/";
  hang.skip = stop ? 1 : 0;  // the start goes through
  hang.kind = fake::Fault::Kind::kHang;
  daemon_.AddFault(hang);
  // The first signal comes once the held request has reached the daemon; the second once the tool
  // has taken the first, which changes nothing while the teardown waits: a tool that ended the
  // teardown at the first would not be there for the second, or would not wait for it.
  int sent = 0;
  const auto r = RunWatching([&](const std::vector<fake::Request>& requests, pid_t pid) {
    if (sent == 0) {
      const auto seen = std::count_if(requests.begin(), requests.end(),
                                      [&](const auto& req) { return req.method == hang.method; });
      if (seen <= hang.skip) return false;
      if (::kill(pid, SIGINT) != 0) return true;
      sent = 1;
      return false;
    }
    if (blackbox::SignalPending(pid, SIGINT)) return false;
    if (::kill(pid, SIGINT) == 0) sent = 2;
    return true;
  });
  ASSERT_EQ(sent, 2) << r.out;
  ExpectLeftBehind(r, "\n\n" + (stop ? "stopping kestrune-test-NAME\n" : kTeardown));
}

INSTANTIATE_TEST_SUITE_P(Teardown, HeldTeardown, ::testing::Values("Stop", "Delete"),
                         [](const auto& info) { return info.param; });

// The daemon cannot cancel a create (nor any of its operations): after a signal during the
// create it goes on creating the instance, which appears only at the end. The teardown follows
// the create to its end before it removes the instance; a second signal cuts that wait short.
class CreateGoesOn : public SignalTest, public ::testing::WithParamInterface<fake::Flavour> {
 protected:
  // Runs the tool and sends SIGINT once the daemon has seen `count` requests that `match`,
  // and again once it has seen `second` of them (0: no second signal).
  child::RunResult RunAndSignalAt(std::function<bool(const fake::Request&)> match, int count,
                                  int second, std::atomic<int>* sent) {
    return RunWatching([&](const std::vector<fake::Request>& requests, pid_t pid) {
      const int seen = static_cast<int>(std::count_if(requests.begin(), requests.end(), match));
      const int due = second > 0 && seen >= second ? 2 : seen >= count ? 1 : 0;
      if (due <= sent->load()) return false;
      if (::kill(pid, SIGINT) != 0) return true;
      sent->store(sent->load() + 1);
      return sent->load() == (second > 0 ? 2 : 1);
    });
  }

  // The requests that the tool makes while it waits for the create: the create itself, where
  // the events stream follows it, else its long poll; then the list of operations.
  bool events() const { return GetParam() == fake::Flavour::kLxd; }
  static bool Create(const fake::Request& req) {
    return req.method == "POST" && req.path == "/1.0/instances";
  }
  static bool LongPoll(const fake::Request& req) {
    return req.method == "GET" && EndsWith(req.path, "/wait");
  }
  static bool List(const fake::Request& req) {
    return req.method == "GET" && req.path == "/1.0/operations";
  }

  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    for (const auto& [kind, id] : daemon_.StartedOperations()) kinds.push_back(kind);
    return kinds;
  }
};

TEST_P(CreateGoesOn, AfterTheSignalAndIsRemovedOnceItEnds) {
  daemon_.SetOptions(fake::Options::For(GetParam()));
  // The create ends once the operations have been listed.
  daemon_.FinishOperationLate("create", 1, "/1.0/operations");
  std::atomic<int> sent{0};
  const auto r =
      events() ? RunAndSignalAt(Create, 1, 0, &sent) : RunAndSignalAt(LongPoll, 1, 0, &sent);
  ASSERT_EQ(sent.load(), 1);
  ExpectInterrupted(r, SIGINT, "creating kestrune-test-NAME with images:debian/bookworm\n");
  // The instance was made, and then stopped (it was not running) and deleted.
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"create", "stop", "delete"}));
}

TEST_P(CreateGoesOn, UntilTheSecondSignalEndsTheWait) {
  daemon_.SetOptions(fake::Options::For(GetParam()));
  // The create never ends.
  daemon_.FinishOperationLate("create", 1, "/never");
  std::atomic<int> sent{0};
  const auto r =
      events() ? RunAndSignalAt([](const fake::Request& req) { return Create(req) || List(req); },
                                1, 2, &sent)
               : RunAndSignalAt(LongPoll, 1, 2, &sent);
  ASSERT_EQ(sent.load(), 2);
  ExpectLeftBehind(r,
                   "creating kestrune-test-NAME with images:debian/bookworm\n"
                   "stopping kestrune-test-NAME\n",
                   GetParam() == fake::Flavour::kLxd ? "lxc" : "incus");
  EXPECT_EQ(Kinds(), std::vector<std::string>{"create"});
}

INSTANTIATE_TEST_SUITE_P(Daemons, CreateGoesOn,
                         ::testing::Values(fake::Flavour::kIncus, fake::Flavour::kLxd),
                         [](const auto& info) { return std::string(fake::Name(info.param)); });

// A package file that is a FIFO is refused at once instead of waiting for a writer.
TEST_F(SignalTest, FifoPackageIsRefusedWithoutWaiting) {
  const std::string fifo = dir_ / "kestrune_1.1_amd64.deb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  child::RunOptions run;
  run.timeout = kLimit;
  const auto r = Tool({"--package", fifo, "--image", kImage}, run);
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(EndsWith(Anonymize(r.out),
                       "cp " + fifo + " kestrune-test-NAME/root/kestrune_1.1_amd64.deb\n" +
                           kTeardown + "*** FAIL: debian/bookworm\nerror reading " + fifo +
                           ": read " + fifo + ": not a regular file\n"))
      << r.out;
  EXPECT_TRUE(daemon_.Instances().empty());
}

}  // namespace
