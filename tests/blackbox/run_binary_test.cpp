// The subprocess runner that the black-box tests are built on.
#include "run_binary.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Arguments become -c and the script with no operand after it, so $0 inside the script is argv[0];
// the test that sets argv0 to "named" depends on that.
blackbox::RunOptions Shell(const std::string& script) {
  blackbox::RunOptions options;
  options.args = {"-c", script};
  return options;
}

TEST(RunBinaryTest, SeparatesStreamsAndReportsStatus) {
  const blackbox::RunResult r =
      blackbox::RunBinary("/bin/sh", Shell("printf out; printf err >&2; printf more; exit 7"));
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(r.out, "outmore");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_status, 7);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunBinaryTest, ChangesEnvironmentAndDirectory) {
  // Puts the variable into the inherited environment so that the nullopt below has an entry to
  // drop. ${NAME-unset}, without a colon, prints "unset" just for an absent variable, not for an
  // empty one.
  setenv("RUN_BINARY_TEST_GONE", "still here", 1);
  blackbox::RunOptions options =
      Shell("echo \"${RUN_BINARY_TEST_SET}|${RUN_BINARY_TEST_GONE-unset}|$(pwd)|$0\"");
  options.env["RUN_BINARY_TEST_SET"] = "a b=c";
  options.env["RUN_BINARY_TEST_GONE"] = std::nullopt;
  options.cwd = "/";
  options.argv0 = "named";
  const blackbox::RunResult r = blackbox::RunBinary("/bin/sh", options);
  EXPECT_EQ(r.out, "a b=c|unset|/|named\n");
  unsetenv("RUN_BINARY_TEST_GONE");
}

TEST(RunBinaryTest, SignalWhenTextAppears) {
  // exec puts sleep in the shell's own process. The signal goes to that one pid, and a separate
  // sleep would survive it and hold the pipes open for 30 seconds.
  blackbox::RunOptions options = Shell("echo not yet; echo ready; exec sleep 30");
  options.signal = SIGTERM;
  options.when_stdout_contains = "ready\n";
  const blackbox::RunResult r = blackbox::RunBinary("/bin/sh", options);
  EXPECT_TRUE(r.signal_sent);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(r.out, "not yet\nready\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(RunBinaryTest, SignalAfterDelay) {
  blackbox::RunOptions options = Shell("exec sleep 30");
  options.signal = SIGTERM;
  options.delay = std::chrono::milliseconds(20);
  const blackbox::RunResult r = blackbox::RunBinary("/bin/sh", options);
  EXPECT_TRUE(r.signal_sent);
  EXPECT_EQ(r.term_signal, SIGTERM);
}

TEST(RunBinaryTest, SignalAfterTextAndDelayReachesHandler) {
  // The shell runs a trap at once while in wait, but not during a foreground command. The trap
  // also kills the sleep, which still holds standard error open.
  blackbox::RunOptions options = Shell(
      "sleep 30 >/dev/null & pid=$!; trap 'kill $pid; echo got INT; exit 4' INT; echo armed; "
      "wait $pid");
  options.signal = SIGINT;
  options.when_stdout_contains = "armed\n";
  options.delay = std::chrono::milliseconds(20);
  const blackbox::RunResult r = blackbox::RunBinary("/bin/sh", options);
  EXPECT_TRUE(r.signal_sent);
  EXPECT_EQ(r.out, "armed\ngot INT\n");
  EXPECT_EQ(r.exit_status, 4);
}

TEST(RunBinaryTest, TimeLimitKillsProcessGroup) {
  // Both sleeps inherit the pipes; killing the group ends them along with the shell.
  blackbox::RunOptions options = Shell("sleep 30 & sleep 30");
  options.timeout = std::chrono::milliseconds(100);
  const blackbox::RunResult r = blackbox::RunBinary("/bin/sh", options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
}

TEST(RunBinaryTest, MissingProgram) {
  const blackbox::RunResult r = blackbox::RunBinary("/nonexistent/program");
  // The child exits with 127 when execve fails; with no output and a failing access check, that
  // becomes the failure text.
  EXPECT_EQ(r.exit_status, 127);
  EXPECT_EQ(r.failure, "cannot execute /nonexistent/program");
}

}  // namespace
