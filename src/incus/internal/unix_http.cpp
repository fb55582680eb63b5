#include "unix_http.h"

#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

#include "daemon_stream.h"
#include "loop.h"
#include "silence.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Stream = DaemonStream;
using GenericEndpoint = asio::generic::stream_protocol::endpoint;

namespace {

// 1 MiB. An upload holds two buffers of this size, whatever the size of the file.
constexpr size_t kUploadChunk = 1 << 20;

// A step that ran into its limit (`silence`) found the daemon silent; a connect that did is
// also one where nothing was sent.
Error TransportError(const std::string& what, const DaemonAddress& daemon,
                     const beast::error_code& ec, std::optional<std::chrono::seconds> silence,
                     ErrorKind kind = ErrorKind::kFailure) {
  if (ec == beast::error::timeout && silence) return NoAnswer(daemon, *silence);
  if (ec == beast::error::timeout) {
    return Error::New(what + " " + daemon.label() + ": no reply from the daemon in time", kind);
  }
  std::string reason = ec.message();
  // After TLS 1.3's handshake, the server's refusal of the client's certificate comes as an alert
  // on the first read.
  if (daemon.remote() && ec.category() == asio::error::get_ssl_category()) {
    reason += " (client certificate " + daemon.remote()->config.client_cert + ")";
  }
  return Error::New(what + " " + daemon.label() + ": " + reason, kind);
}

http::request<http::empty_body> HeaderOf(const HttpRequest& request, const DaemonAddress& daemon) {
  http::request<http::empty_body> req;
  req.method_string(request.method);
  req.target(request.target);
  req.version(11);
  req.set(http::field::host, daemon.host());
  for (const auto& [name, value] : request.headers) req.set(name, value);
  return req;
}

HttpResponse ResponseOf(http::response<http::string_body> res) {
  HttpResponse out;
  out.status = res.result_int();
  // The phrase is derived from the code; the one the daemon sent is dropped.
  out.reason = ReasonPhrase(out.status);
  out.body = std::move(res.body());
  return out;
}

// One exchange on one connection, on the loop: connect, then the caller's writes, then the
// reply. Each step has the exchange's time limit (the stream's timer, which closes the socket
// when it fires). When the exchange follows the loop's token, a cancel closes the socket, which
// ends the step under way, and every step after it fails at once.
class Exchange {
 public:
  Exchange(Loop& loop, const DaemonAddress& daemon, std::optional<std::chrono::seconds> limit,
           bool follow_cancel)
      : loop_(loop),
        daemon_(daemon),
        limit_(limit),
        follow_cancel_(follow_cancel),
        stream_(loop.context()) {
    stream_.set_silence(limit_);
  }

  Error Connect() {
    if (daemon_.remote()) {
      auto ec = Step([&](auto done) { stream_.AsyncConnectRemote(daemon_.shared_remote(), done); });
      return ec ? Failed(stream_.RemoteFailure()) : Error();
    }
    auto endpoint = SocketEndpoint(daemon_.socket_path());
    if (!endpoint.ok()) return endpoint.error();
    beast::error_code ec;
    const GenericEndpoint generic(*endpoint);
    stream_.raw().socket().open(generic.protocol(), ec);
    if (ec) return TransportError("connect", daemon_, ec, limit_, ErrorKind::kNotSent);
    ec = Step([&](auto done) { stream_.raw().async_connect(generic, done); });
    return ec ? Failed(TransportError("connect", daemon_, ec, limit_, ErrorKind::kNotSent))
              : Error();
  }

  template <class Message>
  beast::error_code Write(Message& message) {
    return Step([&](auto done) { http::async_write(stream_, message, done); });
  }

  // Sends the header alone; the serializer's message has an empty body type, and the caller writes
  // the body bytes itself.
  beast::error_code WriteHeader(http::request_serializer<http::empty_body>& sr) {
    return Step([&](auto done) { http::async_write_header(stream_, sr, done); });
  }

  // Starts writing `size` bytes at `data`, which must stay put until EndStep has returned.
  void BeginWriteRaw(const char* data, size_t size) {
    Begin([&](auto done) { asio::async_write(stream_, asio::buffer(data, size), done); });
  }
  // Runs the loop until the step begun last has ended.
  beast::error_code EndStep() {
    // Returns without waiting when Begin refused to start the step, since it is then already
    // marked as done.
    loop_.RunUntil([this] { return step_done_; });
    return step_result_;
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
    if (ec) return Failed(TransportError("reading the reply from", daemon_, ec, limit_));
    return ResponseOf(parser.release());
  }

  // `err`, or the token's reason when the token cut the exchange short.
  Error Failed(Error err) const {
    return follow_cancel_ && loop_.cancelled() ? loop_.cancel().reason() : err;
  }

 private:
  template <class Start>
  void Begin(Start&& start) {
    step_done_ = false;
    // After a cancel nothing is started; the step counts as ended with operation_aborted, so the
    // caller takes its usual error path.
    if (follow_cancel_ && loop_.cancelled()) {
      step_result_ = asio::error::operation_aborted;
      step_done_ = true;
      return;
    }
    // The limit applies to operations started after it is set, so this comes before `start`.
    // Without a limit, expires_never clears any earlier one.
    if (limit_) {
      stream_.expires_after(*limit_);
    } else {
      stream_.expires_never();
    }
    // The handler writes to this object, so a step that was begun must be ended with EndStep
    // before the exchange is destroyed.
    start([this](beast::error_code ec, auto&&...) {
      step_result_ = ec;
      step_done_ = true;
    });
  }

  template <class Start>
  beast::error_code Step(Start&& start) {
    Begin(std::forward<Start>(start));
    return EndStep();
  }

  Loop& loop_;
  const DaemonAddress daemon_;
  std::optional<std::chrono::seconds> limit_;
  const bool follow_cancel_;
  bool step_done_ = true;
  beast::error_code step_result_;
  Stream stream_;
  // Declared after the stream, so that it goes first.
  std::optional<Loop::Hook> on_cancel_ =
      follow_cancel_ ? std::make_optional<Loop::Hook>(loop_, [this] { stream_.close(); })
                     : std::nullopt;
};

}  // namespace

Result<asio::local::stream_protocol::endpoint> SocketEndpoint(const std::string& path) {
  // The address needs room for a terminating null, so a path that fills sun_path exactly is
  // refused too. Asio's endpoint constructor would throw for such a path.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Error::New("connect " + path + ": " + std::strerror(ENAMETOOLONG), ErrorKind::kNotSent);
  }
  return asio::local::stream_protocol::endpoint(path);
}

Result<HttpResponse> RoundTrip(Loop& loop, const DaemonAddress& daemon, const HttpRequest& request,
                               std::optional<std::chrono::seconds> limit, bool follow_cancel) {
  Exchange ex(loop, daemon, limit, follow_cancel);
  if (auto err = ex.Connect()) return err;
  http::request<http::string_body> req(HeaderOf(request, daemon));
  req.body() = request.body;
  req.prepare_payload();
  if (auto ec = ex.Write(req)) {
    // The daemon may have answered and closed before taking the whole request.
    auto reply = ex.ReadReply();
    if (reply.ok()) return reply;
    return ex.Failed(TransportError("sending the request to", daemon, ec, limit));
  }
  return ex.ReadReply();
}

Result<HttpResponse> Upload(Loop& loop, const DaemonAddress& daemon, const HttpRequest& request,
                            int fd, uint64_t size, std::optional<std::chrono::seconds> limit) {
  Exchange ex(loop, daemon, limit, true);
  if (auto err = ex.Connect()) return err;
  auto req = HeaderOf(request, daemon);
  req.content_length(size);
  http::request_serializer<http::empty_body> sr(req);
  beast::error_code ec = ex.WriteHeader(sr);
  // Two chunks: the next is read from the file while the last is being sent.
  std::unique_ptr<char[]> chunks[2] = {std::unique_ptr<char[]>(new char[kUploadChunk]),
                                       std::unique_ptr<char[]>(new char[kUploadChunk])};
  auto read_chunk = [fd](char* into, uint64_t left) -> Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, into, left < kUploadChunk ? left : kUploadChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return Error::New(std::string("reading the file to upload: ") + std::strerror(errno));
      }
      if (n == 0) return Error::New("reading the file to upload: it shrank while being sent");
      return static_cast<size_t>(n);
    }
  };
  uint64_t left = size;
  Result<size_t> ready = size_t{0};
  if (!ec && left > 0) ready = read_chunk(chunks[0].get(), left);
  for (int current = 0; !ec && left > 0; current = 1 - current) {
    if (!ready.ok()) return ready.error();
    ex.BeginWriteRaw(chunks[current].get(), *ready);
    left -= *ready;
    if (left > 0) ready = read_chunk(chunks[1 - current].get(), left);
    ec = ex.EndStep();
  }
  if (ec) {
    auto reply = ex.ReadReply();
    if (reply.ok()) return reply;
    return ex.Failed(TransportError("sending the file to", daemon, ec, limit));
  }
  return ex.ReadReply();
}

// Lives as long as a handler of the exchange may still run; `done` is cleared when the handle
// goes, so that a late handler only lets the state go.
struct PendingExchange::State : std::enable_shared_from_this<State> {
  State(Loop& loop, DaemonAddress address, std::chrono::seconds step_limit)
      : daemon(std::move(address)), limit(step_limit), stream(loop.context()) {
    stream.set_silence(limit);
  }

  // Takes `done` out before calling it, so it is called at most once. The callback may destroy the
  // handle, as the status line does with its question; the function then still lives in `call`,
  // and the state in the handler that got here.
  void Finish(Result<HttpResponse> result) {
    auto call = std::move(done);
    done = nullptr;
    stream.close();
    if (call) call(std::move(result));
  }

  void Fail(const std::string& what, const beast::error_code& ec,
            ErrorKind kind = ErrorKind::kFailure) {
    Finish(TransportError(what, daemon, ec, limit, kind));
  }

  void Connect(const GenericEndpoint& endpoint) {
    stream.expires_after(limit);
    stream.raw().async_connect(endpoint, [self = shared_from_this()](beast::error_code ec) {
      if (!self->done) return;
      if (ec) return self->Fail("connect", ec, ErrorKind::kNotSent);
      self->Send();
    });
  }

  void ConnectRemote() {
    stream.expires_after(limit);
    stream.AsyncConnectRemote(daemon.shared_remote(),
                              [self = shared_from_this()](beast::error_code ec) {
                                if (!self->done) return;
                                if (ec) return self->Finish(self->stream.RemoteFailure());
                                self->Send();
                              });
  }

  void Send() {
    // The limit starts afresh for each of the three steps: with 5 s, an exchange may take up to 15
    // s.
    stream.expires_after(limit);
    http::async_write(stream, request, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!self->done) return;
      if (ec) return self->Fail("sending the request to", ec);
      self->Read();
    });
  }

  void Read() {
    stream.expires_after(limit);
    parser.body_limit(kMaxReplyBody);
    // Reads headers and body as a single step under one limit.
    http::async_read(stream, buffer, parser,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!self->done) return;
                       if (ec) return self->Fail("reading the reply from", ec);
                       self->Finish(ResponseOf(self->parser.release()));
                     });
  }

  const DaemonAddress daemon;
  const std::chrono::seconds limit;
  std::function<void(Result<HttpResponse>)> done;
  // The request, parser and buffer are members because the operations refer to them after the
  // function that started them has returned.
  http::request<http::string_body> request;
  http::response_parser<http::string_body> parser;
  beast::flat_buffer buffer;
  Stream stream;
};

std::unique_ptr<PendingExchange> PendingExchange::Start(
    Loop& loop, const DaemonAddress& daemon, const HttpRequest& request, std::chrono::seconds limit,
    std::function<void(Result<HttpResponse>)> done) {
  auto state = std::make_shared<State>(loop, daemon, limit);
  state->done = std::move(done);
  state->request = http::request<http::string_body>(HeaderOf(request, daemon));
  state->request.body() = request.body;
  state->request.prepare_payload();
  std::unique_ptr<PendingExchange> handle(new PendingExchange(state));
  if (daemon.remote()) {
    state->ConnectRemote();
    return handle;
  }
  auto endpoint = SocketEndpoint(daemon.socket_path());
  beast::error_code ec;
  if (endpoint.ok()) state->stream.raw().socket().open(GenericEndpoint(*endpoint).protocol(), ec);
  // A failure before the first step is told from the loop too, never from within Start.
  if (!endpoint.ok() || ec) {
    Error err = endpoint.ok() ? TransportError("connect", daemon, ec, limit, ErrorKind::kNotSent)
                              : endpoint.error();
    asio::post(loop.context(), [state, err] {
      if (state->done) state->Finish(err);
    });
    return handle;
  }
  state->Connect(GenericEndpoint(*endpoint));
  return handle;
}

PendingExchange::~PendingExchange() {
  // Cleared before the close, whose aborted operation still runs its handler later; that handler
  // finds no callback and only releases the state.
  state_->done = nullptr;
  state_->stream.close();
}

std::string ReasonPhrase(unsigned status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  // Beast's text for a code it does not know. So 404 gives "Not Found" and 299 gives an empty
  // string.
  if (reason == "<unknown-status>") return "";
  return std::string(reason);
}
