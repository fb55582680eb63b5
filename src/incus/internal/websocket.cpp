#include "websocket.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "lenient_stream.h"
#include "run_async.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct WebSocket::Impl {
  asio::io_context& ioc = ThreadContext();
  websocket::stream<LenientStream> ws{ioc};
  int fd = -1;
  std::atomic<bool> shut{false};
  CancelToken::Registration on_cancel;  // released before the stream closes
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

WebSocket::Opened WebSocket::Open(const std::string& socket_path, const std::string& target,
                                  std::optional<std::chrono::seconds> limit,
                                  const CancelToken& cancel) {
  return std::move(OpenAll(socket_path, {target}, limit, cancel).front());
}

std::vector<WebSocket::Opened> WebSocket::OpenAll(const std::string& socket_path,
                                                  const std::vector<std::string>& targets,
                                                  std::optional<std::chrono::seconds> limit,
                                                  const CancelToken& cancel) {
  std::vector<Opened> out(targets.size());
  auto endpoint = SocketEndpoint(socket_path);
  if (!endpoint.ok()) {
    for (auto& opened : out) opened.error = endpoint.error();
    return out;
  }
  struct Pending {
    std::unique_ptr<Impl> impl = std::make_unique<Impl>();
    websocket::response_type response;
    beast::error_code ec;
    bool connected = false;
  };
  std::vector<Pending> pending(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    Pending& p = pending[i];
    auto& lower = p.impl->ws.next_layer().inner();
    beast::error_code open_ec;
    lower.socket().open(asio::local::stream_protocol(), open_ec);
    if (open_ec) {
      p.ec = open_ec;
      continue;
    }
    p.impl->fd = lower.socket().native_handle();
    p.impl->on_cancel = cancel.ShutDownOnCancel(p.impl->fd);
    if (limit) {
      lower.expires_after(*limit);
    } else {
      lower.expires_never();
    }
    lower.async_connect(*endpoint, [&p, &target = targets[i]](beast::error_code ec) {
      if (ec) {
        p.ec = ec;
        return;
      }
      p.connected = true;
      p.impl->ws.async_handshake(p.response, "unix.socket", target,
                                 [&p](beast::error_code ec) { p.ec = ec; });
    });
  }
  auto& ioc = ThreadContext();
  ioc.restart();
  ioc.run();

  for (size_t i = 0; i < targets.size(); ++i) {
    Pending& p = pending[i];
    const std::string& target = targets[i];
    if (cancel.cancelled()) {
      out[i].error = cancel.reason();
    } else if (!p.connected) {
      out[i].error =
          Error::New("connect " + socket_path + ": " + p.ec.message(), ErrorKind::kNotSent);
    } else if (p.ec == websocket::error::upgrade_declined) {
      HttpResponse refusal;
      refusal.status = p.response.result_int();
      refusal.reason = ReasonPhrase(refusal.status);
      refusal.body = std::move(p.response.body());
      out[i].refusal = std::move(refusal);
    } else if (p.ec == beast::error::timeout) {
      out[i].error = Error::New("websocket " + target + ": no answer from the daemon in time");
    } else if (p.ec) {
      out[i].error = Error::New("websocket " + target + ": " + p.ec.message());
    } else {
      p.impl->ws.next_layer().inner().expires_never();
      p.impl->ws.read_message_max(0);
      out[i].socket.reset(new WebSocket(std::move(p.impl)));
    }
  }
  return out;
}

WebSocket::Frame WebSocket::ReadSome(char* data, size_t max, size_t* size, Error* error) {
  beast::error_code ec;
  *size = impl_->ws.read_some(asio::buffer(data, max), ec);
  if (!ec) return impl_->ws.got_text() ? Frame::kText : Frame::kBinary;
  if (ec == websocket::error::closed && impl_->ws.reason().code == websocket::close_code::normal) {
    return Frame::kClosed;
  }
  if (error) {
    if (ec == websocket::error::closed) {
      *error = Error::New("websocket closed with status " +
                          std::to_string(static_cast<unsigned>(impl_->ws.reason().code)));
    } else {
      *error = Error::New(ec.message());
    }
  }
  return Frame::kFailed;
}

WebSocket::Frame WebSocket::ReadMessage(std::string* out, size_t max_message, Error* error) {
  impl_->ws.read_message_max(max_message);
  char part[16 << 10];
  out->clear();
  Frame frame;
  do {
    size_t n = 0;
    frame = ReadSome(part, sizeof part, &n, error);
    if (frame == Frame::kClosed || frame == Frame::kFailed) return frame;
    out->append(part, n);
  } while (!impl_->ws.is_message_done());
  return frame;
}

void WebSocket::Shutdown() {
  if (impl_->fd >= 0 && !impl_->shut.exchange(true)) ::shutdown(impl_->fd, SHUT_RDWR);
}
