// Runs a program as a subprocess and captures what it prints: standard output and standard error
// separately, its exit status or the signal that ended it. The environment can be changed, a
// signal can be sent after a delay or once a text appears on standard output, and a time limit
// kills the program (and its process group) when it hangs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace blackbox {

struct RunOptions {
  // The arguments after the program's path.
  std::vector<std::string> args;
  // argv[0]; the program's path when unset.
  std::optional<std::string> argv0;
  // Runs the program with an empty argument vector, not even argv[0]; `args` is then ignored.
  bool empty_argv = false;
  // Changes to the inherited environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Working directory of the program; the current one when empty.
  std::string cwd;
  // The program's process group is killed when it has not ended by then.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};

  // Sends `signal` to the program `delay` after it started, or, when `when_stdout_contains` is
  // not empty, `delay` after that text has appeared on its standard output. Sent at most once.
  int signal = 0;
  std::chrono::milliseconds delay{0};
  std::string when_stdout_contains;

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
};

namespace detail {

inline std::vector<std::string> Environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.find(name) == changes.end()) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

inline std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A pseudo-terminal in raw mode, `columns` wide: ends[0] the master side (read by the test),
// ends[1] the terminal the program writes to. Both close on exec.
inline bool OpenPty(int ends[2], unsigned short columns) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  const char* name = nullptr;
  if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr) {
    close(master);
    return false;
  }
  const int terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) {
    close(master);
    return false;
  }
  termios mode{};
  if (tcgetattr(terminal, &mode) == 0) {
    cfmakeraw(&mode);
    tcsetattr(terminal, TCSANOW, &mode);
  }
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  ioctl(master, TIOCSWINSZ, &size);
  ends[0] = master;
  ends[1] = terminal;
  return true;
}

}  // namespace detail

// Runs `program` and waits for it to end (or for the time limit).
inline RunResult RunBinary(const std::string& program, const RunOptions& options = {}) {
  RunResult result;
  using Clock = std::chrono::steady_clock;

  // Everything the child needs is prepared before fork: it only calls async-signal-safe
  // functions, so this works from a process with threads (such as an in-process fake daemon).
  std::vector<std::string> argvTexts{options.argv0.value_or(program)};
  argvTexts.insert(argvTexts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envTexts = detail::Environment(options.env);
  if (options.empty_argv) argvTexts.clear();
  std::vector<char*> argv = detail::Pointers(argvTexts);
  std::vector<char*> envp = detail::Pointers(envTexts);

  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    result.failure = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  if (options.stderr_pty ? !detail::OpenPty(errPipe, options.pty_columns)
                         : pipe2(errPipe, O_CLOEXEC) != 0) {
    result.failure = std::string(options.stderr_pty ? "pty: " : "pipe: ") + std::strerror(errno);
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }

  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    dup2(options.stderr_pty && options.stdout_on_pty ? errPipe[1] : outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    result.failure = std::string("fork: ") + std::strerror(errno);
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }
  setpgid(pid, pid);  // also from here, so that the group exists before any kill below

  const Clock::time_point deadline = start + options.timeout;
  std::optional<Clock::time_point> signalAt;
  if (options.signal != 0 && options.when_stdout_contains.empty()) signalAt = start + options.delay;

  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int openStreams = 2;
  while (openStreams > 0) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    if (signalAt && !result.signal_sent && now >= *signalAt) {
      kill(pid, options.signal);
      result.signal_sent = true;
    }
    Clock::time_point wakeAt = deadline;
    if (signalAt && !result.signal_sent && *signalAt < wakeAt) wakeAt = *signalAt;
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1;
    const int ready = poll(fds, 2, static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) {
      result.failure = std::string("poll: ") + std::strerror(errno);
      kill(-pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --openStreams;
      }
    }
    if (options.signal != 0 && !options.when_stdout_contains.empty() && !signalAt &&
        (options.stderr_pty && options.stdout_on_pty ? result.err : result.out)
                .find(options.when_stdout_contains) != std::string::npos) {
      signalAt = Clock::now() + options.delay;
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }

  // The streams are closed; the program is normally gone or about to be. One that closed them
  // and lives on is still held to the time limit.
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (done == 0) {
      if (Clock::now() >= deadline) {
        result.timed_out = true;
        kill(-pid, SIGKILL);
      } else {
        usleep(1000);
      }
    }
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
    if (result.exit_status == 127 && result.failure.empty() && result.out.empty() &&
        result.err.empty() && access(program.c_str(), X_OK) != 0) {
      result.failure = "cannot execute " + program;
    }
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace blackbox
