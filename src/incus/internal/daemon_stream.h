// The byte stream to the daemon: a Unix-domain socket, or a TCP connection with TLS on it. Its
// time limit is the lower socket's (beast::basic_stream), and applies to the handshake as well.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon_address.h"
#include "error.h"
#include "remote_config.h"

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};

// The last TLS session the server gave, offered again on the next connection so that its
// handshake is the short one.
struct TlsSessionSlot {
  std::unique_ptr<SSL_SESSION, SessionFree> session;
};

struct TlsRemote {
  RemoteConfig config;
  std::shared_ptr<boost::asio::ssl::context> context;
  std::shared_ptr<X509> pinned;  // the server's certificate; null: the system's CAs decide
  std::unique_ptr<TlsSessionSlot> sessions = std::make_unique<TlsSessionSlot>();
  // The endpoints of each address, or why it has none.
  struct Target {
    RemoteAddress address;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    std::string failure;
  };
  std::vector<Target> targets;
};

class DaemonStream {
 public:
  using Raw = boost::beast::basic_stream<boost::asio::generic::stream_protocol>;
  using executor_type = Raw::executor_type;
  using Done = std::function<void(boost::beast::error_code)>;

  explicit DaemonStream(boost::asio::io_context& ioc) : raw_(ioc) {}
  DaemonStream(const DaemonStream&) = delete;
  DaemonStream& operator=(const DaemonStream&) = delete;

  executor_type get_executor() noexcept { return raw_.get_executor(); }
  Raw& raw() { return raw_; }

  void expires_after(std::chrono::steady_clock::duration d) { raw_.expires_after(d); }
  // From now on each read and each write must move a byte within `limit`: a limit on silence,
  // not on a whole exchange. Unset: only expires_after applies.
  void set_silence(std::optional<std::chrono::steady_clock::duration> limit) { silence_ = limit; }
  void expires_never() { raw_.expires_never(); }
  // Closes the socket: what is under way fails, and a connect tries no further address.
  void close() {
    stopped_ = true;
    raw_.close();
  }
  // Shuts the socket down both ways and cancels what is under way; the descriptor stays.
  void shutdown() {
    stopped_ = true;
    boost::system::error_code ec;
    raw_.socket().shutdown(boost::asio::socket_base::shutdown_both, ec);
    raw_.socket().cancel(ec);
  }

  // Connects to the local socket at `path` (its endpoint made by the caller).
  void AsyncConnectLocal(const boost::asio::generic::stream_protocol::endpoint& endpoint,
                         Done done);
  // Connects to the remote's addresses in turn until one answers and its TLS handshake passes.
  // On failure, `RemoteFailure()` says why, naming the remote and each address tried.
  void AsyncConnectRemote(std::shared_ptr<const TlsRemote> remote, Done done);
  Error RemoteFailure() const;

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (silence_) raw_.expires_after(*silence_);
    if (!tls_) return raw_.async_read_some(buffers, std::forward<Handler>(handler));
    // A peer that closes without TLS's own end marker has ended the stream all the same.
    tls_->async_read_some(buffers, [h = std::forward<Handler>(handler)](
                                       boost::system::error_code ec, size_t n) mutable {
      if (ec == boost::asio::ssl::error::stream_truncated) ec = boost::asio::error::eof;
      h(ec, n);
    });
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (silence_) raw_.expires_after(*silence_);
    if (!tls_) return raw_.async_write_some(buffers, std::forward<Handler>(handler));
    tls_->async_write_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return tls_ ? tls_->read_some(buffers, ec) : raw_.read_some(buffers, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return tls_ ? tls_->write_some(buffers, ec) : raw_.write_some(buffers, ec);
  }

 private:
  void TryTarget(size_t target, size_t endpoint);
  void Attempted(size_t target, const std::string& failure, const boost::beast::error_code& ec);
  void Finish(boost::beast::error_code ec);

  Raw raw_;
  std::optional<boost::asio::ssl::stream<Raw&>> tls_;
  std::shared_ptr<const TlsRemote> remote_;
  Done done_;
  bool stopped_ = false;
  std::optional<std::chrono::steady_clock::duration> silence_;
  std::vector<std::string> failures_;
};
