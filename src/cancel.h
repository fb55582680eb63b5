// Cancellation of waits. A CancelToken is shared by everything that waits on behalf of one
// stretch of work (the steps of a test, or its teardown); cancelling it ends every such wait at
// once: its sleeps return early, and each registered callback is called once (the daemon
// connection's loop registers one that posts the cancel to the loop).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "error.h"

class CancelToken {
 public:
  // A token that has not been cancelled. Copies share the same state.
  CancelToken();

  // A token that is never cancelled, for waits that nothing may cut short.
  static const CancelToken& Never();

  bool cancelled() const;
  // The error of a wait that the cancellation cut short; success while not cancelled.
  Error reason() const;
  // Cancels with `reason` (an error of kind kInterrupted). Only the first call counts. Safe from
  // any thread.
  void Cancel(Error reason) const;

  // Runs `on_cancel` once, on the cancelling thread, if the token is cancelled while the
  // registration lives; at once, on this thread, if it already is. Callbacks run one after the
  // other and never under the token's lock: one may use the token and drop registrations, its
  // own among them. A registration destroyed on another thread while its callback runs waits
  // for the callback to return, so what the callback uses stays alive until then.
  class Registration {
   public:
    Registration() = default;
    ~Registration();
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;

   private:
    friend class CancelToken;
    struct State;
    std::shared_ptr<State> state_;
    unsigned long id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> on_cancel) const;

  // Sleeps for `duration` unless cancelled first; false when cut short.
  bool SleepFor(std::chrono::milliseconds duration) const;

 private:
  std::shared_ptr<Registration::State> state_;
};
