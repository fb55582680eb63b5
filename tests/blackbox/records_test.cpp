// The records of the runs against the fake daemon: a run killed with SIGKILL leaves its
// container, and the next run on the same daemon and project removes it; records of live runs
// and of other daemons are left alone. And a failed test's container kept on request.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kImage = "debian/bookworm";
constexpr auto kLimit = 30s;  // far above what a run takes: only turns a hang into a failure
const std::string kTeardown = "stopping kestrune-test-NAME\ndeleting kestrune-test-NAME\n";

std::string Removing(const std::string& name) {
  return "removing " + name + ", left behind by an earlier run that was killed\n";
}

// A running instance named `name`, as a run left it.
fake::Instance Running(const std::string& name) {
  fake::Instance instance;
  instance.name = name;
  instance.image = kImage;
  instance.running = true;
  return instance;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class RecordsTest : public blackbox::ToolTest {
 protected:
  // A daemon that answers as Incus's user socket for the user's project, found through INCUS_DIR.
  void UseUserProject() {
    project_ = "user-" + std::to_string(::geteuid());
    fs::create_directory(dir_ / "user");
    fake::Options options;
    options.project_required = project_;
    user_ = std::make_unique<fake::Daemon>(dir_ / "user/unix.socket.user", options);
    user_->SetExecHandler(world_.Handler());
  }
  fake::Daemon& Target() { return user_ ? *user_ : daemon_; }

  // Runs the tool on one image against Target(); `options` as for Tool(), the time limit kLimit
  // unless they set one.
  child::RunResult Run(child::RunOptions options = {}) {
    if (options.timeout == child::RunOptions{}.timeout) options.timeout = kLimit;
    if (user_) {
      options.env.emplace("INCUS_SOCKET", std::nullopt);
      options.env.emplace("INCUS_DIR", dir_ / "user");
    }
    return Tool({"--package", Package(), "--image", kImage}, options);
  }

  // A run killed with SIGKILL once the daemon has seen its create (`creating`), or else once its
  // instance exists and is being started (an instance other than `other`).
  child::RunResult RunKilled(bool creating, const std::string& other = "") {
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done.load()) {
        const pid_t pid = tool_pid_.load();
        if (pid > 0 && (creating ? CreateSeen() : StartSeen(other))) {
          ::kill(pid, SIGKILL);
          return;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    child::RunResult r = Run();
    done.store(true);
    watcher.join();
    EXPECT_EQ(r.term_signal, SIGKILL) << r.out;
    return r;
  }
  bool CreateSeen() {
    const std::vector<fake::Request> requests = Target().Requests();
    return std::any_of(requests.begin(), requests.end(), [](const fake::Request& r) {
      return r.method == "POST" && r.path == "/1.0/instances";
    });
  }
  bool StartSeen(const std::string& other) {
    const std::vector<fake::Request> requests = Target().Requests();
    return std::any_of(requests.begin(), requests.end(), [&](const fake::Request& r) {
      return r.method == "PUT" && r.path.ends_with("/state") &&
             (other.empty() || r.path.find(other) == std::string::npos);
    });
  }

  // The record files in the records directory.
  std::vector<std::string> RecordFiles() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Records(), ec)) {
      files.push_back(entry.path().filename().string());
    }
    return files;
  }

  // Writes a record as a run of this tool leaves it when it is killed.
  std::string WriteRecord(const std::string& file, const std::string& text) {
    fs::create_directories(Records());
    const std::string path = Records() + "/" + file;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string Record(const std::string& socket, const std::string& project,
                     const std::vector<std::string>& instances, const std::string& extra = "") {
    std::string text = "kestrune-upgrade-test run record\nsocket " + socket + "\nproject " +
                       project + "\n" + extra;
    for (const std::string& name : instances) text += "instance " + name + "\n";
    return text;
  }

  // A transcript's first line, and the rest with its names anonymised.
  static std::pair<std::string, std::string> Split(const std::string& out) {
    const size_t end = out.find('\n') + 1;
    return {out.substr(0, end), Anonymize(out.substr(end))};
  }

  std::unique_ptr<fake::Daemon> user_;
  std::string project_;
};

// ---- A run that was killed ----

struct KilledCase {
  std::string label;
  fake::Flavour daemon;
  bool creating;      // killed while its create still runs, else once the instance exists
  bool user_project;  // the daemon is Incus's user socket, and the run works in the user's project
};

class KilledRun : public RecordsTest, public ::testing::WithParamInterface<KilledCase> {};

// The next run says which instance it removes, before its first test, and removes it without the
// teardown's lines; nothing of the killed run is left, and a third run has nothing to remove.
TEST_P(KilledRun, IsCleanedUpByTheNextRun) {
  const KilledCase& c = GetParam();
  if (c.user_project) UseUserProject();
  fake::Options options = fake::Options::For(c.daemon);
  options.project_required = project_;
  Target().SetOptions(options);
  // The create, or the start, ends only once the operations have been listed, which only the next
  // run does: the killed run was waiting for it.
  Target().FinishOperationLate(c.creating ? "create" : "start", 1, "/1.0/operations");

  const child::RunResult killed = RunKilled(c.creating);
  std::vector<std::string> names;
  Anonymize(killed.out, &names);
  ASSERT_EQ(names.size(), 1u) << killed.out;
  const std::string left = names[0];
  if (!c.creating) {
    EXPECT_EQ(Target().Instances().count(left), 1u);
  }
  EXPECT_EQ(RecordFiles().size(), 1u);

  Target().ClearRequests();
  const child::RunResult next = Run();
  EXPECT_EQ(next.exit_status, 0) << next.out;
  EXPECT_EQ(next.err, "");
  const child::RunResult third = Run();
  EXPECT_EQ(third.exit_status, 0) << third.out;
  const auto [header, rest] = Split(third.out);
  EXPECT_EQ(Anonymize(next.out), header + Anonymize(Removing(left)) + rest);
  EXPECT_NE(next.out.find(Removing(left)), std::string::npos) << next.out;
  EXPECT_TRUE(Target().Instances().empty());
  EXPECT_TRUE(RecordFiles().empty());
  // The left instance was stopped and deleted, in the next run, before its own create, once the
  // operations had been asked for (a create that still ran ended only then).
  std::vector<std::string> seen;
  for (const fake::Request& r : Target().Requests()) {
    if (r.websocket) continue;
    if (r.method == "POST" && r.path == "/1.0/instances") break;
    if (r.path.find(left) != std::string::npos || r.path == "/1.0/operations") {
      seen.push_back(r.method + " " + r.path);
    }
  }
  const std::vector<std::string> expected = {"GET /1.0/operations", "GET /1.0/instances/" + left,
                                             "PUT /1.0/instances/" + left + "/state",
                                             "DELETE /1.0/instances/" + left};
  EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KilledRun,
    ::testing::Values(KilledCase{"IncusInstanceExists", fake::Flavour::kIncus, false, false},
                      KilledCase{"LxdInstanceExists", fake::Flavour::kLxd, false, false},
                      KilledCase{"IncusCreateRuns", fake::Flavour::kIncus, true, false},
                      KilledCase{"LxdCreateRuns", fake::Flavour::kLxd, true, false},
                      KilledCase{"UserProjectInstanceExists", fake::Flavour::kIncus, false, true},
                      KilledCase{"UserProjectCreateRuns", fake::Flavour::kIncus, true, true}),
    [](const testing::TestParamInfo<KilledCase>& info) { return info.param.label; });

// Two runs at once; one is killed. The next run removes the killed run's instance only: the live
// run's record and instance are not touched, and the live run ends as it would have.
TEST_F(RecordsTest, TheRecordOfALiveRunIsNotTouched) {
  // The first run's install takes a minute; it is interrupted once the others are done.
  fake::ExecResult slow = fake::Exits(0, "Reading package lists...\n");
  slow.duration = 60s;
  world_.Script({{"apt-get", "install", "--yes", "kestrune"}, slow, 0, 1});
  std::atomic<pid_t> live_pid{0};
  std::atomic<bool> live_done{false};
  child::RunResult live;
  std::thread first([&] {
    child::RunOptions options;
    options.on_started = [&](pid_t pid) { live_pid.store(pid); };
    live = Run(options);
    live_done.store(true);
  });
  // Waits for the live run's install: its record names its instance by then.
  std::string live_name;
  while (live_name.empty() && !live_done.load()) {
    for (const fake::Request& r : daemon_.Requests()) {
      if (r.method == "POST" && r.path.ends_with("/exec") &&
          r.body.find("\"install\",\"--yes\",\"kestrune\"") != std::string::npos) {
        live_name = r.path.substr(std::string("/1.0/instances/").size());
        live_name = live_name.substr(0, live_name.find('/'));
      }
    }
    if (live_name.empty()) std::this_thread::sleep_for(5ms);
  }
  if (live_name.empty() || RecordFiles().size() != 1u) {
    if (!live_done.load()) ::kill(live_pid.load(), SIGINT);
    first.join();
    FAIL() << "the live run did not reach its install:\n" << live.out;
  }
  const std::string live_record = Records() + "/" + RecordFiles()[0];
  const std::string live_text = ReadFile(live_record);

  daemon_.FinishOperationLate("start", 1, "/1.0/operations");
  const child::RunResult killed = RunKilled(false, live_name);
  std::vector<std::string> names;
  Anonymize(killed.out, &names);
  ASSERT_EQ(names.size(), 1u);
  const child::RunResult next = Run();
  EXPECT_EQ(next.exit_status, 0) << next.out;
  const size_t header = next.out.find('\n') + 1;
  EXPECT_EQ(next.out.substr(header, Removing(names[0]).size() + 1), Removing(names[0]) + "s")
      << next.out;
  EXPECT_EQ(next.out.find("removing " + live_name), std::string::npos) << next.out;
  EXPECT_EQ(daemon_.Instances().count(names[0]), 0u);
  EXPECT_EQ(daemon_.Instances().count(live_name), 1u);
  EXPECT_EQ(ReadFile(live_record), live_text);

  ASSERT_FALSE(live_done.load());
  ::kill(live_pid.load(), SIGINT);
  first.join();
  EXPECT_EQ(live.exit_status, 130) << live.out;
  EXPECT_NE(Anonymize(live.out).find(kTeardown), std::string::npos) << live.out;
  EXPECT_TRUE(daemon_.Instances().empty());
  EXPECT_TRUE(RecordFiles().empty());
}

// Records that name an instance this run may not remove, or nothing left to remove: the run is
// today's, without a line more, and asks the daemon nothing about the records.
struct LeftAloneCase {
  std::string label;
  std::string socket;  // empty: the daemon's own
  std::string project;
  std::string extra;     // lines of the record before its instances
  bool removed = false;  // the record is removed (its instance is gone), else left as it is
};

class LeftAlone : public RecordsTest, public ::testing::WithParamInterface<LeftAloneCase> {};

TEST_P(LeftAlone, ByTheRun) {
  const LeftAloneCase& c = GetParam();
  const std::string name = "kestrune-test-0badc0de";
  if (!c.removed) daemon_.PutInstance(Running(name));
  const std::string text =
      Record(c.socket.empty() ? daemon_.socket_path() : c.socket, c.project, {name}, c.extra);
  const std::string path = WriteRecord("run-AbC123", text);
  const child::RunResult reference = [&] {
    TempDir elsewhere;
    child::RunOptions options;
    options.env.emplace("KESTRUNE_RECORD_DIR", elsewhere.path());
    return Run(options);
  }();
  daemon_.ClearRequests();
  const child::RunResult r = Run();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Anonymize(r.out), Anonymize(reference.out));
  for (const fake::Request& req : daemon_.Requests()) {
    if (c.removed) break;  // a record of this daemon's: the instance is asked for
    EXPECT_EQ(req.path.find(name), std::string::npos) << req.method << " " << req.path;
  }
  EXPECT_EQ(daemon_.Instances().count(name), c.removed ? 0u : 1u);
  if (c.removed) {
    EXPECT_TRUE(RecordFiles().empty());
  } else {
    EXPECT_EQ(ReadFile(path), text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, LeftAlone,
    ::testing::Values(LeftAloneCase{"InstanceAlreadyGone", "", "", "", true},
                      LeftAloneCase{"AnotherDaemon", "/elsewhere/unix.socket", "", ""},
                      LeftAloneCase{"AnotherProject", "", "user-4242", ""},
                      LeftAloneCase{"ARemote", "", "", "remote images\n"}),
    [](const testing::TestParamInfo<LeftAloneCase>& info) { return info.param.label; });

// A run killed as it wrote its record's last line: the line was not complete, so its create was
// never sent; the complete lines before it still count.
TEST_F(RecordsTest, ARecordCutShortCountsItsCompleteLines) {
  const std::string name = "kestrune-test-0badc0de";
  daemon_.PutInstance(Running(name));
  WriteRecord("run-Cut123", Record(daemon_.socket_path(), "", {name}) + "instance kestrune-te");
  const child::RunResult r = Run();
  EXPECT_EQ(r.exit_status, 0) << r.out;
  const size_t header = r.out.find('\n') + 1;
  EXPECT_EQ(r.out.substr(header, Removing(name).size()), Removing(name));
  EXPECT_TRUE(daemon_.Instances().empty());
  EXPECT_TRUE(RecordFiles().empty());
}

// A left instance that the daemon refuses to delete: the teardown's line names it, after its
// time limit; the record stays for the next run, and the run's own test goes on as ever.
TEST_F(RecordsTest, AFailedRemovalKeepsTheRecordAndTheRunGoesOn) {
  const std::string name = "kestrune-test-0badc0de";
  daemon_.PutInstance(Running(name));
  const std::string text = Record(daemon_.socket_path(), "", {name});
  const std::string path = WriteRecord("run-Stay01", text);
  fake::Fault refused;
  refused.method = "DELETE";
  refused.path_prefix = "/1.0/instances/" + name;
  refused.times = -1;
  refused.status = 500;
  refused.body = R"({"type":"error","error":"the storage is busy","error_code":500})";
  daemon_.AddFault(refused);
  child::RunOptions options;
  options.timeout = 120s;  // the teardown goes on for its limit of 30 s
  const child::RunResult r = Run(options);
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  const size_t header = r.out.find('\n') + 1;
  EXPECT_EQ(r.out.substr(header, r.out.find("starting test with ") - header),
            Removing(name) + "could not remove " + name +
                "; remove it with: incus delete --force " + name + "\n");
  EXPECT_EQ(daemon_.Instances().count(name), 1u);
  EXPECT_EQ(ReadFile(path), text);
}

// A records directory that cannot be used: a warning on standard error for the sweep and one for
// the run's own record; the run is today's.
TEST_F(RecordsTest, AnUnusableDirectoryIsWarnedAboutAndTheRunGoesOn) {
  const std::string file = dir_ / "not-a-directory";
  std::ofstream(file) << "";
  const child::RunResult reference = Run();
  child::RunOptions options;
  options.env.emplace("KESTRUNE_RECORD_DIR", file);
  const child::RunResult r = Run(options);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(Anonymize(r.out), Anonymize(reference.out));
  EXPECT_EQ(r.err,
            "kestrune-upgrade-test: warning: cannot read the records of earlier runs in " + file +
                ": not a directory; the containers of runs that were killed are not removed\n"
                "kestrune-upgrade-test: warning: cannot keep the record of this run in " +
                file +
                ": not a directory; if the run is killed, a later run cannot remove its "
                "container\n");
  EXPECT_TRUE(daemon_.Instances().empty());
}

// ---- A failed test's container kept on request ----

struct KeepCase {
  std::string label;
  std::optional<std::string> setting;  // KESTRUNE_KEEP_FAILED; nullopt: unset
  fake::Flavour daemon;
  bool user_project;
  bool in_setup;  // the failure is in the set-up (the repository's refresh), else the upgrade
  bool kept;
};

class KeepFailed : public RecordsTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(KeepFailed, LeavesTheContainerRunningAndSaysHowToRemoveIt) {
  const KeepCase& c = GetParam();
  if (c.user_project) UseUserProject();
  fake::Options options = fake::Options::For(c.daemon);
  options.project_required = project_;
  Target().SetOptions(options);
  const fake::Behaviour healthy = world_.behaviour();
  fake::Behaviour behaviour = healthy;
  if (c.in_setup) {
    behaviour.repo_reachable = false;
  } else {
    behaviour.file_postinst_fails = true;
  }
  world_.SetBehaviour(behaviour);
  child::RunOptions run;
  run.env.emplace("KESTRUNE_KEEP_FAILED", c.setting);
  const child::RunResult r = Run(run);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> names;
  const std::string out = Anonymize(r.out, &names);
  ASSERT_EQ(names.size(), 1u);
  const std::string client = c.daemon == fake::Flavour::kLxd ? "lxc" : "incus";
  const std::string project = project_.empty() ? "" : "--project " + project_ + " ";
  const std::string end =
      c.kept ? "kept kestrune-test-NAME for inspection; remove it with: " + client +
                   " delete --force " + project + "kestrune-test-NAME\n"
             : kTeardown;
  const size_t at = out.find(end + "*** FAIL: " + kImage + "\n");
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find("\nstopping "), c.kept ? std::string::npos : at - 1) << out;
  const std::map<std::string, fake::Instance> instances = Target().Instances();
  EXPECT_EQ(instances.count(names[0]), c.kept ? 1u : 0u);
  if (c.kept) {
    EXPECT_TRUE(instances.at(names[0]).running);
  }

  // A kept container is not the run's to remove: a later run leaves it.
  world_.SetBehaviour(healthy);
  const child::RunResult next = Run();
  EXPECT_EQ(next.exit_status, 0) << next.out;
  EXPECT_EQ(next.out.find("removing "), std::string::npos) << next.out;
  EXPECT_EQ(Target().Instances().count(names[0]), c.kept ? 1u : 0u);
  EXPECT_TRUE(RecordFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, KeepFailed,
    ::testing::Values(KeepCase{"IncusUpgradeFails", "1", fake::Flavour::kIncus, false, false, true},
                      KeepCase{"IncusSetUpFails", "1", fake::Flavour::kIncus, false, true, true},
                      KeepCase{"LxdUpgradeFails", "1", fake::Flavour::kLxd, false, false, true},
                      KeepCase{"LxdSetUpFails", "1", fake::Flavour::kLxd, false, true, true},
                      KeepCase{"UserProject", "1", fake::Flavour::kIncus, true, false, true},
                      KeepCase{"Unset", std::nullopt, fake::Flavour::kIncus, false, false, false},
                      KeepCase{"Zero", "0", fake::Flavour::kIncus, false, false, false},
                      KeepCase{"Yes", "yes", fake::Flavour::kIncus, false, true, false},
                      KeepCase{"Empty", "", fake::Flavour::kLxd, false, false, false}),
    [](const testing::TestParamInfo<KeepCase>& info) { return info.param.label; });

// Passing images are removed as ever, and a signal removes the container even with the setting.
TEST_F(RecordsTest, KeepFailedRemovesPassingAndInterruptedContainers) {
  child::RunOptions options;
  options.env.emplace("KESTRUNE_KEEP_FAILED", "1");
  const child::RunResult passed = Run(options);
  EXPECT_EQ(passed.exit_status, 0) << passed.out;
  EXPECT_NE(Anonymize(passed.out).find(kTeardown + "*** PASS: "), std::string::npos);
  EXPECT_TRUE(daemon_.Instances().empty());

  fake::ExecResult slow = fake::Exits(0, "Reading package lists...\n");
  slow.duration = 60s;
  world_.Script({{"apt-get", "install", "--yes", "kestrune"}, slow});
  options.signal = SIGINT;
  options.when_stdout_contains = "$ apt-get install --yes kestrune\n";
  const child::RunResult interrupted = Run(options);
  EXPECT_EQ(interrupted.exit_status, 130) << interrupted.out;
  EXPECT_NE(Anonymize(interrupted.out).find(kTeardown + "*** FAIL: "), std::string::npos)
      << interrupted.out;
  EXPECT_EQ(interrupted.out.find("kept "), std::string::npos);
  EXPECT_TRUE(daemon_.Instances().empty());
  EXPECT_TRUE(RecordFiles().empty());
}

}  // namespace
