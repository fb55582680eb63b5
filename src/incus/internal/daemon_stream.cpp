/*
 * Connects a stream to the daemon and reports the outcome through one stored callback. A remote
 * connect walks a list of addresses: TryTarget opens a socket to one endpoint, then runs the TLS
 * handshake and the certificate check; Attempted records a failure and posts the next address, and
 * Finish hands over the result. These steps share remote_, done_ and failures_, so a stream
 * carries one remote connect at a time, and RemoteFailure reads what the latest one left.
 */
#include "daemon_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using generic = asio::generic::stream_protocol;

void DaemonStream::AsyncConnectLocal(const generic::endpoint& endpoint, Done done) {
  beast::error_code ec;
  raw_.socket().open(endpoint.protocol(), ec);
  if (ec) {
    // Posted, so that done never runs inside this call, just as with async_connect.
    asio::post(raw_.get_executor(), [done = std::move(done), ec] { done(ec); });
    return;
  }
  raw_.async_connect(endpoint, std::move(done));
}

void DaemonStream::AsyncConnectRemote(std::shared_ptr<const TlsRemote> remote, Done done) {
  remote_ = std::move(remote);
  done_ = std::move(done);
  failures_.clear();
  TryTarget(0, 0);
}

Error DaemonStream::RemoteFailure() const {
  std::string why;
  for (const std::string& failure : failures_) why += (why.empty() ? "" : "; ") + failure;
  if (why.empty()) why = "not connected";
  return Error::New(RemoteLabel(remote_ ? remote_->config.name : "") + ": " + why,
                    ErrorKind::kNotSent);
}

void DaemonStream::Finish(beast::error_code ec) {
  // Taken out first: the callback may start another connect that sets done_, and a second Finish
  // finds nothing to call.
  auto done = std::move(done_);
  done_ = nullptr;
  if (!done) return;
  done(ec);
  // The callback may hold this stream's owner: it goes only once this handler has returned.
  asio::post(raw_.get_executor(), [done = std::move(done)] {});
}

void DaemonStream::Attempted(size_t target, const std::string& failure,
                             const beast::error_code& ec) {
  failures_.push_back(remote_->targets[target].address.text + ": " + failure);
  // A close or the time limit ends the whole connect, not just this address.
  if (stopped_ || ec == asio::error::operation_aborted || ec == beast::error::timeout) {
    return Finish(ec);
  }
  // Each address is tried once, at its first endpoint that answers; the next one from the loop,
  // once the handler of this attempt's TLS stream has returned.
  asio::post(raw_.get_executor(), [this, target] { TryTarget(target + 1, 0); });
}

void DaemonStream::TryTarget(size_t target, size_t endpoint) {
  // A close or shutdown may have come while this call was waiting in the loop.
  if (stopped_) return Finish(asio::error::operation_aborted);
  const auto& targets = remote_->targets;
  // Passes over addresses without endpoints. With 2, 0 and 1 endpoints and no answers, the calls
  // run (0,0), (0,1), (1,0); the second address then adds its stored failure and the loop moves on
  // to (2,0).
  while (target < targets.size() && endpoint >= targets[target].endpoints.size()) {
    if (endpoint == 0)
      failures_.push_back(targets[target].address.text + ": " + targets[target].failure);
    ++target;
    endpoint = 0;
  }
  if (target == targets.size()) return Finish(asio::error::host_unreachable);
  // The TLS stream refers to raw_, so it goes before the socket under it is replaced; a fresh
  // socket is needed because the next endpoint may be of another IP family.
  tls_.reset();
  beast::error_code ec;
  raw_.socket().close(ec);
  const generic::endpoint ep(targets[target].endpoints[endpoint]);
  raw_.socket().open(ep.protocol(), ec);
  if (ec) return Attempted(target, ec.message(), ec);
  raw_.async_connect(ep, [this, target, endpoint](beast::error_code ec) {
    const auto& targets = remote_->targets;
    if (ec) {
      // Another endpoint of the same address may answer.
      if (!stopped_ && ec != beast::error::timeout && ec != asio::error::operation_aborted &&
          endpoint + 1 < targets[target].endpoints.size()) {
        return TryTarget(target, endpoint + 1);
      }
      return Attempted(target, ec == beast::error::timeout ? "no answer in time" : ec.message(),
                       ec);
    }
    // Small writes (a request, a WebSocket's frames) go out at once.
    beast::error_code ignored;
    raw_.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    tls_.emplace(raw_, *remote_->context);
    const std::string& host = targets[target].address.host;
    beast::error_code not_ip;
    asio::ip::make_address(host, not_ip);
    // Server name indication carries host names only, so an IP address is left out.
    if (not_ip) SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str());
    if (const auto& kept = remote_->sessions->session) {
      // SSL_set_session takes its own reference, so the slot may be refilled during this
      // connection.
      SSL_set_session(tls_->native_handle(), kept.get());
    }
    if (!remote_->pinned) {
      // The CAs' certificate must name the address's host (or IP address).
      X509_VERIFY_PARAM* param = SSL_get0_param(tls_->native_handle());
      if (not_ip) {
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      }
    }
    tls_->async_handshake(ssl::stream_base::client, [this, target](beast::error_code ec) {
      if (ec) {
        std::string why = "TLS handshake: ";
        const long verify = SSL_get_verify_result(tls_->native_handle());
        if (ec == beast::error::timeout) {
          why += "no answer in time";
        } else if (verify != X509_V_OK) {
          why = "the server's certificate is not trusted: ";
          why += X509_verify_cert_error_string(verify);
        } else {
          why += ec.message() + " (client certificate " + remote_->config.client_cert + ")";
        }
        ERR_clear_error();
        return Attempted(target, why, ec);
      }
      if (remote_->pinned) {
        // The call gives a reference that must be freed here; X509_free accepts null, which is
        // what a missing certificate gives.
        X509* peer = SSL_get1_peer_certificate(tls_->native_handle());
        const bool same = peer && X509_cmp(peer, remote_->pinned.get()) == 0;
        X509_free(peer);
        if (!same) {
          // The handshake has passed, yet this address counts as failed and the next one is tried.
          return Attempted(
              target, "the server's certificate is not the one in " + remote_->config.server_cert,
              asio::error::access_denied);
        }
      }
      Finish({});
    });
  });
}
