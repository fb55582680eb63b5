// The server side of one websocket of the fake daemon, served on the connection's own thread.
//
// A session reads and discards whatever the client sends (so that pings and close frames are
// answered) while one writer sends queued items in order. Other threads reach a session only
// through its WsHandle, which hands work to the session's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace fake {

// One thing for a session's writer to do.
struct WsItem {
  enum class Kind {
    kText,    // a text message with `data`
    kBinary,  // a binary message with `data`
    kPing,    // a ping frame with `data` (at most 125 bytes)
    kClose,   // a close frame with status 1000, then the end
    kDrop,    // drop the connection without any frame
    kLinger,  // end the sending side without any frame; the session ends when the client closes
    kHold,    // send nothing more, and leave the connection open until the client closes it
  };
  Kind kind = Kind::kText;
  std::string data;
};

class WsSession;

// Lets other threads hand work to a session for as long as it runs.
class WsHandle {
 public:
  // Runs `fn` on the session's thread; does nothing once the session has ended.
  void Post(std::function<void(WsSession&)> fn);

 private:
  friend class WsSession;
  std::mutex mu_;
  WsSession* session_ = nullptr;
  boost::asio::io_context* ioc_ = nullptr;
};

class WsSession {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  // Adds more items to the queue when it runs dry; returns false once it has nothing more.
  using Refill = std::function<bool(std::deque<WsItem>&)>;

  // `socket` must belong to `ioc`, which only this session's thread runs.
  WsSession(boost::asio::io_context& ioc, Socket socket);
  ~WsSession();
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  // Completes the upgrade that `req` asks for (blocking).
  boost::beast::error_code Accept(const Request& req);
  std::shared_ptr<WsHandle> handle() const { return handle_; }

  // Before Run, or on the session's thread:
  void set_drop_after(int messages) { drop_after_ = messages; }  // -1: never
  void set_ping_interval(std::chrono::milliseconds every) { ping_interval_ = every; }
  void Enqueue(WsItem item);
  void Start(Refill refill);  // sends what `refill` produces once the queue is empty
  void Drop();                // ends the connection at once, without a close frame
  void Hold();                // sends nothing more; the session ends when the client closes

  // Serves until the connection has ended or the io_context is stopped.
  void Run();

 private:
  void Read();
  void Pump();
  void SchedulePing();

  boost::asio::io_context& ioc_;
  boost::beast::websocket::stream<Socket> ws_;
  boost::beast::flat_buffer rd_buf_;
  boost::asio::steady_timer ping_timer_;
  std::shared_ptr<WsHandle> handle_ = std::make_shared<WsHandle>();
  std::deque<WsItem> queue_;
  Refill refill_;
  std::string current_;
  std::chrono::milliseconds ping_interval_{0};
  int drop_after_ = -1;
  int sent_ = 0;
  bool writing_ = false;
  bool done_ = false;        // nothing more is written
  bool read_ended_ = false;  // the client's side has ended
  bool winding_up_ = false;  // Run is cleaning up
};

}  // namespace fake
