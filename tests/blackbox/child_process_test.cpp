// The child-process runner that the black-box tests and the benchmark are built on.
#include "child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

// Options for `sh -c script`. The shell itself is named in each RunBinary or Process call, and a
// test adds its signal, time limit or input to the value returned here.
child::RunOptions Shell(const std::string& script) {
  child::RunOptions options;
  options.args = {"-c", script};
  return options;
}

TEST(ChildProcessTest, SeparatesStreamsAndReportsStatus) {
  // Standard output is written on both sides of the write to standard error, so "outmore" shows
  // each stream gathered whole and apart from the other.
  const child::RunResult r =
      child::RunBinary("/bin/sh", Shell("printf out; printf err >&2; printf more; exit 7"));
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(r.out, "outmore");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_status, 7);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_GT(r.usage.ru_maxrss, 0);  // the program's own resource use
}

TEST(ChildProcessTest, ChangesEnvironmentAndDirectory) {
  // Put into the test's own environment so that there is something to inherit; otherwise "unset"
  // below would prove nothing.
  setenv("RUN_BINARY_TEST_GONE", "still here", 1);
  // `${NAME-unset}` falls back only for a variable that is not set, not for an empty one, so the
  // output tells removal from emptying. `$0` shows the argv[0] given to the shell.
  child::RunOptions options =
      Shell("echo \"${RUN_BINARY_TEST_SET}|${RUN_BINARY_TEST_GONE-unset}|$(pwd)|$0\"");
  options.env["RUN_BINARY_TEST_SET"] = "a b=c";
  options.env["RUN_BINARY_TEST_GONE"] = std::nullopt;
  options.cwd = "/";
  options.argv0 = "named";
  const child::RunResult r = child::RunBinary("/bin/sh", options);
  EXPECT_EQ(r.out, "a b=c|unset|/|named\n");
  unsetenv("RUN_BINARY_TEST_GONE");
}

TEST(ChildProcessTest, SignalWhenTextAppears) {
  // `exec` puts sleep in the shell's place, so the signal ends the very process being waited for.
  child::RunOptions options = Shell("echo not yet; echo ready; exec sleep 30");
  options.signal = SIGTERM;
  options.when_stdout_contains = "ready\n";
  const child::RunResult r = child::RunBinary("/bin/sh", options);
  EXPECT_TRUE(r.signal_sent);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(r.out, "not yet\nready\n");
  EXPECT_FALSE(r.timed_out);
}

// The program waits for its input, which the caller gives once it has seen the question.
TEST(ChildProcessTest, CallerAnswersWhatItReads) {
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  child::RunOptions options = Shell("echo question >&2; read answer; echo \"got $answer\"");
  options.stdin_fd = input[0];
  std::vector<std::string> seen;
  options.on_output = [&](const std::string& out, const std::string& err) {
    seen.push_back(out + "|" + err);
    // Each call gets all output so far, so `err` still equals the question on later calls; the
    // check of input[1] keeps the answer from being written twice.
    if (err == "question\n" && input[1] >= 0) {
      ASSERT_EQ(write(input[1], "yes\n", 4), 4);
      close(input[1]);
      input[1] = -1;
    }
  };
  const child::RunResult r = child::RunBinary("/bin/sh", options);
  close(input[0]);
  // Still open only if the question was never seen.
  if (input[1] >= 0) close(input[1]);
  EXPECT_EQ(r.out, "got yes\n");
  EXPECT_FALSE(r.timed_out);
  ASSERT_FALSE(seen.empty());
  // The shell blocks in `read` until answered, so the question must be seen before any standard
  // output.
  EXPECT_EQ(seen.front(), "|question\n");
  EXPECT_EQ(seen.back(), "got yes\n|question\n");
}

TEST(ChildProcessTest, SignalAfterDelay) {
  child::RunOptions options = Shell("exec sleep 30");
  options.signal = SIGTERM;
  options.delay = std::chrono::milliseconds(20);
  const child::RunResult r = child::RunBinary("/bin/sh", options);
  EXPECT_TRUE(r.signal_sent);
  EXPECT_EQ(r.term_signal, SIGTERM);
}

TEST(ChildProcessTest, SignalAfterTextAndDelayReachesHandler) {
  // The shell waits on a background sleep because a trap interrupts `wait` at once, while a
  // foreground command would hold it back until that command ended. "armed" is printed after the
  // trap is set, so the signal cannot come before its handler.
  child::RunOptions options = Shell(
      "sleep 30 >/dev/null & pid=$!; trap 'kill $pid; echo got INT; exit 4' INT; echo armed; "
      "wait $pid");
  options.signal = SIGINT;
  options.when_stdout_contains = "armed\n";
  options.delay = std::chrono::milliseconds(20);
  const child::RunResult r = child::RunBinary("/bin/sh", options);
  EXPECT_TRUE(r.signal_sent);
  EXPECT_EQ(r.out, "armed\ngot INT\n");
  EXPECT_EQ(r.exit_status, 4);
}

TEST(ChildProcessTest, TimeLimitKillsProcessGroup) {
  // The background sleep inherits the shell's output streams; if it outlived the shell, it would
  // hold them open for up to 30 seconds.
  child::RunOptions options = Shell("sleep 30 & sleep 30");
  options.timeout = std::chrono::milliseconds(100);
  const child::RunResult r = child::RunBinary("/bin/sh", options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
}

TEST(ChildProcessTest, MissingProgram) {
  const child::RunResult r = child::RunBinary("/nonexistent/program");
  EXPECT_EQ(r.exit_status, 127);
  // The text tells a failed start from a program that itself exits with 127.
  EXPECT_EQ(r.failure, "cannot execute /nonexistent/program");
}

TEST(ChildProcessTest, StartedProgramsIdIsPassedOn) {
  // `$$` is the shell's own process ID, which must match the one handed to on_started.
  child::RunOptions options = Shell("echo $$");
  pid_t started = 0;
  options.on_started = [&](pid_t pid) { started = pid; };
  const child::RunResult r = child::RunBinary("/bin/sh", options);
  ASSERT_GT(started, 0);
  EXPECT_EQ(r.out, std::to_string(started) + "\n");
}

TEST(ChildProcessTest, BareNameIsLookedForInPath) {
  child::RunOptions options = Shell("printf found");
  options.search_path = true;
  const child::RunResult r = child::RunBinary("sh", options);
  EXPECT_EQ(r.out, "found");
  EXPECT_EQ(r.exit_status, 0);
}

// The whole file as text; a missing or empty file gives an empty string.
std::string Contents(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

TEST(ChildProcessTest, OutputFileTakesBothStreams) {
  TempDir dir;
  child::RunOptions options = Shell("printf out; printf err >&2; exit 3");
  options.output_file = dir / "log";
  const child::RunResult r = child::RunBinary("/bin/sh", options);
  // Both texts survive in the order written: neither stream overwrites the other's part of the
  // file.
  EXPECT_EQ(Contents(dir / "log"), "outerr");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 3);
}

TEST(ChildProcessTest, OutputFileRunsStillGetTheirSignalAndTimeLimit) {
  TempDir dir;
  child::RunOptions signalled = Shell("exec sleep 30");
  signalled.output_file = dir / "log";
  signalled.signal = SIGTERM;
  signalled.delay = std::chrono::milliseconds(20);
  const child::RunResult r = child::RunBinary("/bin/sh", signalled);
  EXPECT_TRUE(r.signal_sent);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_FALSE(r.timed_out);

  child::RunOptions limited = Shell("sleep 30 & sleep 30");
  limited.output_file = "/dev/null";
  limited.timeout = std::chrono::milliseconds(100);
  const child::RunResult late = child::RunBinary("/bin/sh", limited);
  EXPECT_TRUE(late.timed_out);
  EXPECT_EQ(late.term_signal, SIGKILL);
}

TEST(ChildProcessTest, StartedProcessRunsUntilWaitedFor) {
  child::Process process("/bin/sh", Shell("exec sleep 30"));
  ASSERT_GT(process.pid(), 0);
  // The ID stays valid even if the process has ended, as long as nobody has waited for it.
  ASSERT_EQ(::kill(process.pid(), SIGTERM), 0);
  const child::RunResult r = process.Wait();
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_FALSE(r.timed_out);
}

TEST(ChildProcessTest, UnwaitedProcessIsKilledAndReaped) {
  pid_t pid = 0;
  {
    child::Process process("/bin/sh", Shell("exec sleep 30"));
    pid = process.pid();
    ASSERT_GT(pid, 0);
  }
  // Signal 0 only asks whether the process exists. It would still succeed for a killed process
  // that nobody had reaped, so failure shows that the destructor did both.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
