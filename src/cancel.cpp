/*
 * Copies of a token share one State, whose mutex guards the reason and the pending callbacks.
 * Cancel stores the reason, sets the flag, runs and drops the callbacks, then wakes the sleepers.
 * OnCancel stores its callback while the flag is clear and otherwise runs it itself; a stored one
 * is erased by id when its Registration dies.
 */
#include "cancel.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

struct CancelToken::Registration::State {
  std::mutex mu;
  std::condition_variable changed;
  std::atomic<bool> cancelled{false};  // read without the lock
  Error reason;
  std::map<unsigned long, std::function<void()>> callbacks;
  unsigned long next_id = 1;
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
  // The callbacks run under the lock, so that a registration that is being destroyed waits for
  // its callback to finish: what the callback uses stays alive until then.
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) return;
  state_->reason = std::move(reason);
  state_->cancelled = true;
  for (auto& [id, callback] : state_->callbacks) callback();
  state_->callbacks.clear();
  state_->changed.notify_all();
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
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id_);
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
