// The status line on standard error: under a pseudo-terminal, a slow create shows the daemon's
// progress texts and a slow command its first words and elapsed time, each line cleared when
// its wait ends; standard output is byte for byte that of the same run without a terminal, and
// without a terminal (or with TERM=dumb) standard error stays empty.
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using namespace std::chrono_literals;

// One frame of the status line: back to the start of the line, the text, clear to its end.
const std::regex kFrame("\r([^\r\033]*)\033\\[K");
const std::regex kProgressText(
    "rootfs: [0-9]+% \\(12\\.30MB/s\\)|Unpacking image: [0-9]+% \\(776\\.37MB/s\\)");
const std::regex kUpdateText("apt-get update: [0-9]+ s");

fake::Options SlowCreate(bool operation_wait) {
  fake::Options options;
  options.operation_wait = operation_wait;
  options.create_duration = 3000ms;
  return options;
}

std::vector<std::string> Frames(const std::string& err) {
  std::vector<std::string> frames;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), kFrame); it != std::sregex_iterator();
       ++it) {
    frames.push_back((*it)[1].str());
  }
  return frames;
}

// The requests for an operation's record (not its long poll).
int RecordRequests(const std::vector<fake::Request>& requests) {
  static const std::regex record("/1\\.0/operations/[^/]+");
  return static_cast<int>(std::count_if(requests.begin(), requests.end(), [](const auto& r) {
    return r.method == "GET" && std::regex_match(r.path, record);
  }));
}

// A frame that shows images side by side, each with its wait's text.
const std::regex kBothWaiting("debian/bookworm: .+ \\| ubuntu/noble: .+");

// The parameter: whether the daemon offers the long poll (else the events stream is followed).
class ProgressTest : public blackbox::ToolTest, public ::testing::WithParamInterface<bool> {
 protected:
  ProgressTest() : ToolTest(SlowCreate(GetParam())) {
    // The first "apt-get update" of each instance runs for a while, as on a real host, and,
    // while a run holds it, until the run opens the daemon's gate for it.
    // The handler runs on the daemon's threads, which may outlive this fixture's own members:
    // what it keeps, it owns.
    daemon_.SetExecHandler([updated = updated_, inner = world_.Handler()](
                               const std::string& instance, const std::string& image,
                               const std::vector<std::string>& argv) {
      fake::ExecResult result = inner(instance, image, argv);
      if (std::find(argv.begin(), argv.end(), "update") != argv.end()) {
        std::lock_guard lock(updated->mu);
        if (updated->instances.insert(instance).second) {
          result.duration = 2500ms;
          result.gate = updated->gate;
        }
      }
      return result;
    });
  }

  // With `shared`, standard output goes to the terminal too. With `interrupt`, SIGINT comes
  // during the create, which then goes on until the tool has asked for the daemon's operations
  // (as the teardown after a signal does): where both streams are on the terminal, once the line
  // shows the create's progress; otherwise once the create has reached the daemon. With
  // `side_by_side`, two images are tested at once.
  // Where the line is drawn (a terminal that is not dumb, no signal), the waits it shows are held
  // until it has shown them: the create until its progress is on the line (side by side: until
  // the line shows both images waiting), the first "apt-get update" until its elapsed time is.
  child::RunResult Run(bool terminal, const char* term = "xterm-256color", bool shared = false,
                       bool interrupt = false, bool side_by_side = false) {
    child::RunOptions options;
    options.stderr_pty = terminal;
    options.stdout_on_pty = shared;
    options.env.emplace("TERM", term);
    const bool drawn = terminal && std::string(term) != "dumb" && !interrupt;
    const std::string run = std::to_string(++runs_);
    const std::string create_gate = drawn ? "create " + run : "";
    const std::string update_gate = drawn && !side_by_side ? "update " + run : "";
    daemon_.HoldOperations("create", create_gate);
    {
      std::lock_guard lock(updated_->mu);
      updated_->gate = update_gate;
    }
    // Each gate opens once a frame of the line shows its wait's text.
    struct Held {
      std::string gate;
      const std::regex* text;
    };
    std::vector<Held> held;
    if (!create_gate.empty())
      held.push_back({create_gate, side_by_side ? &kBothWaiting : &kProgressText});
    if (!update_gate.empty()) held.push_back({update_gate, &kUpdateText});
    options.on_output = [this, &held](const std::string&, const std::string& err) {
      if (held.empty()) return;
      for (const std::string& frame : Frames(err)) {
        std::erase_if(held, [&](const Held& h) {
          if (!std::regex_match(frame, *h.text)) return false;
          daemon_.OpenGate(h.gate);
          return true;
        });
      }
    };
    child::RunResult result = RunTool(shared, interrupt, side_by_side, options);
    // Whatever the run left held goes on (a tool that never drew the text has timed out).
    for (const Held& h : held) daemon_.OpenGate(h.gate);
    EXPECT_FALSE(result.timed_out)
        << "the line never showed what the run was held for: " << result.err;
    return result;
  }

  struct Updated {
    std::mutex mu;
    std::set<std::string> instances;  // instances that have run "apt-get update"
    std::string gate;                 // the gate that holds an instance's first one
  };

 private:
  child::RunResult RunTool(bool shared, bool interrupt, bool side_by_side,
                           child::RunOptions options) {
    if (side_by_side) {
      options.env["KESTRUNE_IMAGES"] = "debian/bookworm,ubuntu/noble";
      options.env["KESTRUNE_CONCURRENCY"] = "2";
      return Tool({"--package", Package()}, options);
    }
    std::vector<std::string> args = {"--package", Package(), "--image", "debian/bookworm"};
    if (!interrupt) return Tool(std::move(args), options);
    daemon_.FinishOperationLate("create", 1, "/1.0/operations");
    if (shared) {
      options.signal = SIGINT;
      options.when_stdout_contains = "MB/s)";  // the end of either progress text
      return Tool(std::move(args), options);
    }
    return RunWatching(
        std::move(args),
        [](const std::vector<fake::Request>& requests, pid_t pid) {
          const bool created = std::any_of(requests.begin(), requests.end(), [](const auto& req) {
            return req.method == "POST" && req.path == "/1.0/instances";
          });
          if (created) ::kill(pid, SIGINT);
          return created;
        },
        options);
  }

  std::shared_ptr<Updated> updated_ = std::make_shared<Updated>();
  int runs_ = 0;
};

TEST_P(ProgressTest, StatusLineOnTheTerminalLeavesTheTranscriptAlone) {
  const child::RunResult plain = Run(false);
  ASSERT_EQ(plain.failure, "");
  ASSERT_EQ(plain.exit_status, 0) << plain.out;
  EXPECT_EQ(plain.err, "");
  // Nobody watches: not one request more than the steps need.
  EXPECT_EQ(RecordRequests(daemon_.Requests()), 0);
  daemon_.ClearRequests();

  const child::RunResult shown = Run(true);
  ASSERT_EQ(shown.failure, "");
  ASSERT_EQ(shown.exit_status, 0) << shown.out;
  EXPECT_EQ(Anonymize(shown.out), Anonymize(plain.out));

  // Standard error holds status-line frames only, and the last one clears the line.
  EXPECT_EQ(std::regex_replace(shown.err, kFrame, ""), "") << shown.err;
  const std::vector<std::string> frames = Frames(shown.err);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), "");
  const auto has = [&](const std::regex& text) {
    return std::any_of(frames.begin(), frames.end(),
                       [&](const std::string& f) { return std::regex_match(f, text); });
  };
  EXPECT_TRUE(has(kProgressText)) << shown.err;
  EXPECT_TRUE(has(kUpdateText)) << shown.err;
  // Every text is followed by a clear before the next wait draws anything else: the waits'
  // frames come in runs, each ended by an empty one.
  bool progress_done = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (std::regex_match(frames[i], kUpdateText)) {
      ASSERT_GT(i, 0u);
      progress_done = true;
    } else if (std::regex_match(frames[i], kProgressText)) {
      EXPECT_FALSE(progress_done) << "progress of the create after the command's line";
    }
    if (i > 0 && std::regex_match(frames[i], kUpdateText) &&
        std::regex_match(frames[i - 1], kProgressText)) {
      ADD_FAILURE() << "the create's line was not cleared before the command's: " << shown.err;
    }
  }
  // Where the tool waits by long poll, it asks for the record about once a second.
  if (GetParam()) {
    EXPECT_GE(RecordRequests(daemon_.Requests()), 1);
  } else {
    EXPECT_EQ(RecordRequests(daemon_.Requests()), 0);
  }
}

TEST_P(ProgressTest, LineIsClearedBeforeTheTranscriptGoesOn) {
  const child::RunResult plain = Run(false);
  ASSERT_EQ(plain.exit_status, 0) << plain.out;

  // Both streams on one terminal, as a user sees them.
  const child::RunResult shown = Run(true, "xterm-256color", true);
  ASSERT_EQ(shown.failure, "");
  ASSERT_EQ(shown.exit_status, 0) << shown.err;
  EXPECT_EQ(shown.out, "");
  EXPECT_EQ(Anonymize(std::regex_replace(shown.err, kFrame, "")), Anonymize(plain.out));
  EXPECT_FALSE(Frames(shown.err).empty());
  // A drawn line is followed by another frame (the next text or the clear), never by the
  // transcript.
  static const std::regex uncleared("\r[^\r\033]+\033\\[K(?!\r)");
  std::smatch found;
  EXPECT_FALSE(std::regex_search(shown.err, found, uncleared))
      << "not cleared: " << found.str() << " in " << shown.err;
}

TEST_P(ProgressTest, InterruptedCreateClearsItsLineBeforeTheReport) {
  const child::RunResult plain = Run(false, "xterm-256color", false, true);
  ASSERT_EQ(plain.exit_status, 130) << plain.out;

  const child::RunResult shown = Run(true, "xterm-256color", true, true);
  ASSERT_EQ(shown.failure, "");
  ASSERT_TRUE(shown.signal_sent);
  ASSERT_EQ(shown.exit_status, 130) << shown.err;
  EXPECT_TRUE(std::regex_search(shown.err, kProgressText)) << shown.err;
  EXPECT_EQ(Anonymize(std::regex_replace(shown.err, kFrame, "")), Anonymize(plain.out));
  static const std::regex uncleared("\r[^\r\033]+\033\\[K(?!\r)");
  EXPECT_FALSE(std::regex_search(shown.err, uncleared)) << shown.err;
}

// Images tested side by side share the line: it names each image in flight, with its wait's
// text, and is taken off the terminal around what the shown image prints.
TEST_P(ProgressTest, SideBySideTheLineNamesEveryImageInFlight) {
  const child::RunResult plain = Run(false, "xterm-256color", false, false, true);
  ASSERT_EQ(plain.exit_status, 0) << plain.out;

  const child::RunResult shown = Run(true, "xterm-256color", true, false, true);
  ASSERT_EQ(shown.failure, "");
  ASSERT_EQ(shown.exit_status, 0) << shown.err;
  EXPECT_EQ(Anonymize(std::regex_replace(shown.err, kFrame, "")), Anonymize(plain.out));
  const std::vector<std::string> frames = Frames(shown.err);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), "");
  static const std::regex both("debian/bookworm(: [^|]+)? \\| ubuntu/noble(: [^|]+)?");
  for (const std::string& frame : frames) {
    EXPECT_TRUE(frame.empty() || std::regex_match(frame, both)) << frame;
  }
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const std::string& f) {
    return std::regex_match(f, kBothWaiting);
  })) << shown.err;
  static const std::regex uncleared("\r[^\r\033]+\033\\[K(?!\r)");
  EXPECT_FALSE(std::regex_search(shown.err, uncleared)) << shown.err;
}

INSTANTIATE_TEST_SUITE_P(Waits, ProgressTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LongPoll" : "Events"; });

class DumbTerminalTest : public ProgressTest {};

TEST_P(DumbTerminalTest, NothingOnADumbTerminal) {
  const child::RunResult run = Run(true, "dumb");
  ASSERT_EQ(run.failure, "");
  ASSERT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(RecordRequests(daemon_.Requests()), 0);
}

INSTANTIATE_TEST_SUITE_P(Waits, DumbTerminalTest, ::testing::Values(true),
                         [](const auto&) { return "LongPoll"; });

}  // namespace
