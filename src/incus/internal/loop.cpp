#include "loop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace asio = boost::asio;

Loop::Loop(CancelToken cancel) : work_(asio::make_work_guard(ioc_)), cancel_(std::move(cancel)) {
  Follow();
}

Loop::~Loop() { on_cancel_ = CancelToken::Registration(); }

void Loop::SetCancel(CancelToken cancel) {
  on_cancel_ = CancelToken::Registration();
  cancel_ = std::move(cancel);
  Follow();
}

void Loop::Follow() {
  // Runs on the cancelling thread, which only posts the cancel to the loop. The loop checks the
  // token it follows when the cancel arrives: a token replaced meanwhile cancels nothing.
  on_cancel_ = cancel_.OnCancel([this] {
    asio::post(ioc_, [this] {
      if (cancel_.cancelled()) CallHooks();
    });
  });
}

void Loop::CallHooks() {
  // Hooks only cancel sockets and timers, whose handlers then run later: none is added or
  // removed while they are called.
  for (auto& hook : hooks_) hook();
}

void Loop::RunUntil(const std::function<bool()>& done) {
  if (cancel_.cancelled()) CallHooks();
  while (!done()) ioc_.run_one();
}

bool Loop::Sleep(std::chrono::milliseconds duration) {
  if (cancel_.cancelled()) return false;
  asio::steady_timer timer(ioc_, duration);
  bool ended = false;
  timer.async_wait([&ended](const boost::system::error_code&) { ended = true; });
  Hook hook(*this, [&timer] { timer.cancel(); });
  RunUntil([&ended] { return ended; });
  return !cancel_.cancelled();
}

Loop::Hook::Hook(Loop& loop, std::function<void()> on_cancel)
    : loop_(loop), it_(loop.hooks_.insert(loop.hooks_.end(), std::move(on_cancel))) {}

Loop::Hook::~Hook() { loop_.hooks_.erase(it_); }
