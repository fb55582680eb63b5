// Images tested side by side (KESTRUNE_CONCURRENCY) against the fake daemon. The oracle is a run
// of the same world one image after another: standard output must be the same, byte for byte,
// apart from the container names. Where the order of events between the images matters, the
// world holds the images at their first command until the state the case needs has been reached,
// as the daemon's requests show it; nothing here waits for a length of time.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

using namespace std::chrono_literals;

// The runs end long before this.
constexpr auto kLimit = 120s;
// The longest a held command waits for its release; a test that gets there has failed anyway.
constexpr auto kHoldLimit = 100s;

const std::vector<std::string> kDebImages = {"debian/bookworm", "debian/trixie", "ubuntu/jammy",
                                             "ubuntu/noble"};
const std::vector<std::string> kSixImages = {"debian/bookworm", "debian/trixie",   "ubuntu/jammy",
                                             "ubuntu/noble",    "debian/bullseye", "ubuntu/focal"};

std::string Join(const std::vector<std::string>& images) {
  std::string list;
  for (const std::string& image : images) list += (list.empty() ? "" : ",") + image;
  return list;
}

// Holds the first command of each instance until it is let go. The instances of the images in
// `last` wait, besides, until `count` others are held: the images that are held when they go on.
// The handler runs on the daemon's threads, which may outlive the gate: what it uses, it owns.
class Gate {
 public:
  Gate(fake::World& world, std::set<std::string> last, size_t count)
      : state_(std::make_shared<State>(world.Handler(), std::move(last), count)) {}

  fake::ExecHandler Handler() const {
    return [state = state_](const std::string& instance, const std::string& image,
                            const std::vector<std::string>& argv) {
      std::unique_lock lock(state->mu);
      if (state->seen.insert(instance).second) {
        state->names[image] = instance;
        if (state->last.count(image) != 0) {
          state->changed.wait_for(lock, kHoldLimit,
                                  [&] { return state->held >= state->count || state->open; });
        } else {
          ++state->held;
          state->changed.notify_all();
          state->changed.wait_for(lock, kHoldLimit, [&] { return state->open; });
          --state->held;
        }
      }
      lock.unlock();
      return state->world(instance, image, argv);
    };
  }

  void Open() const {
    const std::lock_guard lock(state_->mu);
    state_->open = true;
    state_->changed.notify_all();
  }
  // The number of first commands held now.
  size_t Held() const {
    const std::lock_guard lock(state_->mu);
    return state_->held;
  }
  // The instance of `image`; empty before its first command.
  std::string NameOf(const std::string& image) const {
    const std::lock_guard lock(state_->mu);
    auto it = state_->names.find(image);
    return it == state_->names.end() ? "" : it->second;
  }

 private:
  struct State {
    State(fake::ExecHandler w, std::set<std::string> l, size_t c)
        : world(std::move(w)), last(std::move(l)), count(c) {}
    const fake::ExecHandler world;
    const std::set<std::string> last;
    const size_t count;
    std::mutex mu;
    std::condition_variable changed;
    std::set<std::string> seen;
    std::map<std::string, std::string> names;
    size_t held = 0;
    bool open = false;
  };
  std::shared_ptr<State> state_;
};

class ConcurrencyTest : public blackbox::ToolTest {
 protected:
  // Runs the tool on `images` with KESTRUNE_CONCURRENCY=`concurrency` (empty: unset); while it
  // runs, `watch` is asked every few milliseconds until it returns true.
  blackbox::RunResult RunImages(const std::vector<std::string>& images,
                                const std::string& concurrency,
                                const std::function<bool(pid_t)>& watch = nullptr) {
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (watch && !done.load()) {
        const pid_t pid = tool_pid_.load();
        if (pid > 0 && watch(pid)) return;
        std::this_thread::sleep_for(2ms);
      }
    });
    blackbox::RunOptions options;
    options.timeout = kLimit;
    options.env["KESTRUNE_IMAGES"] = Join(images);
    options.env["KESTRUNE_CONCURRENCY"] = concurrency;
    blackbox::RunResult r = Tool({"--package", package_}, options);
    done.store(true);
    watcher.join();
    return r;
  }

  // The images of the creation requests that the daemon received since its requests were
  // cleared.
  std::vector<std::string> CreatedFrom() const {
    std::vector<std::string> aliases;
    for (const fake::Request& r : daemon_.Requests()) {
      if (r.method != "POST" || r.path != "/1.0/instances") continue;
      const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
      aliases.push_back(body.value("/source/alias"_json_pointer, std::string("?")));
    }
    return aliases;
  }

  // Whether the daemon has been asked to change the state of `instance` (a start or a stop)
  // `times` times.
  bool StateChanges(const std::string& instance, int times) const {
    if (instance.empty()) return false;
    int n = 0;
    for (const fake::Request& r : daemon_.Requests()) {
      n += r.method == "PUT" && r.path == "/1.0/instances/" + instance + "/state" ? 1 : 0;
    }
    return n >= times;
  }

  // The deletes of instances that the daemon received.
  int Deletes() const {
    int n = 0;
    for (const fake::Request& r : daemon_.Requests()) {
      n += r.method == "DELETE" && r.path.rfind("/1.0/instances/", 0) == 0 ? 1 : 0;
    }
    return n;
  }

  const std::string package_ = Package();
};

// A passing run over the .deb images, any number at once: the sequential transcript.
TEST_F(ConcurrencyTest, PassingRunHasTheSequentialTranscript) {
  const blackbox::RunResult sequential = RunImages(kSixImages, "");
  ASSERT_EQ(sequential.exit_status, 0) << sequential.out;
  for (const std::string n : {"2", "4", "6", "16"}) {
    daemon_.ClearRequests();
    const blackbox::RunResult r = RunImages(kSixImages, n);
    std::vector<std::string> names;
    EXPECT_EQ(Anonymize(r.out, &names), Anonymize(sequential.out)) << n;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(names.size(), kSixImages.size());
    std::vector<std::string> created = CreatedFrom();
    std::sort(created.begin(), created.end());
    std::vector<std::string> all = kSixImages;
    std::sort(all.begin(), all.end());
    EXPECT_EQ(created, all);
    EXPECT_TRUE(daemon_.Instances().empty());
  }
}

// One image fails; the images after it in the list that are under test are cut short once it
// has failed, and the images before it go on. Standard output is the sequential run's, which
// ends with the failing image's section; the images after it are never shown, and those that
// were not started are never created.
struct FailureCase {
  std::string label;
  std::vector<std::string> images;
  size_t failing;  // the index of the image that fails, at once, while all others are held
  int concurrency;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class FirstFailure : public ConcurrencyTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FirstFailure, EndsTheRunAsInASequentialOne) {
  const FailureCase& c = GetParam();
  const std::string& failing = c.images[c.failing];
  world_.SetImage(failing, fake::ImageTraits{});  // no package manager the tool knows
  const blackbox::RunResult sequential = RunImages(c.images, "1");
  ASSERT_EQ(sequential.exit_status, 1) << sequential.out;
  daemon_.ClearRequests();

  // The failing image runs its first command once all the others under test hold theirs; they
  // go on once the image after it, cut short, is being stopped.
  const size_t started = std::min(c.images.size(), static_cast<size_t>(c.concurrency));
  Gate gate(world_, {failing}, started - 1);
  daemon_.SetExecHandler(gate.Handler());
  const std::string& after = c.images[c.failing + 1];
  const blackbox::RunResult r = RunImages(c.images, std::to_string(c.concurrency), [&](pid_t) {
    if (!StateChanges(gate.NameOf(after), 2)) return false;  // its start, then its stop
    gate.Open();
    return true;
  });
  gate.Open();

  EXPECT_EQ(Anonymize(r.out), Anonymize(sequential.out));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 1);
  const std::vector<std::string> first(c.images.begin(), c.images.begin() + started);
  std::vector<std::string> created = CreatedFrom();
  std::sort(created.begin(), created.end());
  std::vector<std::string> expected = first;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(created, expected);
  EXPECT_TRUE(daemon_.Instances().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstFailure,
                         ::testing::Values(FailureCase{"SecondOfSixFourAtOnce", kSixImages, 1, 4},
                                           FailureCase{"ThirdOfFourBeforeTheFirstTwoEnd",
                                                       kDebImages, 2, 4},
                                           FailureCase{"FirstOfFourTwoAtOnce", kDebImages, 0, 2}),
                         [](const auto& info) { return info.param.label; });

// A signal while all images are under test: every container is torn down; standard output is
// that of a sequential run signalled in its first image.
TEST_F(ConcurrencyTest, SignalTearsDownEveryImage) {
  for (const std::string n : {"1", "4"}) {
    const size_t count = n == "1" ? 1 : kDebImages.size();
    Gate gate(world_, {}, 0);
    daemon_.SetExecHandler(gate.Handler());
    daemon_.ClearRequests();
    bool sent = false;
    // The held commands are let go only once the run is over: the signal cuts them short.
    const blackbox::RunResult r = RunImages(kDebImages, n, [&](pid_t pid) {
      if (gate.Held() < count) return false;
      sent = ::kill(pid, SIGTERM) == 0;
      return true;
    });
    gate.Open();
    ASSERT_TRUE(sent) << n;
    EXPECT_EQ(r.exit_status, 128 + SIGTERM) << n;
    EXPECT_EQ(r.err, "");
    const std::string out = Anonymize(r.out);
    EXPECT_EQ(out.find("starting test with debian/trixie"), std::string::npos) << out;
    const std::string tail =
        "$ which apt\nstopping kestrune-test-NAME\ndeleting kestrune-test-NAME\n"
        "*** FAIL: debian/bookworm\ninterrupted by SIGTERM\n";
    EXPECT_TRUE(out.size() >= tail.size() &&
                out.compare(out.size() - tail.size(), tail.size(), tail) == 0)
        << out;
    EXPECT_EQ(static_cast<int>(CreatedFrom().size()), static_cast<int>(count));
    EXPECT_EQ(Deletes(), static_cast<int>(count));
    EXPECT_TRUE(daemon_.Instances().empty());
  }
}

// The teardowns never end: the second signal cuts them short. The shown image's container is
// named where a sequential run names it; those of the images that are not shown, in list order
// at the end of the output.
TEST_F(ConcurrencyTest, ContainersOfHiddenImagesLeftBehindAreNamedAtTheEnd) {
  fake::Fault hang;
  hang.method = "DELETE";
  hang.path_prefix = "/1.0/instances/";
  hang.times = -1;
  hang.kind = fake::Fault::Kind::kHang;
  daemon_.AddFault(hang);
  const std::string left =
      "could not remove kestrune-test-NAME; remove it with: incus delete --force "
      "kestrune-test-NAME\n";
  std::string shown;
  for (const std::string n : {"1", "4"}) {
    const int count = n == "1" ? 1 : static_cast<int>(kDebImages.size());
    Gate gate(world_, {}, 0);
    daemon_.SetExecHandler(gate.Handler());
    daemon_.ClearRequests();
    int sent = 0;
    const blackbox::RunResult r = RunImages(kDebImages, n, [&](pid_t pid) {
      if (sent == 0 && gate.Held() == static_cast<size_t>(count)) {
        sent = ::kill(pid, SIGINT) == 0 ? 1 : -1;
      }
      if (sent != 1 || Deletes() < count) return false;
      sent = ::kill(pid, SIGINT) == 0 ? 2 : -1;
      return true;
    });
    gate.Open();  // the held commands, cut short by the first signal
    ASSERT_EQ(sent, 2) << n << r.out;
    EXPECT_EQ(r.exit_status, 130);
    std::vector<std::string> names;
    const std::string out = Anonymize(r.out, &names);
    EXPECT_EQ(static_cast<int>(names.size()), count);
    if (n == "1") {
      shown = out;
      EXPECT_TRUE(out.find(left + "*** FAIL: debian/bookworm\ninterrupted by SIGINT\n") !=
                  std::string::npos)
          << out;
      continue;
    }
    EXPECT_EQ(out, shown + left + left + left);
    // The lines at the end name the images' containers in list order.
    std::vector<std::string> listed;
    for (const std::string& image : kDebImages) listed.push_back(gate.NameOf(image));
    EXPECT_EQ(names, listed);
  }
}

// A later image that fails first keeps its container on request; when an earlier image fails
// too, the later one's section is not shown, but its kept container is still named, at the end.
// (Had the earlier image failed first, the later one would have been cut short and removed.)
TEST_F(ConcurrencyTest, KeptContainerOfAHiddenImageIsNamedAtTheEnd) {
  const std::vector<std::string> images = {"debian/bookworm", "debian/trixie", "ubuntu/jammy"};
  world_.SetImage("debian/trixie", fake::ImageTraits{});
  world_.SetImage("ubuntu/jammy", fake::ImageTraits{});
  const auto run = [&](const std::string& n, const std::function<bool(pid_t)>& watch) {
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (watch && !done.load()) {
        if (tool_pid_.load() > 0 && watch(tool_pid_.load())) return;
        std::this_thread::sleep_for(2ms);
      }
    });
    blackbox::RunOptions options;
    options.timeout = kLimit;
    options.env["KESTRUNE_IMAGES"] = Join(images);
    options.env["KESTRUNE_CONCURRENCY"] = n;
    options.env["KESTRUNE_KEEP_FAILED"] = "1";
    blackbox::RunResult r = Tool({"--package", package_}, options);
    done.store(true);
    watcher.join();
    return r;
  };
  const blackbox::RunResult sequential = run("1", nullptr);
  ASSERT_EQ(sequential.exit_status, 1) << sequential.out;

  // The last image fails while the first two hold their first commands; they go on once it has
  // run its last probe.
  Gate gate(world_, {"ubuntu/jammy"}, 2);
  daemon_.SetExecHandler(gate.Handler());
  const std::vector<std::string> last_probe = {"zypper", "--version"};
  const blackbox::RunResult r = run("3", [&](pid_t) {
    const std::string name = gate.NameOf("ubuntu/jammy");
    if (name.empty()) return false;
    const auto commands = world_.Commands(name);
    if (std::find(commands.begin(), commands.end(), last_probe) == commands.end()) return false;
    gate.Open();
    return true;
  });
  gate.Open();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "");
  const bool kept = daemon_.Instances().count(gate.NameOf("ubuntu/jammy")) != 0;
  const std::string named =
      "kept kestrune-test-NAME for inspection; remove it with: incus delete --force "
      "kestrune-test-NAME\n";
  EXPECT_EQ(Anonymize(r.out), Anonymize(sequential.out) + (kept ? named : "")) << kept;
}

// The run's record gets every image's container before its create: a run killed while all its
// images are under test is cleaned up whole by the next run, which sweeps once, before its first
// image.
TEST_F(ConcurrencyTest, KilledRunIsCleanedUpWholeByTheNext) {
  Gate gate(world_, {}, 0);
  daemon_.SetExecHandler(gate.Handler());
  const blackbox::RunResult killed = RunImages(kDebImages, "4", [&](pid_t pid) {
    if (gate.Held() < kDebImages.size()) return false;
    ::kill(pid, SIGKILL);
    return true;
  });
  gate.Open();
  ASSERT_EQ(killed.term_signal, SIGKILL) << killed.out;
  std::set<std::string> left;
  for (const auto& [name, instance] : daemon_.Instances()) left.insert(name);
  ASSERT_EQ(left.size(), kDebImages.size());

  daemon_.SetExecHandler(world_.Handler());
  const blackbox::RunResult next = RunImages({"debian/bookworm", "ubuntu/noble"}, "2");
  EXPECT_EQ(next.exit_status, 0) << next.out;
  const std::string header = "test package \"" + package_ + "\" on all applicable images\n";
  ASSERT_EQ(next.out.substr(0, header.size()), header) << next.out;
  std::set<std::string> removed;
  size_t at = header.size();
  const std::string start = "removing ";
  const std::string end = ", left behind by an earlier run that was killed\n";
  while (next.out.compare(at, start.size(), start) == 0) {
    const size_t stop = next.out.find(end, at);
    ASSERT_NE(stop, std::string::npos) << next.out;
    removed.insert(next.out.substr(at + start.size(), stop - at - start.size()));
    at = stop + end.size();
  }
  EXPECT_EQ(removed, left) << next.out;
  EXPECT_EQ(next.out.compare(at, 19, "starting test with "), 0) << next.out;
  EXPECT_EQ(next.out.find("removing ", at), std::string::npos) << next.out;
  EXPECT_TRUE(daemon_.Instances().empty());
}

// KESTRUNE_CONCURRENCY must be a number from 1 to 16 without leading zeros: any other value
// ends the run before its first line, with nothing asked of the daemon.
TEST_F(ConcurrencyTest, InvalidValuesEndTheRunBeforeItsFirstLine) {
  for (const std::string value : {"0", "17", "04", "x", "-1", "+2", " 4", "4 ", "100", "1.5"}) {
    daemon_.ClearRequests();
    const blackbox::RunResult r = RunImages(kDebImages, value);
    EXPECT_EQ(r.out, "KESTRUNE_CONCURRENCY: \"" + value + "\" is not a number from 1 to 16\n")
        << value;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 1) << value;
    EXPECT_TRUE(daemon_.Requests().empty()) << value;
  }
}

}  // namespace
