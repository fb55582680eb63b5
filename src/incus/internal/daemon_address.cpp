#include "daemon_address.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>

#include "daemon_stream.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;

DaemonAddress::DaemonAddress(std::shared_ptr<const TlsRemote> remote)
    : remote_(std::move(remote)), label_(RemoteLabel(remote_->config.name)) {}

std::string DaemonAddress::host() const {
  if (!remote_ || remote_->config.addresses.empty()) return "unix.socket";
  const RemoteAddress& first = remote_->config.addresses.front();
  const bool v6 = first.host.find(':') != std::string::npos;
  return (v6 ? "[" + first.host + "]" : first.host) + ":" + first.port;
}

namespace {

// The certificate in the PEM file at `path`, or null.
std::shared_ptr<X509> ReadCertificate(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return nullptr;
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return std::shared_ptr<X509>(cert, X509Free());
}

// Where a context keeps its remote's session slot (Asio keeps its own callback as the context's
// application data).
int SlotIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Keeps a copy of the session that the server has just given in the remote's slot: the
// connection's own is no longer offered once the connection ends without TLS's closing message.
int KeepSession(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<TlsSessionSlot*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SlotIndex()));
  if (!slot) return 0;
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) slot->session.reset(copy);
  return 0;  // the connection keeps its own
}

// OpenSSL's reason for the last failure, without anything of the data it read.
std::string OpenSslReason(const boost::system::error_code& ec) {
  std::string reason = ec.message();
  ERR_clear_error();
  return reason;
}

}  // namespace

Result<DaemonAddress> RemoteAddressOf(const RemoteConfig& config) {
  const std::string label = RemoteLabel(config.name);
  auto remote = std::make_shared<TlsRemote>();
  remote->config = config;
  remote->context = std::make_shared<ssl::context>(ssl::context::tls_client);
  ssl::context& ctx = *remote->context;
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  // A key with a passphrase is refused, never asked for on the terminal.
  ctx.set_password_callback([](size_t, ssl::context::password_purpose) { return std::string(); });
  boost::system::error_code ec;
  ctx.use_certificate_chain_file(config.client_cert, ec);
  if (ec) {
    return Error::New(label + ": client certificate " + config.client_cert +
                      " cannot be used: " + OpenSslReason(ec));
  }
  ctx.use_private_key_file(config.client_key, ssl::context::pem, ec);
  if (ec && ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
    ERR_clear_error();
    return Error::New(label + ": client key " + config.client_key +
                      " does not belong to the certificate " + config.client_cert);
  }
  if (ec) {
    return Error::New(label + ": client key " + config.client_key +
                      " cannot be used: " + OpenSslReason(ec));
  }
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    ERR_clear_error();
    return Error::New(label + ": client key " + config.client_key +
                      " does not belong to the certificate " + config.client_cert);
  }
  if (!config.server_cert.empty()) {
    remote->pinned = ReadCertificate(config.server_cert);
    if (!remote->pinned) {
      ERR_clear_error();
      return Error::New(label + ": server certificate " + config.server_cert +
                        " is not a PEM certificate");
    }
    // The pinned certificate is compared as a whole once the handshake is done.
    ctx.set_verify_mode(ssl::verify_none);
  } else {
    ctx.set_default_verify_paths(ec);
    if (ec) return Error::New(label + ": the system's CAs: " + OpenSslReason(ec));
    ctx.set_verify_mode(ssl::verify_peer);
  }
  SSL_CTX_set_ex_data(ctx.native_handle(), SlotIndex(), remote->sessions.get());
  SSL_CTX_set_session_cache_mode(ctx.native_handle(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.native_handle(), KeepSession);
  asio::io_context ioc;
  asio::ip::tcp::resolver resolver(ioc);
  for (const RemoteAddress& address : config.addresses) {
    TlsRemote::Target target;
    target.address = address;
    auto found = resolver.resolve(address.host, address.port, ec);
    if (ec) {
      target.failure = ec.message();
    } else {
      for (const auto& entry : found) target.endpoints.push_back(entry.endpoint());
      if (target.endpoints.empty()) target.failure = "no address found for " + address.host;
    }
    remote->targets.push_back(std::move(target));
  }
  return DaemonAddress(std::shared_ptr<const TlsRemote>(std::move(remote)));
}
