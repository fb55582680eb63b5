/*
 * Starts a program with fork and exec, gathers its output through pipes or a pseudo-terminal, and
 * reaps it. The constructor prepares descriptors, arguments and environment, then forks and keeps
 * only the read ends; Wait drains those and then reaps the program, both against one deadline. A
 * failure to start is kept as text in result_ with pid_ left at 0, which makes Wait return at
 * once. waited_ decides whether Wait or the destructor reaps the child.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace child {
namespace {

using Clock = std::chrono::steady_clock;

// Inherited entries that `changes` names are dropped first, so a variable never appears twice.
// With A=0, B=2, C=3 inherited and changes {A: "1", B: nullopt}, the result is C=3, A=1.
std::vector<std::string> Environment(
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

// The pointers lead into `texts`, which must outlive them unchanged. The closing null is what exec
// needs; empty `texts` gives just that null, an empty argument vector.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A pseudo-terminal in raw mode, `columns` wide: ends[0] the master side (read by the caller),
// ends[1] the terminal the program writes to. Both close on exec.
bool OpenPty(int ends[2], unsigned short columns) {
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
    // Raw mode turns off output processing, so a "\n" from the program is not captured as "\r\n".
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

// Reads errno, so call it before anything else can change that.
std::string Failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

// The cast drops fractions, so 1 is added: with 0.4 ms left, poll waits 1 ms instead of spinning
// on 0. A moment already past gives 0, never a negative value, which poll would take as no limit.
int MillisUntil(Clock::time_point at) {
  const auto wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count() + 1;
  return static_cast<int>(std::max<long long>(wait, 0));
}

}  // namespace

Process::Process(const std::string& program, const RunOptions& options)
    : program_(program), options_(options) {
  // Everything the child needs is prepared before fork: it only calls async-signal-safe
  // functions, so this works from a process with threads (such as an in-process fake daemon).
  std::vector<std::string> argvTexts{options.argv0.value_or(program)};
  argvTexts.insert(argvTexts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envTexts = Environment(options.env);
  if (options.empty_argv) argvTexts.clear();
  std::vector<char*> argv = Pointers(argvTexts);
  std::vector<char*> envp = Pointers(envTexts);

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (!options.output_file.empty()) {
    outPipe[1] = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outPipe[1] < 0) {
      result_.failure = Failure(options.output_file.c_str());
      return;
    }
    // A duplicate shares the file offset, so the two streams follow each other in the file instead
    // of overwriting. Both read ends stay -1 here, and Wait goes straight to reaping.
    errPipe[1] = dup(outPipe[1]);
  } else {
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
      result_.failure = Failure("pipe");
      return;
    }
    if (options.stderr_pty ? !OpenPty(errPipe, options.pty_columns)
                           : pipe2(errPipe, O_CLOEXEC) != 0) {
      result_.failure = Failure(options.stderr_pty ? "pty" : "pipe");
      CloseAll({outPipe[0], outPipe[1]});
      return;
    }
  }
  const bool shared = options.stderr_pty && options.stdout_on_pty;

  start_ = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // A group of its own lets a kill of -pid reach the program's descendants but not the caller.
    setpgid(0, 0);
    const int input = options.stdin_fd >= 0 ? options.stdin_fd : open("/dev/null", O_RDONLY);
    if (input >= 0) dup2(input, STDIN_FILENO);
    // When shared, the pipe's write end has no user left after exec, so `out` ends at once and
    // stays empty.
    dup2(shared ? errPipe[1] : outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.search_path) {
      execvpe(program.c_str(), argv.data(), envp.data());
    } else {
      execve(program.c_str(), argv.data(), envp.data());
    }
    _exit(127);
  }
  // The parent must give up its write ends, or its reads would never see the end of the output.
  CloseAll({outPipe[1], errPipe[1]});
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (pid < 0) {
    result_.failure = Failure("fork");
    CloseAll({out_, err_});
    out_ = err_ = -1;
    return;
  }
  setpgid(pid, pid);  // also from here, so that the group exists before any kill
  pid_ = pid;
  if (options.on_started) options.on_started(pid);
}

Process::~Process() {
  CloseAll({out_, err_});
  // Without Wait the child would live on or stay a zombie, so the whole group is killed and the
  // program reaped.
  if (pid_ > 0 && !waited_) {
    kill(-pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

RunResult Process::Wait() {
  if (pid_ <= 0 || waited_) return result_;
  waited_ = true;
  // Counted from the fork, so time spent between construction and Wait uses up the limit too.
  const Clock::time_point deadline = start_ + options_.timeout;
  std::optional<Clock::time_point> signalAt;
  if (options_.signal != 0 && options_.when_stdout_contains.empty()) {
    signalAt = start_ + options_.delay;
  }
  const bool shared = options_.stderr_pty && options_.stdout_on_pty;
  auto sendSignalWhenDue = [&] {
    if (signalAt && !result_.signal_sent && Clock::now() >= *signalAt) {
      kill(pid_, options_.signal);
      result_.signal_sent = true;
    }
  };
  // The next moment that needs action: with a 60 s limit and a 2 s delay, 2 s until the signal is
  // sent, then 60 s.
  auto wakeAt = [&] {
    return signalAt && !result_.signal_sent && *signalAt < deadline ? *signalAt : deadline;
  };

  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string* sinks[2] = {&result_.out, &result_.err};
  int openStreams = (out_ >= 0) + (err_ >= 0);
  while (openStreams > 0) {
    if (Clock::now() >= deadline) {
      result_.timed_out = true;
      // The group is killed and reading stops, so a descendant still holding a stream open cannot
      // stall the run.
      kill(-pid_, SIGKILL);
      break;
    }
    sendSignalWhenDue();
    const int ready = poll(fds, 2, MillisUntil(wakeAt()));
    if (ready < 0 && errno != EINTR) {
      result_.failure = Failure("poll");
      kill(-pid_, SIGKILL);
      break;
    }
    bool more = false;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
        more = true;
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --openStreams;
      }
    }
    if (more && options_.on_output) options_.on_output(result_.out, result_.err);
    // Searches all text so far, so a match split across two reads is still found.
    if (options_.signal != 0 && !options_.when_stdout_contains.empty() && !signalAt &&
        (shared ? result_.err : result_.out).find(options_.when_stdout_contains) !=
            std::string::npos) {
      signalAt = Clock::now() + options_.delay;
    }
  }
  CloseAll({fds[0].fd, fds[1].fd});
  out_ = err_ = -1;

  // The streams are closed (or were never ours); the program is normally gone or about to be.
  // One that closed them and lives on is still held to the time limit and sent its signal.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  int status = 0;
  for (;;) {
    // After a timeout the group has been killed, so waiting may block; otherwise WNOHANG keeps the
    // deadline and signal checks running.
    const pid_t done = wait4(pid_, &status, result_.timed_out ? 0 : WNOHANG, &result_.usage);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (done != 0) continue;
    if (Clock::now() >= deadline) {
      result_.timed_out = true;
      kill(-pid_, SIGKILL);
      continue;
    }
    sendSignalWhenDue();
    if (pidfd >= 0) {
      // A pidfd becomes readable when the process exits, which ends the wait at once; without one,
      // the loop checks every millisecond.
      pollfd exit{pidfd, POLLIN, 0};
      poll(&exit, 1, MillisUntil(wakeAt()));
    } else {
      usleep(1000);
    }
  }
  if (pidfd >= 0) close(pidfd);
  if (WIFEXITED(status)) {
    result_.exit_status = WEXITSTATUS(status);
    // 127 is also a status a program may return itself, so it counts as a failed exec only if
    // nothing was printed and the path is not executable.
    if (result_.exit_status == 127 && result_.failure.empty() && result_.out.empty() &&
        result_.err.empty() && !options_.search_path && access(program_.c_str(), X_OK) != 0) {
      result_.failure = "cannot execute " + program_;
    }
  } else if (WIFSIGNALED(status)) {
    result_.term_signal = WTERMSIG(status);
  }
  return result_;
}

RunResult RunBinary(const std::string& program, const RunOptions& options) {
  return Process(program, options).Wait();
}

// `argv` must hold at least the program's name.
bool RunQuietly(const std::vector<std::string>& argv) {
  RunOptions options;
  options.args.assign(argv.begin() + 1, argv.end());
  options.search_path = true;
  options.output_file = "/dev/null";
  options.timeout = std::chrono::minutes(10);
  const RunResult result = RunBinary(argv.front(), options);
  return result.failure.empty() && result.exit_status == 0;
}

}  // namespace child
