// The lower layer of the daemon's WebSockets: the stream to the daemon (daemon_stream.h), whose
// writes do not fail once the peer has gone.
//
// The daemon pings a command's streams when they connect and closes each output stream right
// after its last message. A ping still waiting in our receive buffer is answered with a pong when
// it is read; if the daemon has closed by then, the pong fails, and a failing write ends the read
// and drops the messages still to be read. The client sends nothing else after the handshake, so
// counting a write to a vanished peer as done loses nothing and keeps every byte of output.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <utility>

#include "daemon_stream.h"

class LenientStream {
 public:
  using inner_type = DaemonStream;
  using executor_type = inner_type::executor_type;

  explicit LenientStream(boost::asio::io_context& ioc) : inner_(ioc) {}

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  inner_type& inner() { return inner_; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return inner_.read_some(buffers, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    return write_some(buffers, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    const size_t n = inner_.write_some(buffers, ec);
    if (ec == boost::asio::error::broken_pipe || ec == boost::asio::error::connection_reset) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    return n;
  }
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return inner_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    const size_t size = boost::asio::buffer_size(buffers);
    inner_.async_write_some(buffers, [size, h = std::forward<Handler>(handler)](
                                         boost::system::error_code ec, size_t n) mutable {
      if (ec == boost::asio::error::broken_pipe || ec == boost::asio::error::connection_reset) {
        ec = {};
        n = size;
      }
      h(ec, n);
    });
  }

  // Ending the connection shuts the socket down but leaves the descriptor open until the stream
  // is destroyed, so that the stream's owner decides when it goes.
  friend void beast_close_socket(LenientStream& stream) {
    boost::system::error_code ec;
    stream.inner_.raw().socket().shutdown(boost::asio::socket_base::shutdown_both, ec);
  }
  friend void teardown(boost::beast::role_type, LenientStream& stream,
                       boost::system::error_code& ec) {
    stream.inner_.raw().socket().shutdown(boost::asio::socket_base::shutdown_both, ec);
    if (ec == boost::asio::error::not_connected) ec = {};
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type, LenientStream& stream, Handler&& handler) {
    boost::system::error_code ec;
    stream.inner_.raw().socket().shutdown(boost::asio::socket_base::shutdown_both, ec);
    boost::asio::post(stream.get_executor(), [h = std::forward<Handler>(handler)]() mutable {
      h(boost::system::error_code());
    });
  }

 private:
  inner_type inner_;
};
