/*
 * Runs one server-side websocket as chains of asynchronous handlers on a single io_context. The
 * expected order is construction, Accept, then settings and first items, then Run, which blocks.
 * Run starts a read loop, an optional ping timer and Pump, which takes one item at a time and is
 * called again by each finished write. Once done_ is set no new write starts, but the pending read
 * keeps Run going until the connection ends.
 */
#include "ws_session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <utility>

namespace fake {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

void WsHandle::Post(std::function<void(WsSession&)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (session_ == nullptr) return;
  WsSession* session = session_;
  // Posting under the lock ensures that, once Run has cleared session_ under the same lock,
  // earlier work is already queued. Run's last poll then executes it while the session still
  // exists.
  boost::asio::post(*ioc_, [session, fn = std::move(fn)] { fn(*session); });
}

WsSession::WsSession(boost::asio::io_context& ioc, Socket socket)
    : ioc_(ioc), ws_(std::move(socket)), ping_timer_(ioc) {
  std::lock_guard<std::mutex> lock(handle_->mu_);
  handle_->session_ = this;
  handle_->ioc_ = &ioc_;
}

WsSession::~WsSession() {
  std::lock_guard<std::mutex> lock(handle_->mu_);
  handle_->session_ = nullptr;
}

beast::error_code WsSession::Accept(const Request& req) {
  ws_.auto_fragment(false);
  ws_.read_message_max(1 << 20);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  beast::error_code ec;
  ws_.accept(req, ec);
  return ec;
}

void WsSession::Enqueue(WsItem item) {
  if (done_) return;
  queue_.push_back(std::move(item));
  Pump();
}

void WsSession::Start(Refill refill) {
  if (done_) return;
  refill_ = std::move(refill);
  Pump();
}

void WsSession::Drop() {
  done_ = true;
  queue_.clear();
  refill_ = nullptr;
  ping_timer_.cancel();
  beast::error_code ec;
  // Shutting down instead of closing lets the pending read finish with an error, which leaves the
  // io_context without work and ends Run.
  beast::get_lowest_layer(ws_).shutdown(Socket::shutdown_both, ec);
}

void WsSession::Hold() {
  done_ = true;
  queue_.clear();
  refill_ = nullptr;
  ping_timer_.cancel();
}

void WsSession::Run() {
  // A limit of 0 drops the connection before anything is read or written.
  if (drop_after_ == 0) {
    Drop();
  } else {
    Read();
    SchedulePing();
    Pump();
  }
  ioc_.run();

  // Stopped, or nothing left to do: cancel whatever is pending and let its handlers finish
  // while this session still exists.
  {
    std::lock_guard<std::mutex> lock(handle_->mu_);
    handle_->session_ = nullptr;
  }
  winding_up_ = true;
  done_ = true;
  queue_.clear();
  refill_ = nullptr;
  ping_timer_.cancel();
  beast::error_code ec;
  beast::get_lowest_layer(ws_).close(ec);
  // A context whose run() has returned counts as stopped, and poll() would do nothing without this
  // restart.
  ioc_.restart();
  ioc_.poll();
}

void WsSession::Read() {
  ws_.async_read(rd_buf_, [this](beast::error_code ec, std::size_t) {
    if (ec || winding_up_) {
      read_ended_ = true;
      ping_timer_.cancel();
      return;
    }
    rd_buf_.clear();
    Read();
  });
}

void WsSession::Pump() {
  if (writing_ || done_ || winding_up_) return;
  if (queue_.empty() && refill_) {
    // A false result may still come with items; they are sent, but the refill is not asked again.
    if (!refill_(queue_)) refill_ = nullptr;
  }
  if (queue_.empty()) return;
  WsItem item = std::move(queue_.front());
  queue_.pop_front();

  switch (item.kind) {
    case WsItem::Kind::kDrop:
      Drop();
      return;
    case WsItem::Kind::kHold:
      Hold();
      return;
    case WsItem::Kind::kLinger: {
      done_ = true;
      queue_.clear();
      refill_ = nullptr;
      beast::error_code ec;
      // Only the sending side ends, so the read loop goes on until the client closes.
      beast::get_lowest_layer(ws_).shutdown(Socket::shutdown_send, ec);
      return;
    }
    case WsItem::Kind::kPing:
      writing_ = true;
      ws_.async_ping(websocket::ping_data(item.data.data(), item.data.size()),
                     [this](beast::error_code ec) {
                       writing_ = false;
                       if (ec) {
                         Drop();
                         return;
                       }
                       Pump();
                     });
      return;
    case WsItem::Kind::kClose:
      writing_ = true;
      done_ = true;
      ws_.async_close(websocket::close_code::normal, [this](beast::error_code) {
        writing_ = false;
        Drop();
      });
      return;
    case WsItem::Kind::kText:
    case WsItem::Kind::kBinary:
      break;
  }

  if (drop_after_ >= 0 && sent_ >= drop_after_) {
    Drop();
    return;
  }
  // async_write does not copy its buffer, so the data moves to a member that outlives this call.
  // writing_ keeps Pump from replacing it before the handler runs.
  current_ = std::move(item.data);
  ws_.text(item.kind == WsItem::Kind::kText);
  writing_ = true;
  ws_.async_write(boost::asio::buffer(current_), [this](beast::error_code ec, std::size_t) {
    writing_ = false;
    if (ec) {
      Drop();
      return;
    }
    ++sent_;
    if (drop_after_ >= 0 && sent_ >= drop_after_) {
      Drop();
      return;
    }
    Pump();
  });
}

void WsSession::SchedulePing() {
  if (ping_interval_.count() <= 0 || done_ || read_ended_ || winding_up_) return;
  ping_timer_.expires_after(ping_interval_);
  ping_timer_.async_wait([this](beast::error_code ec) {
    // Cancelling the timer arrives here as an error, which ends the chain of pings.
    if (ec || done_ || read_ended_ || winding_up_) return;
    Enqueue({WsItem::Kind::kPing, {}});
    SchedulePing();
  });
}

}  // namespace fake
