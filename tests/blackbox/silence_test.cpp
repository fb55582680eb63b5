// A daemon that stops answering, as a stopped process does: its socket stays open and nothing
// comes from it. With the silence limit set short, the step under way fails with the step's
// usual words and "no answer from the daemon at SOCKET for N s", the teardown asks the daemon
// once more, gets no answer either, and says which container it leaves; the process ends.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

using namespace std::chrono_literals;

const std::string kImage = "debian/bookworm";

struct SilentCase {
  std::string label;
  bool events;  // operations followed by the events stream (LXD), else the long poll (Incus)
  bool during_command;  // the daemon falls silent while `apt-get update` runs, else in the create
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.label; }

class SilentDaemon : public blackbox::ToolTest, public ::testing::WithParamInterface<SilentCase> {
 protected:
  // Whether the daemon has got as far as the point where the case has it fall silent: the
  // create's wait (its long poll, or the create itself on the events path), or the command's
  // run in the instance.
  bool Reached(const SilentCase& c) {
    if (c.during_command) {
      for (const auto& [name, instance] : daemon_.Instances()) {
        for (const auto& command : world_.Commands(name)) {
          if (command.size() >= 2 && command[0] == "apt-get" && command[1] == "update") {
            return true;
          }
        }
      }
      return false;
    }
    for (const fake::Request& req : daemon_.Requests()) {
      if (c.events && req.method == "POST" && req.path == "/1.0/instances") return true;
      if (!c.events && req.method == "GET" && req.path.ends_with("/wait")) return true;
    }
    return false;
  }
};

TEST_P(SilentDaemon, FailsTheStepAndLeavesTheContainerNamed) {
  const SilentCase& c = GetParam();
  fake::Options options =
      fake::Options::For(c.events ? fake::Flavour::kLxd : fake::Flavour::kIncus);
  if (!c.during_command) options.create_duration = 10min;
  daemon_.SetOptions(options);
  fake::ExecResult slow = fake::Exits(0, "Reading package lists...\n");
  slow.duration = 10min;
  world_.Script({{"apt-get", "update"}, slow});

  std::atomic<bool> done{false};
  std::thread freezer([&] {
    while (!done.load()) {
      if (Reached(c)) {
        daemon_.Freeze();
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  blackbox::RunOptions run;
  run.env.emplace("KESTRUNE_SILENCE_SECONDS", "2");
  // Only turns a hang into a failure: the run ends after a few of its silence limits.
  run.timeout = 120s;
  const auto r = Tool({"--package", Package(), "--image", kImage}, run);
  done.store(true);
  freezer.join();

  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "");
  const std::string silent = "no answer from the daemon at " + daemon_.socket_path() + " for 2 s";
  const std::string tail = "could not remove kestrune-test-NAME; remove it with: " +
                           std::string(c.events ? "lxc" : "incus") +
                           " delete --force kestrune-test-NAME\n*** FAIL: " + kImage + "\n" +
                           (c.during_command ? silent : "failed to create instance: " + silent) +
                           "\n";
  const std::string out = Anonymize(r.out);
  EXPECT_TRUE(out.ends_with(tail)) << "transcript:\n" << out << "\nexpected tail:\n" << tail;
  // The teardown asked once whether the instance is there, and sent nothing after that.
  EXPECT_EQ(out.find("stopping "), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Silence, SilentDaemon,
                         ::testing::Values(SilentCase{"CreateLongPoll", false, false},
                                           SilentCase{"CreateEvents", true, false},
                                           SilentCase{"CommandLongPoll", false, true},
                                           SilentCase{"CommandEvents", true, true}),
                         [](const auto& info) { return info.param.label; });

}  // namespace
