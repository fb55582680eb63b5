// The cancellation token: its sleeps and callbacks when it is cancelled before, during and after
// a wait, from another thread, and more than once.
#include "cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace {

// Longer than any test may take: a sleep this long that returns was cut short.
constexpr std::chrono::hours kForever{24};

Error Reason(const std::string& text) { return Error::New(text, ErrorKind::kInterrupted); }

}  // namespace

TEST(CancelTokenTest, CancelBeforeTheWaitEndsItAtOnce) {
  CancelToken token;
  token.Cancel(Reason("interrupted by SIGINT"));
  EXPECT_TRUE(token.cancelled());
  EXPECT_FALSE(token.SleepFor(kForever));
  EXPECT_EQ(token.reason().message(), "interrupted by SIGINT");
  EXPECT_TRUE(token.reason().Is(ErrorKind::kInterrupted));
}

TEST(CancelTokenTest, CancelFromAnotherThreadEndsAWaitUnderWay) {
  CancelToken token;
  // The sleeper says when it is about to wait; the cancel may come just before the wait or
  // during it, and either way the wait ends.
  std::atomic<bool> waiting{false};
  std::thread canceller([&] {
    while (!waiting.load()) std::this_thread::yield();
    token.Cancel(Reason("interrupted by SIGTERM"));
  });
  waiting = true;
  EXPECT_FALSE(token.SleepFor(kForever));
  canceller.join();
  EXPECT_EQ(token.reason().message(), "interrupted by SIGTERM");
}

TEST(CancelTokenTest, CancelAfterAWaitLeavesItsResultAndEndsTheNext) {
  CancelToken token;
  EXPECT_TRUE(token.SleepFor(std::chrono::milliseconds(1)));
  EXPECT_FALSE(token.cancelled());
  EXPECT_FALSE(token.reason());
  token.Cancel(Reason("interrupted by SIGHUP"));
  EXPECT_FALSE(token.SleepFor(kForever));
}

TEST(CancelTokenTest, OnlyTheFirstCancelCounts) {
  CancelToken token;
  int calls = 0;
  auto registration = token.OnCancel([&] { ++calls; });
  token.Cancel(Reason("interrupted by SIGINT"));
  token.Cancel(Reason("interrupted by SIGTERM"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(token.reason().message(), "interrupted by SIGINT");
}

TEST(CancelTokenTest, CopiesShareOneState) {
  CancelToken token;
  const CancelToken copy = token;
  copy.Cancel(Reason("interrupted by SIGINT"));
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(token.reason().message(), "interrupted by SIGINT");
}

TEST(CancelTokenTest, CallbacksRunWhileRegisteredAndAtOnceWhenAlreadyCancelled) {
  CancelToken token;
  int kept = 0, dropped = 0;
  auto registration = token.OnCancel([&] { ++kept; });
  {
    auto gone = token.OnCancel([&] { ++dropped; });
  }
  EXPECT_EQ(kept, 0);
  std::thread([&] { token.Cancel(Reason("interrupted by SIGINT")); }).join();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = token.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// A callback runs without the token's lock: it may read the token's reason and drop
// registrations, its own and others' (those not yet called are then never called).
TEST(CancelTokenTest, ACallbackMayUseTheTokenAndDropRegistrations) {
  CancelToken token;
  std::optional<CancelToken::Registration> first, second;
  std::string seen;
  int second_calls = 0;
  first = token.OnCancel([&] {
    seen = token.reason().message();
    first.reset();
    second.reset();
  });
  second = token.OnCancel([&] { ++second_calls; });
  std::thread([&] { token.Cancel(Reason("interrupted by SIGTERM")); }).join();
  EXPECT_EQ(seen, "interrupted by SIGTERM");
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(second_calls, 0);
}

// A registration dropped on another thread while its callback runs waits until the callback
// has returned.
TEST(CancelTokenTest, DroppingARegistrationWaitsForItsRunningCallback) {
  CancelToken token;
  std::promise<void> entered, release;
  std::atomic<bool> returned{false};
  std::optional<CancelToken::Registration> registration = token.OnCancel([&] {
    entered.set_value();
    release.get_future().wait();
    returned.store(true);
  });
  std::thread canceller([&] { token.Cancel(Reason("interrupted by SIGINT")); });
  entered.get_future().wait();
  std::thread dropper([&] {
    registration.reset();
    EXPECT_TRUE(returned.load());
  });
  release.set_value();
  dropper.join();
  canceller.join();
}

TEST(CancelTokenTest, TheNeverTokenIgnoresCancel) {
  const CancelToken& never = CancelToken::Never();
  int calls = 0;
  auto registration = never.OnCancel([&] { ++calls; });
  never.Cancel(Reason("interrupted by SIGINT"));
  EXPECT_FALSE(never.cancelled());
  EXPECT_FALSE(never.reason());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(never.SleepFor(std::chrono::milliseconds(1)));
}
