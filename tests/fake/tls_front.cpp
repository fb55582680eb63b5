/*
 * Listens with TLS on a loopback port and sorts clients by certificate: a listed one has its
 * decrypted bytes relayed to the daemon's Unix socket, while the rest get fixed HTTP answers or,
 * in refusing mode, a failed handshake. `TlsFront` forwards to `Impl`, which sets everything up in
 * its constructor and then runs the `io_context` on one thread. Each accepted socket becomes a
 * `Session`, kept alive by the shared pointers in its pending handlers. Handlers all run on that
 * thread, so sessions take no locks; the counters are atomic because callers read them from
 * outside it.
 */
#include "tls_front.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <thread>

namespace fake {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Gives the first certificate of a PEM file, which the caller must free with `X509_free`. Null
// means either that the file did not open or that no certificate could be parsed from it.
X509* ReadCertificate(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return nullptr;
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return cert;
}

// One client connection: the handshake, then the relay to the daemon or the untrusted answers.
struct Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket socket, ssl::context& ctx, const std::string& daemon,
          const std::vector<X509*>& trusted, std::atomic<int>& trusted_count,
          std::atomic<int>& untrusted_count)
      : tls(std::move(socket), ctx),
        unix_socket(tls.get_executor()),
        daemon_socket(daemon),
        trusted_certs(trusted),
        trusted_connections(trusted_count),
        untrusted_connections(untrusted_count) {}

  // Needs a `shared_ptr` to own the session already, since `shared_from_this` throws otherwise;
  // this is why the constructor does not start the handshake.
  void Start() {
    error_code ignored;
    tls.next_layer().set_option(tcp::no_delay(true), ignored);
    tls.async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      if (ec) return self->Drain();
      // Returns a reference of our own, or null when the client sent no certificate; `X509_free`
      // below accepts both.
      X509* peer = SSL_get1_peer_certificate(self->tls.native_handle());
      bool trusted = false;
      // Trust means the very same certificate: another one from the same issuer does not match.
      for (X509* cert : self->trusted_certs)
        trusted = trusted || (peer && X509_cmp(peer, cert) == 0);
      X509_free(peer);
      if (!trusted) {
        ++self->untrusted_connections;
        return self->ServeUntrusted();
      }
      // Counted before the daemon is reached, so a connection that fails in the connect below is
      // included.
      ++self->trusted_connections;
      self->unix_socket.async_connect(asio::local::stream_protocol::endpoint(self->daemon_socket),
                                      [self](error_code ec) {
                                        if (ec) return self->Close();
                                        // The two directions run side by side, each with its own
                                        // buffer and one operation at a time: TLS has at most one
                                        // read and one write pending.
                                        self->FromClient();
                                        self->FromDaemon();
                                      });
    });
  }

  // What the client sends goes on to the daemon; once the daemon is gone, it is read and dropped,
  // so that the connection never closes with data unread (which would cut off what the daemon
  // sent last) until the client has closed it.
  void FromClient() {
    tls.async_read_some(asio::buffer(up), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) {
        self->client_done = true;
        error_code ignored;
        // Only the sending half is shut: the daemon sees the end of the input, while `FromDaemon`
        // can still deliver the rest of its answer.
        self->unix_socket.shutdown(asio::socket_base::shutdown_send, ignored);
        return self->CloseWhenDone();
      }
      if (self->daemon_gone) return self->FromClient();
      // The next read starts only when this write has ended, because both use `up`.
      asio::async_write(self->unix_socket, asio::buffer(self->up, n),
                        [self](error_code ec, size_t) {
                          if (ec) self->daemon_gone = true;
                          self->FromClient();
                        });
    });
  }

  // What the daemon sends goes on to the client, to its end; then the sending side is shut.
  void FromDaemon() {
    unix_socket.async_read_some(
        asio::buffer(down), [self = shared_from_this()](error_code ec, size_t n) {
          if (ec) {
            self->daemon_gone = true;
            error_code ignored;
            self->tls.next_layer().shutdown(asio::socket_base::shutdown_send, ignored);
            return self->CloseWhenDone();
          }
          asio::async_write(self->tls, asio::buffer(self->down, n), [self](error_code ec, size_t) {
            if (ec) {
              self->daemon_gone = true;
              // With the client unreachable there is nothing to wait for. Closing also cancels the
              // read pending in `FromClient`, whose handler then ends that loop.
              return self->Close();
            }
            self->FromDaemon();
          });
        });
  }

  // Both loops call this at their end, in either order; the later one closes.
  void CloseWhenDone() {
    if (client_done && daemon_gone) Close();
  }

  void ServeUntrusted() {
    // Each request is parsed into a fresh message, but `buffer` is kept, as it may already hold
    // the start of the next request.
    request = {};
    http::async_read(tls, buffer, request, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->Close();
      // "/1.0" and "/1.0?x=1" match; "/1.0/instances" does not, its fifth character being '/'. A
      // target shorter than four characters fails the comparison, so index 4 is never read out of
      // range.
      const bool root = self->request.method() == http::verb::get &&
                        self->request.target().substr(0, 4) == "/1.0" &&
                        (self->request.target().size() == 4 || self->request.target()[4] == '?');
      // A member rather than a local, because the asynchronous write uses it until its handler
      // runs.
      auto& res = self->response;
      res = {};
      res.version(11);
      res.set(http::field::content_type, "application/json");
      if (root) {
        res.result(http::status::ok);
        res.body() =
            R"({"type":"sync","status":"Success","status_code":200,"operation":"",)"
            R"("error_code":0,"error":"","metadata":{"api_extensions":[],"api_status":"stable",)"
            R"("api_version":"1.0","auth":"untrusted","public":false,"auth_methods":["tls"]}})";
      } else {
        res.result(http::status::forbidden);
        res.body() = R"({"type":"error","status":"","status_code":0,"operation":"",)"
                     R"("error_code":403,"error":"not authorized","metadata":null})";
      }
      res.keep_alive(self->request.keep_alive());
      // Sets the length header from the body, so it must follow the body's assignment.
      res.prepare_payload();
      http::async_write(self->tls, res, [self](error_code ec, size_t) {
        if (ec || !self->response.keep_alive()) return self->Close();
        self->ServeUntrusted();
      });
    });
  }

  // After a refused handshake (its alert sent): what the client still sends is read and dropped
  // until it closes, so that the connection never ends with data unread, which would reset it
  // before the client has read the alert.
  void Drain() {
    error_code ignored;
    tls.next_layer().shutdown(asio::socket_base::shutdown_send, ignored);
    tls.next_layer().async_read_some(asio::buffer(up),
                                     [self = shared_from_this()](error_code ec, size_t) {
                                       if (ec) return self->Close();
                                       self->Drain();
                                     });
  }

  // May run more than once for a session; errors from sockets already closed are ignored. Pending
  // operations end with an error, and their handlers release the session.
  void Close() {
    error_code ignored;
    tls.next_layer().shutdown(asio::socket_base::shutdown_both, ignored);
    tls.next_layer().close(ignored);
    unix_socket.close(ignored);
  }

  // Must stay declared before `unix_socket`, which is initialised with its executor.
  ssl::stream<tcp::socket> tls;
  asio::local::stream_protocol::socket unix_socket;
  const std::string daemon_socket;
  bool client_done = false;
  // Also set when a write to either side fails, not just at the end of the daemon's output.
  bool daemon_gone = false;
  const std::vector<X509*>& trusted_certs;
  std::atomic<int>& trusted_connections;
  std::atomic<int>& untrusted_connections;
  char up[16384];
  char down[16384];
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::response<http::string_body> response;
};

}  // namespace

struct TlsFront::Impl {
  // On failure it returns early with `listen_error` set, `port` still 0 and no thread started.
  Impl(std::string socket, const std::string& cert, const std::string& key,
       const std::vector<std::string>& trusted_files, bool refuse)
      : daemon_socket(std::move(socket)), ctx(ssl::context::tls_server), acceptor(ioc) {
    error_code ec;
    ctx.use_certificate_chain_file(cert, ec);
    if (!ec) ctx.use_private_key_file(key, ssl::context::pem, ec);
    if (ec) {
      listen_error = "server certificate or key: " + ec.message();
      return;
    }
    // Any client certificate is taken: trust is decided after the handshake, as Incus does;
    // or only a trusted one, in the handshake.
    ctx.set_verify_mode(refuse ? ssl::verify_peer | ssl::verify_fail_if_no_peer_cert
                               : ssl::verify_peer);
    // OpenSSL calls this for the certificates of the chain, and the result given here replaces its
    // own verdict. In refusing mode issuers (depth above 0) pass, so the client's own certificate
    // at depth 0 decides.
    ctx.set_verify_callback([this, refuse](bool, ssl::verify_context& v) {
      if (!refuse) return true;
      X509* cert = X509_STORE_CTX_get_current_cert(v.native_handle());
      if (X509_STORE_CTX_get_error_depth(v.native_handle()) > 0) return true;
      for (X509* c : trusted) {
        if (cert && X509_cmp(cert, c) == 0) return true;
      }
      return false;
    });
    // Sessions may be resumed, as Incus lets them be.
    static const unsigned char kContext[] = "fake-incusd";
    // While client certificates are requested, OpenSSL fails a resumption attempt if the server
    // has no session ID context. The length leaves out the terminating null.
    SSL_CTX_set_session_id_context(ctx.native_handle(), kContext, sizeof kContext - 1);
    for (const std::string& file : trusted_files) {
      // A file that yields no certificate is skipped without an error, so its client counts as
      // untrusted.
      if (X509* c = ReadCertificate(file)) trusted.push_back(c);
    }
    acceptor.open(tcp::v4(), ec);
    // Port 0 lets the system pick a free one, which is read back once listening.
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      listen_error = "listen: " + ec.message();
      return;
    }
    port = acceptor.local_endpoint().port();
    // Must come before `run`, which returns at once when no work is pending. `trusted` is complete
    // by now and stays unchanged while the thread runs.
    Accept();
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    // The order matters: sessions compare against these certificates on the thread, so it must
    // have ended before they are freed.
    ioc.stop();
    if (thread.joinable()) thread.join();
    for (X509* c : trusted) X509_free(c);
  }

  void Accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Session>(std::move(socket), ctx, daemon_socket, trusted, trusted_count,
                                untrusted_count)
          ->Start();
      Accept();
    });
  }

  const std::string daemon_socket;
  // Declared early so that it is destroyed after the acceptor and the certificate list. Sessions
  // still held by pending handlers go with it, so their destruction must not touch the references
  // they keep.
  asio::io_context ioc;
  ssl::context ctx;
  tcp::acceptor acceptor;
  std::vector<X509*> trusted;
  std::string listen_error;
  uint16_t port = 0;
  std::atomic<int> trusted_count{0};
  std::atomic<int> untrusted_count{0};
  std::thread thread;
};

TlsFront::TlsFront(std::string daemon_socket, std::string cert_file, std::string key_file,
                   std::vector<std::string> trusted, bool refuse_at_handshake)
    : impl_(std::make_unique<Impl>(std::move(daemon_socket), cert_file, key_file, trusted,
                                   refuse_at_handshake)) {}
// Defined here because `unique_ptr` needs the complete `Impl` to delete it.
TlsFront::~TlsFront() = default;
uint16_t TlsFront::port() const { return impl_->port; }
// Written only during construction, so it can be read without a lock.
const std::string& TlsFront::listen_error() const { return impl_->listen_error; }
int TlsFront::TrustedConnections() const { return impl_->trusted_count.load(); }
int TlsFront::UntrustedConnections() const { return impl_->untrusted_count.load(); }

}  // namespace fake
