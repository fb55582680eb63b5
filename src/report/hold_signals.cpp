#include "hold_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace report {
namespace {

std::atomic<int> first{0};     // the first signal
std::atomic<int> received{0};  // how many have come

void Handler(int sig) {
  int none = 0;
  first.compare_exchange_strong(none, sig);
  if (received.fetch_add(1) + 1 >= 2) _exit(128 + first.load());
}

}  // namespace

void HoldSignals() {
  struct sigaction action {};
  action.sa_handler = Handler;
  sigemptyset(&action.sa_mask);
  // One handler at a time, so that the count is of signals delivered one after the other.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, sig);
  // No SA_RESTART: a read that a signal interrupts returns, and the reading loop goes on. So the
  // handler runs while the report waits for input, also where a runtime defers handlers to the
  // end of a system call.
  action.sa_flags = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

}  // namespace report
