// SIGINT and SIGTERM sent to the built tool while it tests an image against the fake daemon.
// Before a test container can exist the tool ends at once; once one may exist, the first signal
// ends the step under way and the container is stopped and deleted before the FAIL line and the
// exit status 130 (SIGINT) or 143 (SIGTERM); a second signal ends the tool at once.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

using namespace std::chrono_literals;

const std::string kImage = "debian/bookworm";
const std::vector<std::string> kInstall = {"apt-get", "install", "--yes", "kestrune"};
const std::string kTeardown = "stopping kestrune-test-NAME\ndeleting kestrune-test-NAME\n";

// The runs end long before this; a run that waited for a step to end by itself would not.
constexpr auto kLimit = 20s;

std::string Name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The process id of the tool while it runs as a child of this process; 0 when there is none.
pid_t ToolPid() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    const std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    if (ppid == ::getpid() && comm.rfind("kestrune-upgrad", 0) == 0) {
      found = pid;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

class Interrupt : public blackbox::ToolTest, public ::testing::WithParamInterface<int> {
 protected:
  // Runs the tool on one image and sends the signal once `text` has appeared on its output.
  blackbox::RunResult RunAndSignal(const std::string& text, int sig) {
    blackbox::RunOptions options;
    options.signal = sig;
    options.when_stdout_contains = text;
    options.timeout = kLimit;
    return Tool({"--package", Package(), "--image", kImage}, options);
  }

  // A command that runs for a minute, far longer than the runs are given.
  void MakeInstallSlow() {
    fake::ExecResult slow = fake::Exits(0, "Reading package lists...\n");
    slow.duration = 60s;
    world_.Script({kInstall, slow});
  }

  // An interrupted run: the teardown, the FAIL line, the interruption, 128 + the signal.
  void ExpectInterrupted(const blackbox::RunResult& r, int sig, const std::string& before) {
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 128 + sig);
    const std::string out = Anonymize(r.out);
    const std::string tail =
        before + kTeardown + "*** FAIL: " + kImage + "\ninterrupted by " + Name(sig) + "\n";
    EXPECT_TRUE(EndsWith(out, tail)) << "transcript:\n" << out << "\nexpected tail:\n" << tail;
    EXPECT_TRUE(daemon_.Instances().empty());
  }
};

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
  std::atomic<bool> done{false};
  std::atomic<bool> sent{false};
  std::thread signaller([&] {
    while (!done.load()) {
      const auto instances = daemon_.Instances();
      if (!instances.empty()) {
        const auto commands = world_.Commands(instances.begin()->first);
        if (!commands.empty() && commands.back() == kInstall) {
          if (const pid_t pid = ToolPid(); pid > 0) sent.store(::kill(pid, sig) == 0);
          return;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  blackbox::RunOptions options;
  options.timeout = kLimit;
  const auto r = Tool({"--package", Package(), "--image", kImage}, options);
  done.store(true);
  signaller.join();
  ASSERT_TRUE(sent.load());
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

// The network wait's sleep ends early and no further probe runs.
TEST_P(Interrupt, DuringTheNetworkWait) {
  const int sig = GetParam();
  fake::Behaviour offline;
  offline.unresolved_probes = -1;
  world_.SetBehaviour(offline);
  const auto r = RunAndSignal("sleeping for 2 second(s)\n", sig);
  ASSERT_TRUE(r.signal_sent);
  ExpectInterrupted(r, sig, "waiting for network, sleeping for 2 second(s)\n");
  std::vector<std::string> names;
  Anonymize(r.out, &names);
  ASSERT_EQ(names.size(), 1u);
  int probes = 0;
  for (const auto& command : world_.Commands(names.front())) {
    probes += !command.empty() && command.front() == "getent" ? 1 : 0;
  }
  EXPECT_EQ(probes, 2);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return Name(info.param); });

using SecondSignal = Interrupt;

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

  std::atomic<bool> done{false};
  std::atomic<bool> sent{false};
  std::thread second([&] {
    // Once the stop has reached the daemon, the tool waits in the teardown.
    while (!done.load()) {
      int states = 0;
      for (const auto& req : daemon_.Requests()) states += req.method == "PUT" ? 1 : 0;
      if (states >= 2) {
        if (const pid_t pid = ToolPid(); pid > 0) {
          ::kill(pid, SIGINT);
          sent.store(true);
        }
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto r = RunAndSignal("$ apt-get install --yes kestrune\n", SIGINT);
  done.store(true);
  second.join();

  ASSERT_TRUE(sent.load());
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.exit_status, 130);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(EndsWith(Anonymize(r.out),
                       "$ apt-get install --yes kestrune\nstopping kestrune-test-NAME\n"
                       "could not remove kestrune-test-NAME; remove it with: incus delete --force "
                       "kestrune-test-NAME\n*** FAIL: debian/bookworm\ninterrupted by SIGINT\n"))
      << r.out;
}

}  // namespace
