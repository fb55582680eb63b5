/*
 * Sends HTTP/1.1 requests over a Unix domain socket, with a new connection for each call.
 * RoundTrip and Upload both connect an Exchange, write the request and read one reply; they differ
 * in the body, which is either held in memory or streamed from a file descriptor. The asynchronous
 * operations run one at a time through RunStep, which hands back their error code. The time limit
 * is set once, when the Exchange is built, so connecting, writing and reading share it. When a
 * write fails, a reply that can still be read wins over the write error.
 */
#include "unix_http.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

#include "async_step.h"
#include "interrupt.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Stream = beast::basic_stream<asio::local::stream_protocol>;

namespace {

// 1 MiB, the most file data an upload holds in memory, whatever the file's size.
constexpr size_t kUploadChunk = 1 << 20;

Error TransportError(const std::string& what, const std::string& socket_path,
                     const beast::error_code& ec) {
  if (ec == beast::error::timeout) {
    return Error::New(what + " " + socket_path + ": no reply from the daemon in time");
  }
  return Error::New(what + " " + socket_path + ": " + ec.message());
}

// Leaves the body's length to the callers, which set it in different ways. Since set() replaces a
// field of the same name, a Host among the request's own headers wins over the one given here.
http::request<http::empty_body> HeaderOf(const HttpRequest& request) {
  http::request<http::empty_body> req;
  req.method_string(request.method);
  req.target(request.target);
  req.version(11);
  req.set(http::field::host, "unix.socket");
  for (const auto& [name, value] : request.headers) req.set(name, value);
  return req;
}

// One exchange on one connection: connect, then the caller's writes, then the reply.
class Exchange {
 public:
  Exchange(const std::string& socket_path, std::optional<std::chrono::seconds> limit)
      : socket_path_(socket_path), ioc_(StepContext()), stream_(ioc_) {
    if (limit) {
      stream_.expires_after(*limit);
    } else {
      stream_.expires_never();
    }
  }

  Error Connect() {
    beast::error_code ec;
    // Opened by hand, because the watch needs the descriptor before the connecting starts.
    stream_.socket().open(asio::local::stream_protocol(), ec);
    if (ec) return TransportError("connect", socket_path_, ec);
    cancel_.Watch(stream_.socket().native_handle());
    ec = RunStep(ioc_, [&](auto done) {
      stream_.async_connect(asio::local::stream_protocol::endpoint(socket_path_), done);
    });
    return ec ? TransportError("connect", socket_path_, ec) : Error();
  }

  template <class Message>
  beast::error_code Write(Message& message) {
    return RunStep(ioc_, [&](auto done) { http::async_write(stream_, message, done); });
  }

  beast::error_code WriteHeader(http::request_serializer<http::empty_body>& sr) {
    return RunStep(ioc_, [&](auto done) { http::async_write_header(stream_, sr, done); });
  }

  // async_write completes only when the whole buffer is sent or an error occurs, so success means
  // all `size` bytes went out.
  beast::error_code WriteRaw(const char* data, size_t size) {
    return RunStep(ioc_,
                   [&](auto done) { asio::async_write(stream_, asio::buffer(data, size), done); });
  }

  Result<HttpResponse> ReadReply() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxReplyBody);
    beast::flat_buffer buffer;
    auto ec = RunStep(ioc_, [&](auto done) { http::async_read(stream_, buffer, parser, done); });
    if (ec) return TransportError("reading the reply from", socket_path_, ec);
    auto& res = parser.get();
    HttpResponse out;
    out.status = res.result_int();
    // Derived from the status code; the phrase the server sent is not used.
    out.reason = ReasonPhrase(out.status);
    out.body = std::move(res.body());
    return out;
  }

  const std::string& socket_path() const { return socket_path_; }

 private:
  // Members are initialized in this order, and stream_ is built from ioc_, so ioc_ must stay
  // before it.
  std::string socket_path_;
  asio::io_context& ioc_;
  Stream stream_;
  interrupt::SocketCancel cancel_;  // released before the stream closes
};

}  // namespace

Result<HttpResponse> RoundTrip(const std::string& socket_path, const HttpRequest& request,
                               std::optional<std::chrono::seconds> limit) {
  Exchange ex(socket_path, limit);
  if (auto err = ex.Connect()) return err;
  http::request<http::string_body> req(HeaderOf(request));
  req.body() = request.body;
  // Must follow the body, from which it works out Content-Length: a body of 5 bytes gives 5.
  req.prepare_payload();
  if (auto ec = ex.Write(req)) {
    // The daemon may have answered and closed before taking the whole request.
    auto reply = ex.ReadReply();
    if (reply.ok()) return reply;
    return TransportError("sending the request to", socket_path, ec);
  }
  return ex.ReadReply();
}

// Reads from the descriptor's current offset and leaves it open. Bytes beyond `size` are not sent.
Result<HttpResponse> Upload(const std::string& socket_path, const HttpRequest& request, int fd,
                            uint64_t size, std::optional<std::chrono::seconds> limit) {
  Exchange ex(socket_path, limit);
  if (auto err = ex.Connect()) return err;
  auto req = HeaderOf(request);
  req.content_length(size);
  http::request_serializer<http::empty_body> sr(req);
  beast::error_code ec = ex.WriteHeader(sr);
  std::unique_ptr<char[]> chunk(new char[kUploadChunk]);
  uint64_t left = size;
  // With a size of 2,500,000 and full reads, the chunks are 1,048,576, 1,048,576 and 402,848
  // bytes. A short read only adds rounds, as `left` drops by what was really read.
  while (!ec && left > 0) {
    const ssize_t n = ::read(fd, chunk.get(), left < kUploadChunk ? left : kUploadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Error::New(std::string("reading the file to upload: ") + std::strerror(errno));
    // The header has already promised `size` bytes, so the request cannot be completed; returning
    // drops the connection.
    if (n == 0) return Error::New("reading the file to upload: it shrank while being sent");
    ec = ex.WriteRaw(chunk.get(), static_cast<size_t>(n));
    left -= static_cast<uint64_t>(n);
  }
  if (ec) {
    auto reply = ex.ReadReply();
    if (reply.ok()) return reply;
    return TransportError("sending the file to", socket_path, ec);
  }
  return ex.ReadReply();
}

std::string ReasonPhrase(unsigned status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  // Beast's text for a code it has no name for; callers get an empty string instead, while 200
  // gives "OK".
  if (reason == "<unknown-status>") return "";
  return std::string(reason);
}
