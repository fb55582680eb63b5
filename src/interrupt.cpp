#include "interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "transcript_markers.h"

namespace interrupt {
namespace {

std::atomic<int> armed{0};    // container scopes alive, less the stretches before a container
std::atomic<int> signals{0};  // signals received while armed
std::atomic<int> first{0};    // the first of them
int wake_pipe[2] = {-1, -1};  // the handler's word to the watcher thread

// Never destroyed: the watcher thread is never joined, and may still use them while the process
// exits.
std::mutex& tokens_mu = *new std::mutex;
CancelToken& run_token = *new CancelToken;
CancelToken& teardown_token = *new CancelToken;
thread_local const CancelToken* thread_run_token = nullptr;  // ThreadRunToken's

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGINT";
  }
}

// The n-th signal (1 or 2) cancels the run's token, then the teardown's.
void Deliver(int n, int sig) {
  std::lock_guard lock(tokens_mu);
  if (n == 1) run_token.Cancel(Interrupted(sig));
  if (n == 2) teardown_token.Cancel(Interrupted(first.load()));
}

void Handler(int sig) {
  // Once no container can exist, a signal ends the tool at once; after an earlier signal the
  // status still tells the first one.
  if (armed.load() <= 0) {
    const int earlier = first.load();
    _exit(128 + (earlier != 0 ? earlier : sig));
  }
  // Which signal came first is stored before the signal is counted: whoever sees a count sees
  // the first signal too, so the exit status is always 128 plus that one.
  int none = 0;
  first.compare_exchange_strong(none, sig);
  const int n = signals.fetch_add(1) + 1;
  if (n >= 3) _exit(128 + first.load());
  const char byte = static_cast<char>(n);
  [[maybe_unused]] ssize_t written = ::write(wake_pipe[1], &byte, 1);
}

void DeliverSignals() {
  for (;;) {
    char n;
    const ssize_t got = ::read(wake_pipe[0], &n, 1);
    if (got < 0) continue;
    if (got == 0) return;
    Deliver(n, first.load());
  }
}

}  // namespace

void Install() {
  if (::pipe2(wake_pipe, O_CLOEXEC) != 0) return;
  std::thread(DeliverSignals).detach();
  struct sigaction action {};
  action.sa_handler = Handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

CancelToken RunToken() {
  if (thread_run_token != nullptr) return *thread_run_token;
  std::lock_guard lock(tokens_mu);
  return run_token;
}

CancelToken TeardownToken() {
  std::lock_guard lock(tokens_mu);
  return teardown_token;
}

ImageToken::ImageToken() {
  // The signal that cancels the run's token cancels this one with the same reason.
  link_ = RunToken().OnCancel([token = token_] { token.Cancel(Interrupted(first.load())); });
}

ThreadRunToken::ThreadRunToken(const CancelToken& token) { thread_run_token = &token; }
ThreadRunToken::~ThreadRunToken() { thread_run_token = nullptr; }

int Signal() { return signals.load() > 0 ? first.load() : 0; }

Error Interrupted(int signal) {
  return Error::New(std::string(transcript::kInterruptedBy) + SignalName(signal),
                    ErrorKind::kInterrupted);
}

ContainerScope::ContainerScope() { armed.fetch_add(1); }
ContainerScope::~ContainerScope() { armed.fetch_sub(1); }

BeforeContainer::BeforeContainer() {
  // A signal that came since the container scope began found nothing to tear down either,
  // unless other images tested beside this one have containers.
  if (armed.fetch_sub(1) <= 1 && signals.load() > 0) _exit(128 + first.load());
}
BeforeContainer::~BeforeContainer() { armed.fetch_add(1); }

}  // namespace interrupt
