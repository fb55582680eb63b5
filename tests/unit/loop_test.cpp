// The connection's loop and its token: a cancel before, during and after a wait, sent from
// another thread, twice, and one of a token the loop no longer follows; and an exchange that
// goes on beside the loop's other waits, and one ended before its reply was read.
#include "loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "fake_incusd.h"
#include "temp_dir.h"
#include "unix_http.h"

namespace {

constexpr std::chrono::hours kForever{24};

Error Reason(const std::string& text) { return Error::New(text, ErrorKind::kInterrupted); }

HttpRequest Get(const std::string& target) {
  HttpRequest request;
  request.method = "GET";
  request.target = target;
  return request;
}

// A server that takes one connection, reads the request's header, calls `on_request` with the
// connection's descriptor (which may write a reply on it) and then says nothing more; it closes
// once the client has.
class SilentServer {
 public:
  SilentServer(const std::string& path, std::function<void(int)> on_request)
      : on_request_(std::move(on_request)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0) {
      ADD_FAILURE() << "listen " << path << ": " << std::strerror(errno);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentServer() {
    thread_.join();
    ::close(listener_);
  }

 private:
  void Serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string got;
    char buf[4096];
    bool told = false;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (!told && got.find("\r\n\r\n") != std::string::npos) {
        told = true;
        on_request_(fd);
      }
    }
    ::close(fd);
  }

  std::function<void(int)> on_request_;
  int listener_ = -1;
  std::thread thread_;
};

// A fake daemon, and a loop that follows a token cancelled before anything waits.
class CancelledLoopTest : public ::testing::Test {
 protected:
  CancelledLoopTest() { token_.Cancel(Reason("interrupted by SIGINT")); }

  Result<HttpResponse> GetServer(bool follow_cancel) {
    return RoundTrip(loop_, daemon_.socket_path(), Get("/1.0"), kForever, follow_cancel);
  }

  TempDir dir_;
  fake::Daemon daemon_{dir_ / "unix.socket"};
  CancelToken token_;
  Loop loop_{token_};
};

}  // namespace

TEST_F(CancelledLoopTest, ACancelBeforeTheWaitSendsNothing) {
  auto reply = GetServer(true);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "interrupted by SIGINT");
  EXPECT_TRUE(daemon_.Requests().empty());
  EXPECT_FALSE(loop_.Sleep(kForever));
}

TEST_F(CancelledLoopTest, AnExchangeThatIgnoresTheTokenRunsAfterTheCancel) {
  auto reply = GetServer(false);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(daemon_.Requests().size(), 1u);
}

TEST(LoopTest, ACancelFromAnotherThreadEndsTheWaitForAReply) {
  TempDir dir;
  CancelToken token;
  Loop loop(token);
  const std::string path = dir / "unix.socket";
  {
    // The server cancels on its own thread once the whole request has reached it: the client
    // then waits for the reply, which never comes.
    SilentServer server(path, [&](int) { token.Cancel(Reason("interrupted by SIGTERM")); });
    auto reply = RoundTrip(loop, path, Get("/1.0"), std::nullopt);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "interrupted by SIGTERM");
  }
  // A second cancel changes nothing, and every later wait ends at once.
  token.Cancel(Reason("interrupted by SIGHUP"));
  EXPECT_FALSE(loop.Sleep(kForever));
  EXPECT_EQ(RoundTrip(loop, path, Get("/1.0"), kForever).error().message(),
            "interrupted by SIGTERM");
}

TEST(LoopTest, ACancelFromAnotherThreadEndsASleep) {
  CancelToken token;
  Loop loop(token);
  // The cancel may come before the sleep or during it; either way the sleep ends.
  std::thread canceller([&] { token.Cancel(Reason("interrupted by SIGINT")); });
  EXPECT_FALSE(loop.Sleep(kForever));
  canceller.join();
}

TEST(LoopTest, ACancelAfterTheWaitReachesOnlyTheTokenThenFollowed) {
  TempDir dir;
  fake::Daemon daemon(dir / "unix.socket");
  CancelToken run, teardown;
  Loop loop(run);
  ASSERT_TRUE(RoundTrip(loop, daemon.socket_path(), Get("/1.0"), kForever).ok());
  // The run's token is cancelled from another thread while nothing waits: the cancel posted to the
  // loop is still queued when the loop goes over to the teardown's token, and must not cut the
  // teardown's exchange short.
  std::thread([&] { run.Cancel(Reason("interrupted by SIGINT")); }).join();
  loop.SetCancel(teardown);
  auto reply = RoundTrip(loop, daemon.socket_path(), Get("/1.0"), kForever);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_TRUE(loop.Sleep(std::chrono::milliseconds(1)));
  // Going back to the cancelled token ends the waits again.
  loop.SetCancel(run);
  EXPECT_FALSE(loop.Sleep(kForever));
}

// An exchange that goes on beside the loop's other waits: the status line's question.
TEST(PendingExchangeTest, IsAnsweredWhileTheLoopRunsForAnotherWait) {
  TempDir dir;
  fake::Daemon daemon(dir / "unix.socket");
  Loop loop;
  std::optional<Result<HttpResponse>> got;
  auto question = PendingExchange::Start(loop, daemon.socket_path(), Get("/1.0"), kForever,
                                         [&](Result<HttpResponse> reply) { got = reply; });
  ASSERT_FALSE(got.has_value());
  // Another wait on the same loop, on the same thread.
  auto other = RoundTrip(loop, daemon.socket_path(), Get("/1.0/instances"), kForever);
  ASSERT_TRUE(other.ok()) << other.error().message();
  loop.RunUntil([&] { return got.has_value(); });
  ASSERT_TRUE(got->ok()) << got->error().message();
  EXPECT_EQ((*got)->status, 200u);
}

TEST(PendingExchangeTest, AFailureToConnectIsToldFromTheLoop) {
  TempDir dir;
  Loop loop;
  std::optional<Result<HttpResponse>> got;
  auto question = PendingExchange::Start(loop, dir / "absent.socket", Get("/1.0"), kForever,
                                         [&](Result<HttpResponse> reply) { got = reply; });
  EXPECT_FALSE(got.has_value());
  loop.RunUntil([&] { return got.has_value(); });
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(got->error().Is(ErrorKind::kNotSent)) << got->error().message();
}

// The reply has reached the client's socket, but the loop has not read it yet when the handle
// goes: the exchange's socket is closed (the server sees the client go) and the reply is never
// handed on, neither by the handle's end nor by the handlers that run after it.
TEST(PendingExchangeTest, EndingItUnansweredClosesItsSocketAndNeverAnswers) {
  TempDir dir;
  Loop loop;
  const std::string path = dir / "unix.socket";
  std::atomic<bool> asked = false;
  std::atomic<bool> may_answer = false;
  std::atomic<bool> replied = false;
  bool answered = false;
  {
    // The server only ends once the client has closed the connection.
    SilentServer server(path, [&](int fd) {
      asked = true;
      asked.notify_all();
      boost::asio::post(loop.context(), [] {});  // wakes the loop to look at `asked`
      may_answer.wait(false);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
      replied = ::write(fd, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
      replied.notify_all();
    });
    auto question = PendingExchange::Start(loop, path, Get("/1.0"), kForever,
                                           [&](Result<HttpResponse>) { answered = true; });
    loop.RunUntil([&] { return asked.load(); });
    // The loop does not run while the reply is written: it waits unread.
    may_answer = true;
    may_answer.notify_all();
    replied.wait(false);
    question.reset();
    EXPECT_FALSE(answered);
    // Whatever the end of the handle left for the loop runs now.
    loop.context().poll();
  }
  EXPECT_FALSE(answered);
  // The same exchange, left to run, is answered: the reply above was a whole one.
  {
    const std::string other = dir / "answering.socket";
    SilentServer server(other, [&](int fd) {
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
      EXPECT_EQ(::write(fd, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    });
    std::optional<Result<HttpResponse>> got;
    auto question = PendingExchange::Start(loop, other, Get("/1.0"), kForever,
                                           [&](Result<HttpResponse> reply) { got = reply; });
    loop.RunUntil([&] { return got.has_value(); });
    ASSERT_TRUE(got->ok()) << got->error().message();
    EXPECT_EQ((*got)->status, 200u);
  }
}
