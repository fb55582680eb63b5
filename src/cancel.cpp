#include "cancel.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

struct CancelToken::Registration::State {
  std::mutex mu;
  std::condition_variable changed;
  std::atomic<bool> cancelled{false};  // read without the lock
  Error reason;
  std::map<unsigned long, std::function<void()>> callbacks;
  unsigned long next_id = 1;
  // The callback being called now (0: none), and the thread that calls it.
  unsigned long running = 0;
  std::thread::id caller;
  bool never = false;  // Never(): registrations are not kept
};

CancelToken::CancelToken() : state_(std::make_shared<Registration::State>()) {}

const CancelToken& CancelToken::Never() {
  // Allocated once and not deleted, so the token stays usable even while static objects are being
  // destroyed.
  static const CancelToken* never = [] {
    auto* token = new CancelToken();
    token->state_->never = true;
    return token;
  }();
  return *never;
}

bool CancelToken::cancelled() const { return state_->cancelled.load(); }

Error CancelToken::reason() const {
  // A caller that has just seen cancelled() return true may wait here until Cancel has finished
  // its callbacks.
  std::lock_guard lock(state_->mu);
  return state_->reason;
}

void CancelToken::Cancel(Error reason) const {
  if (state_->never) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->reason = std::move(reason);
    state_->cancelled = true;
    state_->caller = std::this_thread::get_id();
  }
  state_->changed.notify_all();
  // Each callback is taken out under the lock and called without it; a registration that goes
  // meanwhile finds its callback gone, or waits while it runs (see ~Registration).
  for (;;) {
    std::function<void()> callback;
    {
      std::lock_guard lock(state_->mu);
      if (state_->callbacks.empty()) break;
      auto first = state_->callbacks.begin();
      state_->running = first->first;
      callback = std::move(first->second);
      state_->callbacks.erase(first);
    }
    callback();
    callback = nullptr;
    {
      std::lock_guard lock(state_->mu);
      state_->running = 0;
    }
    state_->changed.notify_all();
  }
}

CancelToken::Registration CancelToken::OnCancel(std::function<void()> on_cancel) const {
  Registration registration;
  {
    std::lock_guard lock(state_->mu);
    if (state_->never) return registration;
    if (!state_->cancelled) {
      registration.state_ = state_;
      registration.id_ = state_->next_id++;
      state_->callbacks.emplace(registration.id_, std::move(on_cancel));
      return registration;
    }
  }
  // The lock is already released here, and the registration returned is empty, so its destructor
  // does nothing.
  on_cancel();
  return registration;
}

CancelToken::Registration::~Registration() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  if (state_->callbacks.erase(id_) != 0) return;
  // Called already, or being called: on another thread, wait until it has returned; the
  // callback itself may drop its own registration.
  if (state_->caller == std::this_thread::get_id()) return;
  state_->changed.wait(lock, [this] { return state_->running != id_; });
}

CancelToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // `old` erases the callback held so far when it leaves this block; overwriting state_ alone
    // would leave that callback registered.
    Registration old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

bool CancelToken::SleepFor(std::chrono::milliseconds duration) const {
  std::unique_lock lock(state_->mu);
  // wait_for returns the predicate's value, so a spurious wakeup does not end the sleep and an
  // already cancelled token gives false without waiting.
  return !state_->changed.wait_for(lock, duration, [this] { return state_->cancelled.load(); });
}
