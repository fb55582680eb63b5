#include "interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace interrupt {
namespace {

std::atomic<int> armed{0};     // container scopes alive
std::atomic<int> received{0};  // the signal that interrupted the run
int wake_pipe[2] = {-1, -1};   // the handler's word to the watcher

std::mutex mu;
std::condition_variable sleepers;
std::map<unsigned long, std::function<void()>> cancels;
unsigned long next_id = 0;
bool cancelled = false;  // the registered cancels have run

void CancelAll() {
  std::lock_guard lock(mu);
  if (cancelled) return;
  cancelled = true;
  for (auto& [id, cancel] : cancels) cancel();
  cancels.clear();
  sleepers.notify_all();
}

void Handler(int sig) {
  int expected = 0;
  if (armed.load() == 0 || !received.compare_exchange_strong(expected, sig)) _exit(128 + sig);
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_pipe[1], &byte, 1);
}

void Watch() {
  char byte;
  while (::read(wake_pipe[0], &byte, 1) < 0) {
  }
  CancelAll();
}

}  // namespace

void Install() {
  if (::pipe2(wake_pipe, O_CLOEXEC) != 0) return;
  std::thread(Watch).detach();
  struct sigaction action {};
  action.sa_handler = Handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int Signal() { return received.load(); }
bool Requested() { return received.load() != 0; }

Error Interrupted() {
  return Error::New(Signal() == SIGTERM ? "interrupted by SIGTERM" : "interrupted by SIGINT");
}

ContainerScope::ContainerScope() { armed.fetch_add(1); }
ContainerScope::~ContainerScope() { armed.fetch_sub(1); }

NoContainerYet::NoContainerYet() { armed.fetch_sub(1); }
NoContainerYet::~NoContainerYet() { armed.fetch_add(1); }

OnInterrupt::OnInterrupt(std::function<void()> cancel) {
  std::lock_guard lock(mu);
  id_ = next_id++;
  if (!cancelled) cancels.emplace(id_, std::move(cancel));
}

OnInterrupt::~OnInterrupt() {
  std::lock_guard lock(mu);
  cancels.erase(id_);
}

thread_local int cancellable_depth = 0;

CancellableScope::CancellableScope() { ++cancellable_depth; }
CancellableScope::~CancellableScope() { --cancellable_depth; }
bool InCancellableScope() { return cancellable_depth > 0; }

void SocketCancel::Watch(int fd) {
  if (!InCancellableScope() || fd < 0) return;
  registration_ = std::make_unique<OnInterrupt>([fd] { ::shutdown(fd, SHUT_RDWR); });
  // The cancels may have run already: a socket opened after the signal is cut at once.
  if (Requested()) ::shutdown(fd, SHUT_RDWR);
}

bool SleepFor(std::chrono::milliseconds duration) {
  std::unique_lock lock(mu);
  return !sleepers.wait_for(lock, duration, [] { return cancelled; });
}

void RaiseForTesting(int signal) {
  received.store(signal);
  CancelAll();
}

void ResetForTesting() {
  std::lock_guard lock(mu);
  received.store(0);
  cancelled = false;
}

}  // namespace interrupt
