/*
 * Sends each pause to a replacement function held in one mutex-guarded static slot or, while that
 * slot is empty, to a real wait that an interrupt can cut short.
 */
#include "sleeper.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "interrupt.h"

namespace {

// Ends early when a signal interrupts the run.
void RealSleep(int seconds) {
  if (seconds > 0) (void)interrupt::RunToken().SleepFor(std::chrono::seconds(seconds));
}

std::mutex& SleeperMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(int)>& Sleeper() {
  static std::function<void(int)> sleeper;
  return sleeper;
}

}  // namespace

void SleepSeconds(int seconds) {
  // Copied under the lock but called after its release, so a long sleep blocks nobody and a
  // sleeper may itself call SetSleeperForTesting without deadlock.
  std::function<void(int)> sleeper;
  {
    std::lock_guard<std::mutex> lock(SleeperMutex());
    sleeper = Sleeper();
  }
  if (sleeper) {
    sleeper(seconds);
  } else {
    RealSleep(seconds);
  }
}

std::function<void(int)> SetSleeperForTesting(std::function<void(int)> sleeper) {
  std::lock_guard<std::mutex> lock(SleeperMutex());
  std::function<void(int)> previous = std::move(Sleeper());
  Sleeper() = std::move(sleeper);
  return previous;
}
