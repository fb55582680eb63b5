// Runs a program as a child process and collects what it prints: standard output and standard
// error separately (or both into a file), its exit status or the signal that ended it, and its
// resource use. The environment can be changed, a signal can be sent after a delay or once a text
// appears on standard output, and a time limit kills the program (and its process group) when it
// hangs. The tests and the benchmark run every program they start through this.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace child {

struct RunOptions {
  // The arguments after the program's path.
  std::vector<std::string> args;
  // argv[0]; the program's path when unset.
  std::optional<std::string> argv0;
  // Runs the program with an empty argument vector, not even argv[0]; `args` is then ignored.
  bool empty_argv = false;
  // A program name without a slash is looked for in PATH, as a shell does.
  bool search_path = false;
  // Changes to the inherited environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // The program's standard input: this descriptor (the caller keeps and closes it), or
  // /dev/null when it is negative.
  int stdin_fd = -1;
  // Working directory of the program; the current one when empty.
  std::string cwd;
  // The program's process group is killed when it has not ended by then.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};

  // Called with the program's process id once it has been started, before anything is read; the
  // id stays the program's until the run has returned.
  std::function<void(pid_t)> on_started;

  // Sends `signal` to the program `delay` after it started, or, when `when_stdout_contains` is
  // not empty, `delay` after that text has appeared on its standard output. Sent at most once.
  int signal = 0;
  std::chrono::milliseconds delay{0};
  std::string when_stdout_contains;

  // Called on the waiting thread each time more output has been read, with all collected so far
  // (standard output and standard error), while the program runs: a test may react to what
  // appeared (release what the program waits for, for instance).
  std::function<void(const std::string& out, const std::string& err)> on_output;

  // Standard output and standard error both go to this file (created or truncated; "/dev/null"
  // discards them) instead of being collected.
  std::string output_file;

  // Standard error is a pseudo-terminal (raw, `pty_columns` wide) instead of a pipe; what the
  // program writes there is captured the same way. Standard output stays a pipe.
  bool stderr_pty = false;
  // With `stderr_pty`: standard output goes to the same terminal, so that `err` holds both in
  // the order written (`when_stdout_contains` is looked for there), and `out` stays empty.
  bool stdout_on_pty = false;
  unsigned short pty_columns = 100;
};

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  // The exit status when the program exited; -1 otherwise.
  int exit_status = -1;
  // The signal that ended the program; 0 when it exited.
  int term_signal = 0;
  bool timed_out = false;
  bool signal_sent = false;
  // Why the program could not be run; empty when it ran.
  std::string failure;
  // The program's own resource use (its CPU time, its peak resident set).
  rusage usage{};
};

// A started program. Wait() collects its output and its end; a program that has not been waited
// for is killed with its process group when the handle goes.
class Process {
 public:
  Process(const std::string& program, const RunOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The program's process id; 0 when it could not be started.
  pid_t pid() const { return pid_; }

  // Reads the program's output until it closes its streams, sends the signal asked for, holds it
  // to the time limit and reaps it. Called once.
  RunResult Wait();

 private:
  std::string program_;
  RunOptions options_;
  RunResult result_;
  pid_t pid_ = 0;
  bool waited_ = false;
  int out_ = -1;  // read ends; -1 when closed or unused
  int err_ = -1;
  std::chrono::steady_clock::time_point start_;
};

// Runs `program` and waits for it to end (or for the time limit).
RunResult RunBinary(const std::string& program, const RunOptions& options = {});

// Runs `argv` (its program looked for in PATH) with standard output and error to /dev/null, for
// at most ten minutes; whether it ran and exited 0.
bool RunQuietly(const std::vector<std::string>& argv);

}  // namespace child
