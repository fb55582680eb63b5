/*
 * Opens WebSockets to the daemon and hands their asynchronous reads to callbacks. Opening starts a
 * connect and then a handshake for each target, runs the loop until none is pending, and sorts
 * each outcome into a stream, a refusal or an error. An open stream's state is shared between its
 * handle and the reads under way, so a read can end after the handle has gone. Every read result
 * passes through one function that turns it into a frame kind.
 */
#include "websocket.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <optional>

#include "lenient_stream.h"
#include "loop.h"
#include "silence.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Shared by the stream's handle and its reads under way: a read that ends after the handle has
// gone finds `closing` set, calls nothing and lets the state go.
struct WebSocket::Impl {
  Impl(Loop& l, DaemonAddress address) : loop(l), daemon(std::move(address)), ws(l.context()) {}

  void Shutdown() { ws.next_layer().inner().shutdown(); }

  Loop& loop;
  const DaemonAddress daemon;
  std::optional<std::chrono::seconds> silence;  // KeepAlive's limit
  websocket::stream<LenientStream> ws;
  bool closing = false;  // the handle has gone: no more callbacks
  beast::flat_buffer message;
  // What AsyncReadSome reads into; copied out only while the handle lives.
  std::unique_ptr<char[]> chunk;
  size_t chunk_size = 0;
  // Declared after the stream, so that it goes first; ended with the handle.
  std::optional<Loop::Hook> on_cancel{std::in_place, loop, [this] { Shutdown(); }};
};

namespace {

// Writes `error` only when it returns kFailed. A close with status 1000 gives kClosed, while 1001
// gives kFailed with "websocket closed with status 1001". A timeout is reported as the daemon's
// silence only once KeepAlive has set a limit.
WebSocket::Frame FrameOf(WebSocket::Impl& impl, const beast::error_code& ec, Error* error) {
  auto& ws = impl.ws;
  if (!ec) return ws.got_text() ? WebSocket::Frame::kText : WebSocket::Frame::kBinary;
  if (ec == websocket::error::closed && ws.reason().code == websocket::close_code::normal) {
    return WebSocket::Frame::kClosed;
  }
  if (ec == beast::error::timeout && impl.silence) {
    *error = NoAnswer(impl.daemon, *impl.silence);
  } else if (ec == websocket::error::closed) {
    *error = Error::New("websocket closed with status " +
                        std::to_string(static_cast<unsigned>(ws.reason().code)));
  } else {
    *error = Error::New(ec.message());
  }
  return WebSocket::Frame::kFailed;
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  // Set before the shutdown, so that a read ended by it finds the flag and returns without calling
  // back. The hook goes here too, as a read under way can keep the state alive well after this.
  impl_->closing = true;
  impl_->on_cancel.reset();
  impl_->Shutdown();
}

WebSocket::Opened WebSocket::Open(Loop& loop, const DaemonAddress& daemon,
                                  const std::string& target,
                                  std::optional<std::chrono::seconds> limit) {
  return std::move(OpenAll(loop, daemon, {target}, limit).front());
}

std::vector<WebSocket::Opened> WebSocket::OpenAll(Loop& loop, const DaemonAddress& daemon,
                                                  const std::vector<std::string>& targets,
                                                  std::optional<std::chrono::seconds> limit) {
  std::vector<Opened> out(targets.size());
  const std::string& socket_path = daemon.label();
  const std::string host = daemon.host();
  Result<asio::local::stream_protocol::endpoint> endpoint =
      asio::local::stream_protocol::endpoint();
  if (!daemon.remote()) endpoint = SocketEndpoint(daemon.socket_path());
  if (!endpoint.ok()) {
    for (auto& opened : out) opened.error = endpoint.error();
    return out;
  }
  // What one opening's handlers leave for the sorting below; `connected` tells a failed connect
  // from a failed handshake, as both store their error in `ec`.
  struct Pending {
    std::unique_ptr<Impl> impl;
    websocket::response_type response;
    beast::error_code ec;
    bool connected = false;
    bool done = false;
  };
  // Sized once and never resized: the handlers hold references to its elements and to `running`,
  // so this function must not return before the count is back at 0.
  std::vector<Pending> pending(targets.size());
  size_t running = 0;
  if (!loop.cancelled()) {
    for (size_t i = 0; i < targets.size(); ++i) {
      Pending& p = pending[i];
      p.impl = std::make_unique<Impl>(loop, daemon);
      auto& lower = p.impl->ws.next_layer().inner();
      // Set before the connect and not renewed when the handshake starts.
      if (limit) {
        lower.expires_after(*limit);
      } else {
        lower.expires_never();
      }
      // Each started opening lowers this exactly once, on a failed connect or at the end of its
      // handshake. With three targets and one failed connect it goes from 3 to 2, and the loop
      // runs on for the other two.
      ++running;
      auto connected = [&p, &running, &target = targets[i], &host](beast::error_code ec) {
        if (ec) {
          p.ec = ec;
          --running;
          return;
        }
        p.connected = true;
        p.impl->ws.async_handshake(p.response, host, target, [&p, &running](beast::error_code ec) {
          p.ec = ec;
          --running;
        });
      };
      if (daemon.remote()) {
        lower.AsyncConnectRemote(daemon.shared_remote(), connected);
      } else {
        lower.AsyncConnectLocal(asio::generic::stream_protocol::endpoint(*endpoint), connected);
      }
    }
  }
  // A cancel meanwhile shuts the sockets down through their hooks, which ends the handshakes.
  loop.RunUntil([&running] { return running == 0; });

  for (size_t i = 0; i < targets.size(); ++i) {
    Pending& p = pending[i];
    const std::string& target = targets[i];
    // Tested first because after an early cancel nothing was started and `impl` is null. A cancel
    // also discards streams whose handshake had already succeeded.
    if (loop.cancelled()) {
      out[i].error = loop.cancel().reason();
    } else if (!p.connected && daemon.remote()) {
      out[i].error = p.impl->ws.next_layer().inner().RemoteFailure();
    } else if (!p.connected) {
      out[i].error =
          Error::Wrap("connect " + socket_path, Error::New(p.ec.message(), ErrorKind::kNotSent));
    } else if (p.ec == websocket::error::upgrade_declined) {
      // A refusal leaves `error` unset, so callers have to look at `refusal` as well.
      HttpResponse refusal;
      refusal.status = p.response.result_int();
      refusal.reason = ReasonPhrase(refusal.status);
      refusal.body = std::move(p.response.body());
      out[i].refusal = std::move(refusal);
    } else if (p.ec) {
      out[i].error =
          Error::Wrap("websocket " + target,
                      Error::New(p.ec == beast::error::timeout ? "no answer from the daemon in time"
                                                               : p.ec.message()));
    } else {
      // The opening's deadline must not end a stream that is merely idle later; a message maximum
      // of 0 means no limit in Beast.
      p.impl->ws.next_layer().inner().expires_never();
      p.impl->ws.read_message_max(0);
      out[i].socket.reset(new WebSocket(std::move(p.impl)));
    }
  }
  return out;
}

void WebSocket::AsyncReadSome(char* data, size_t max, ReadDone done) {
  // The read goes to the stream's own buffer, because it may still be under way when the caller's
  // `data` has gone with the handle. The buffer only grows: after a `max` of 4096, one of 1024
  // reuses it.
  if (impl_->chunk_size < max) {
    impl_->chunk.reset(new char[max]);
    impl_->chunk_size = max;
  }
  impl_->ws.async_read_some(
      asio::buffer(impl_->chunk.get(), max),
      [impl = impl_, data, done = std::move(done)](const beast::error_code& ec, size_t size) {
        if (impl->closing) return;
        Error error;
        const Frame frame = FrameOf(*impl, ec, &error);
        if (size > 0) std::memcpy(data, impl->chunk.get(), size);
        done(frame, size, error);
      });
}

void WebSocket::AsyncReadMessage(std::string* out, size_t max_message, ReadDone done) {
  // This limit stays on the stream for later reads, those of AsyncReadSome included.
  impl_->ws.read_message_max(max_message);
  // Beast appends to the buffer, so the previous message has to be dropped first.
  impl_->message.clear();
  impl_->ws.async_read(impl_->message, [impl = impl_, out, done = std::move(done)](
                                           const beast::error_code& ec, size_t) {
    if (impl->closing) return;
    Error error;
    const Frame frame = FrameOf(*impl, ec, &error);
    if (frame == Frame::kBinary || frame == Frame::kText) {
      out->assign(static_cast<const char*>(impl->message.data().data()), impl->message.size());
    } else {
      out->clear();
    }
    done(frame, out->size(), error);
  });
}

void WebSocket::KeepAlive(std::chrono::seconds silence) {
  // Kept for FrameOf, which names this limit in its error; with 20 seconds, a ping goes out after
  // 10 silent ones.
  impl_->silence = silence;
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = websocket::stream_base::none();
  timeouts.idle_timeout = silence;
  timeouts.keep_alive_pings = true;
  impl_->ws.set_option(timeouts);
}

// Unlike the destructor, this leaves `closing` unset, so a read under way still reports its end to
// its callback.
void WebSocket::Shutdown() { impl_->Shutdown(); }
