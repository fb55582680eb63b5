#include "unix_http.h"

#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

#include "loop.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Stream = beast::basic_stream<asio::local::stream_protocol>;

namespace {

constexpr size_t kUploadChunk = 1 << 20;

Error TransportError(const std::string& what, const std::string& socket_path,
                     const beast::error_code& ec, ErrorKind kind = ErrorKind::kFailure) {
  if (ec == beast::error::timeout) {
    return Error::New(what + " " + socket_path + ": no reply from the daemon in time", kind);
  }
  return Error::New(what + " " + socket_path + ": " + ec.message(), kind);
}

http::request<http::empty_body> HeaderOf(const HttpRequest& request) {
  http::request<http::empty_body> req;
  req.method_string(request.method);
  req.target(request.target);
  req.version(11);
  req.set(http::field::host, "unix.socket");
  for (const auto& [name, value] : request.headers) req.set(name, value);
  return req;
}

// One exchange on one connection, on the loop: connect, then the caller's writes, then the
// reply. Each step has the exchange's time limit (the stream's timer, which closes the socket
// when it fires). When the exchange follows the loop's token, a cancel closes the socket, which
// ends the step under way, and every step after it fails at once.
class Exchange {
 public:
  Exchange(Loop& loop, const std::string& socket_path, std::optional<std::chrono::seconds> limit,
           bool follow_cancel)
      : loop_(loop),
        socket_path_(socket_path),
        limit_(limit),
        follow_cancel_(follow_cancel),
        stream_(loop.context()) {}

  Error Connect() {
    auto endpoint = SocketEndpoint(socket_path_);
    if (!endpoint.ok()) return endpoint.error();
    beast::error_code ec;
    stream_.socket().open(asio::local::stream_protocol(), ec);
    if (ec) return TransportError("connect", socket_path_, ec, ErrorKind::kNotSent);
    ec = Step([&](auto done) { stream_.async_connect(*endpoint, done); });
    return ec ? Failed(TransportError("connect", socket_path_, ec, ErrorKind::kNotSent)) : Error();
  }

  template <class Message>
  beast::error_code Write(Message& message) {
    return Step([&](auto done) { http::async_write(stream_, message, done); });
  }

  beast::error_code WriteHeader(http::request_serializer<http::empty_body>& sr) {
    return Step([&](auto done) { http::async_write_header(stream_, sr, done); });
  }

  beast::error_code WriteRaw(const char* data, size_t size) {
    return Step([&](auto done) { asio::async_write(stream_, asio::buffer(data, size), done); });
  }

  Result<HttpResponse> ReadReply() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxReplyBody);
    beast::flat_buffer buffer;
    // The headers first, so that a reply announcing a body over the limit is refused before
    // anything is set aside for it.
    auto ec = Step([&](auto done) { http::async_read_header(stream_, buffer, parser, done); });
    if (!ec && parser.content_length() && *parser.content_length() > kMaxReplyBody) {
      ec = http::error::body_limit;
    }
    if (!ec && !parser.is_done()) {
      ec = Step([&](auto done) { http::async_read(stream_, buffer, parser, done); });
    }
    if (ec) return Failed(TransportError("reading the reply from", socket_path_, ec));
    auto& res = parser.get();
    HttpResponse out;
    out.status = res.result_int();
    out.reason = ReasonPhrase(out.status);
    out.body = std::move(res.body());
    return out;
  }

  // `err`, or the token's reason when the token cut the exchange short.
  Error Failed(Error err) const {
    return follow_cancel_ && loop_.cancelled() ? loop_.cancel().reason() : err;
  }

 private:
  template <class Start>
  beast::error_code Step(Start&& start) {
    if (follow_cancel_ && loop_.cancelled()) return asio::error::operation_aborted;
    if (limit_) {
      stream_.expires_after(*limit_);
    } else {
      stream_.expires_never();
    }
    beast::error_code result;
    bool done = false;
    start([&result, &done](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    loop_.RunUntil([&done] { return done; });
    return result;
  }

  Loop& loop_;
  std::string socket_path_;
  std::optional<std::chrono::seconds> limit_;
  const bool follow_cancel_;
  Stream stream_;
  // Declared after the stream, so that it goes first.
  std::optional<Loop::Hook> on_cancel_ =
      follow_cancel_ ? std::make_optional<Loop::Hook>(loop_, [this] { stream_.close(); })
                     : std::nullopt;
};

}  // namespace

Result<asio::local::stream_protocol::endpoint> SocketEndpoint(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Error::New("connect " + path + ": " + std::strerror(ENAMETOOLONG), ErrorKind::kNotSent);
  }
  return asio::local::stream_protocol::endpoint(path);
}

Result<HttpResponse> RoundTrip(Loop& loop, const std::string& socket_path,
                               const HttpRequest& request,
                               std::optional<std::chrono::seconds> limit, bool follow_cancel) {
  Exchange ex(loop, socket_path, limit, follow_cancel);
  if (auto err = ex.Connect()) return err;
  http::request<http::string_body> req(HeaderOf(request));
  req.body() = request.body;
  req.prepare_payload();
  if (auto ec = ex.Write(req)) {
    // The daemon may have answered and closed before taking the whole request.
    auto reply = ex.ReadReply();
    if (reply.ok()) return reply;
    return ex.Failed(TransportError("sending the request to", socket_path, ec));
  }
  return ex.ReadReply();
}

Result<HttpResponse> Upload(Loop& loop, const std::string& socket_path, const HttpRequest& request,
                            int fd, uint64_t size, std::optional<std::chrono::seconds> limit) {
  Exchange ex(loop, socket_path, limit, true);
  if (auto err = ex.Connect()) return err;
  auto req = HeaderOf(request);
  req.content_length(size);
  http::request_serializer<http::empty_body> sr(req);
  beast::error_code ec = ex.WriteHeader(sr);
  std::unique_ptr<char[]> chunk(new char[kUploadChunk]);
  uint64_t left = size;
  while (!ec && left > 0) {
    const ssize_t n = ::read(fd, chunk.get(), left < kUploadChunk ? left : kUploadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Error::New(std::string("reading the file to upload: ") + std::strerror(errno));
    if (n == 0) return Error::New("reading the file to upload: it shrank while being sent");
    ec = ex.WriteRaw(chunk.get(), static_cast<size_t>(n));
    left -= static_cast<uint64_t>(n);
  }
  if (ec) {
    auto reply = ex.ReadReply();
    if (reply.ok()) return reply;
    return ex.Failed(TransportError("sending the file to", socket_path, ec));
  }
  return ex.ReadReply();
}

std::string ReasonPhrase(unsigned status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") return "";
  return std::string(reason);
}
