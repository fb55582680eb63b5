// The io_context of one connection to the daemon. Its exchanges, streams and timers are
// asynchronous operations on it, and it runs on the thread that waits for them, only while that
// thread waits: there are no threads of its own.
//
// Cancellation: the loop follows one token. When the token is cancelled (from any thread), the
// loop is sent a cancel; on the loop's own thread this calls the hooks of whatever is in flight,
// which cancel their sockets and timers, so that the waits end. A hook belongs to the object that
// owns the sockets it ends and lives no longer than they do, so a cancel only ever reaches
// sockets that are still open.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <list>

#include "cancel.h"

class Loop {
 public:
  explicit Loop(CancelToken cancel = CancelToken());
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& context() { return ioc_; }

  // Follows `cancel` from now on; a cancel of the token followed before reaches nothing here any
  // more. Call on the loop's thread, between waits.
  void SetCancel(CancelToken cancel);
  // The token followed now (a copy: it shares the token's state).
  CancelToken cancel() const { return cancel_; }
  bool cancelled() const { return cancel_.cancelled(); }

  // Runs the loop's handlers until `done` returns true. When the token is already cancelled, the
  // hooks are called first.
  void RunUntil(const std::function<bool()>& done);

  // Waits for `duration` unless the token is cancelled first; false when cut short.
  bool Sleep(std::chrono::milliseconds duration);

  // Calls `on_cancel` on the loop's thread when the token is cancelled while the hook lives.
  // Create and destroy on the loop's thread.
  class Hook {
   public:
    Hook(Loop& loop, std::function<void()> on_cancel);
    ~Hook();
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    Loop& loop_;
    std::list<std::function<void()>>::iterator it_;
  };

 private:
  void Follow();
  void CallHooks();

  boost::asio::io_context ioc_;
  // Keeps run_one waiting for the next handler instead of stopping the context.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::list<std::function<void()>> hooks_;
  CancelToken cancel_;
  // Destroyed first: no cancel is sent to the context once it is going.
  CancelToken::Registration on_cancel_;
};
