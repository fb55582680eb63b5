// The fake daemon's public face and its connection plumbing: the listener, one thread per
// client connection reading HTTP requests, request recording, faults and shutdown.
#include "fake_incusd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include "daemon_impl.h"
#include "fake_util.h"

namespace fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// What the daemon's HTTP server answers to an HTTP/1.1 request without a Host header.
constexpr char kMissingHost[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request: missing required Host header";

// Matches /1.0/operations/ID/websocket with any ID. The size is tested first, so the indexing
// stays in range, and callers may use segments[2] once this is true.
bool IsStreamPath(const std::vector<std::string>& segments) {
  return segments.size() == 4 && segments[0] == "1.0" && segments[1] == "operations" &&
         segments[3] == "websocket";
}

bool IsEventsPath(const std::vector<std::string>& segments) {
  return segments.size() == 2 && segments[0] == "1.0" && segments[1] == "events";
}

// Looks at the path alone; ReadBody adds the test for POST, so other methods on this path have
// their bodies read whole.
bool IsFilesPath(const std::vector<std::string>& segments) {
  return segments.size() == 4 && segments[0] == "1.0" && segments[1] == "instances" &&
         segments[3] == "files";
}

std::string Lower(std::string text) {
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Moves the body out of `reply`, so a reply can be written once; its `after` is left for the
// caller to run. A failed write is reported in `ec` only, and the caller decides whether to end
// the connection.
void WriteReply(WsSession::Socket& socket, Reply& reply, bool keep_alive, beast::error_code& ec) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
  // Set before the reply's own headers, because set() replaces a field of the same name: a reply
  // that brings its own content type overrides this one.
  res.set(http::field::content_type, "application/json");
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  // Like the daemon's HTTP server, a JSON reply longer than its write buffer goes out chunked
  // (its server description always is: ServerInfo asks for it); shorter ones carry their length.
  const bool chunked =
      res[http::field::transfer_encoding] == "chunked" ||
      (reply.body.size() > 2048 && res[http::field::content_type] == "application/json");
  // The move has to follow the choice above, which reads the body's size, and precede
  // prepare_payload, which derives Content-Length from the response's body.
  res.body() = std::move(reply.body);
  // The limit is exclusive: a JSON body of 2048 bytes is sent with its length, one of 2049 in
  // chunks.
  if (chunked) {
    res.chunked(true);
  } else {
    res.prepare_payload();
  }
  http::write(socket, res, ec);
}

// Parses the query string anew on each call and returns the first match. nullopt means that the
// key is absent, which ProjectRefusal relies on to let a plain GET /1.0 through.
std::optional<std::string> Request::Query(const std::string& key) const {
  for (auto& [name, value] : ParseQuery(query)) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Daemon

Daemon::Daemon(std::string socket_path, Options options)
    : impl_(std::make_unique<Impl>(std::move(socket_path), std::move(options))) {
  // Listen leaves socket failures in listen_error(), so a constructed Daemon isn't necessarily
  // listening.
  impl_->Listen();
}

// Shutdown joins the threads before impl_ is destroyed; they hold plain pointers to the Impl.
Daemon::~Daemon() { impl_->Shutdown(); }

const std::string& Daemon::socket_path() const { return impl_->socket_path; }
const std::string& Daemon::listen_error() const { return impl_->listen_error; }

// Replaces the whole set of options. Requests read them under `mu` as they need them, so an upload
// already being read keeps the `discard_uploads` it started with.
void Daemon::SetOptions(const Options& options) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->options = options;
}

void Daemon::SetExecHandler(ExecHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handler = std::move(handler);
}

// Both counters start at zero. Order matters: TakeFault goes through the faults as they were added
// and takes the first that applies.
void Daemon::AddFault(Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.push_back({std::move(fault), 0, 0});
}

// Errors for the same kind queue up in the order of the calls.
void Daemon::FailOperation(const std::string& kind, const std::string& err) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->failures[kind].push_back(err);
}

// Returns a copy made under the lock, so the caller can go through it while connection threads
// keep recording.
std::vector<Request> Daemon::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

// Leaves `answered` alone, so the counts that AnsweredLocked gives run on across a clear.
void Daemon::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
}

std::map<std::string, Instance> Daemon::Instances() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->instances;
}

void Daemon::Impl::Answered(const Request& req) {
  std::lock_guard<std::mutex> lock(mu);
  answered.push_back(req.path);
  cv.notify_all();
}

// The caller holds `mu`. An empty path counts every answer, any other only exact matches: after
// /1.0, /1.0/events and /1.0 again, "/1.0" gives 2 and "" gives 3.
long Daemon::Impl::AnsweredLocked(const std::string& path) const {
  if (path.empty()) return static_cast<long>(answered.size());
  return std::count(answered.begin(), answered.end(), path);
}

// There is one entry per kind, so a second call replaces the first, where FailOperation would
// queue.
void Daemon::FinishOperationLate(const std::string& kind, int requests, std::string path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->late[kind] = {requests, std::move(path)};
}

void Daemon::HoldOperations(const std::string& kind, std::string gate) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->holds[kind] = std::move(gate);
}

// The name stays in the set, so a gate opened before anything waits on it counts as open. The
// change is made under `mu`, so a waiter that tests the gate under the same lock can't miss the
// wake-up.
void Daemon::OpenGate(const std::string& gate) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->open_gates.insert(gate);
  impl_->cv.notify_all();
}

// The caller holds `mu`. An empty name stands for no gate at all and is always open.
bool Daemon::Impl::GateOpenLocked(const std::string& gate) const {
  return gate.empty() || open_gates.count(gate) != 0;
}

void Daemon::Freeze() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->frozen = true;
  // Each websocket's thread is held where it stands: it neither reads nor writes any more.
  auto hold = [impl = impl_.get()](WsSession&) { impl->WaitWhileFrozen(); };
  // `hold` locks `mu` itself, so it must run later on the websocket's own thread; run inside Post,
  // it would deadlock with the lock held here.
  for (const auto& sub : impl_->subscribers) sub.handle->Post(hold);
  for (const auto& [id, op] : impl_->ops) {
    for (const auto& [name, handle] : op->streams) handle->Post(hold);
  }
}

void Daemon::Impl::WaitWhileFrozen() {
  std::unique_lock<std::mutex> lock(mu);
  // `stopping` has to be part of the condition: without it, Shutdown would wait forever to join a
  // thread held here.
  cv.wait(lock, [this] { return !frozen || stopping; });
}

std::map<std::string, std::string> Daemon::Uploads() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->uploads;
}

std::vector<std::pair<std::string, std::string>> Daemon::StartedOperations() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->started;
}

void Daemon::PutInstance(Instance instance) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // The key is a copy, so it doesn't depend on what the move leaves in `instance`. An instance
  // already stored under that name is replaced.
  std::string name = instance.name;
  impl_->instances[name] = std::move(instance);
}

int Daemon::EventListeners() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(impl_->subscribers.size());
}

int Daemon::OpenConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(impl_->connections.size());
}

// ---------------------------------------------------------------------------------------------
// Listening and shutting down

Daemon::Impl::Impl(std::string path, Options opts)
    : socket_path(std::move(path)), options(std::move(opts)) {
  handler = [](const std::string&, const std::string&, const std::vector<std::string>&) {
    return ExecResult{};
  };
}

// Each failure leaves its message in listen_error and returns before the accept thread exists. The
// thread starts last, because it polls both the listening socket and the wake pipe.
void Daemon::Impl::Listen() {
  sockaddr_un addr{};
  // The test is >= because the terminating zero needs room too: with Linux's 108-byte sun_path,
  // the longest path is 107 characters.
  if (socket_path.size() >= sizeof addr.sun_path) {
    listen_error = "socket path too long: " + socket_path;
    return;
  }
  struct stat st {};
  // A socket file left by an earlier run would make bind fail. lstat doesn't follow links, so a
  // link or an ordinary file at this path is kept, and bind then reports it.
  if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket_path.c_str());

  // Non-blocking, so that accept4 returns if a client has gone between poll's report and the call,
  // instead of stalling the loop.
  listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) {
    listen_error = std::string("socket: ") + std::strerror(errno);
    return;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd, 128) != 0) {
    // The message is built before close, which may overwrite errno.
    listen_error = "listen on " + socket_path + ": " + std::strerror(errno);
    ::close(listen_fd);
    // Tells Shutdown that there is nothing to close and no socket file to remove.
    listen_fd = -1;
    return;
  }
  if (::pipe2(wake_fds, O_CLOEXEC) != 0) {
    listen_error = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  acceptor = std::thread([this] { AcceptLoop(); });
}

void Daemon::Impl::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fds[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the listener, so that shutting down wins over connections still waiting in the
    // backlog.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The descriptor now belongs to Serve, on its own thread. It is a blocking one, as accept4 was
    // given no SOCK_NONBLOCK, which suits the synchronous reads there.
    Spawn([this, fd] { Serve(fd); });
  }
}

int Daemon::Impl::Register(int fd, asio::io_context* ioc) {
  std::lock_guard<std::mutex> lock(mu);
  // Shutdown sets `stopping` and walks `connections` under this same lock, so a connection is
  // either in the map by then or refused here.
  if (stopping) return -1;
  // A duplicate of the descriptor, kept until the connection ends, so that shutting down never
  // touches a descriptor number that has been reused.
  int guard = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (guard < 0) return -1;
  connections[guard] = ioc;
  return guard;
}

void Daemon::Impl::Unregister(int guard) {
  std::lock_guard<std::mutex> lock(mu);
  // Erasing and closing happen under one lock, so Shutdown never finds a guard in the map that is
  // already closed.
  connections.erase(guard);
  ::close(guard);
}

// Starts `fn` on a new thread and first gathers the workers that have finished, so that a long run
// doesn't pile up ended threads.
void Daemon::Impl::Spawn(std::function<void()> fn) {
  std::vector<Worker> finished;
  {
    std::lock_guard<std::mutex> lock(workers_mu);
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    // The flag is shared with the thread rather than held inside Worker, because a Worker moves in
    // memory when the vector grows or is erased from.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({std::thread([fn = std::move(fn), done] {
                         fn();
                         done->store(true);
                       }),
                       done});
  }
  // Joined after workers_mu is released. The flag is the last thing a worker sets, so these joins
  // are short.
  for (auto& worker : finished) worker.thread.join();
}

// The order matters: mark as stopping and break the connections, wake the waiters and the accept
// loop, join the accept thread, then the workers, and close the descriptors once no thread can use
// them.
void Daemon::Impl::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
    // Shutting down the guard acts on the socket it shares with the connection's own descriptor,
    // which ends a blocking read there. Stopping the io_context ends a session that is running on
    // it.
    for (auto& [guard, ioc] : connections) {
      ::shutdown(guard, SHUT_RDWR);
      ioc->stop();
    }
  }
  cv.notify_all();
  if (wake_fds[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fds[1], &byte, 1);
  }
  if (acceptor.joinable()) acceptor.join();
  // Repeated until no worker is left, since one being joined may have spawned another. The batch
  // is swapped out so that workers_mu is free during the joins.
  for (;;) {
    std::vector<Worker> batch;
    {
      std::lock_guard<std::mutex> lock(workers_mu);
      batch.swap(workers);
    }
    if (batch.empty()) break;
    for (auto& worker : batch) worker.thread.join();
  }
  for (int fd : {listen_fd, wake_fds[0], wake_fds[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (listen_fd >= 0) ::unlink(socket_path.c_str());
  listen_fd = -1;
}

// ---------------------------------------------------------------------------------------------
// One connection

void Daemon::Impl::Serve(int fd) {
  asio::io_context ioc(1);
  WsSession::Socket socket(ioc);
  beast::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  int guard = Register(fd, &ioc);
  // On success `socket` took ownership of `fd`, so its destructor closes it here, unlike in the
  // branch above.
  if (guard < 0) return;
  ServeHttp(socket, ioc);
  // The guard still refers to the connection after this, so the socket is fully released only in
  // Unregister. That call must come before `ioc` goes out of scope, because the map holds a
  // pointer to it.
  socket.close(ec);
  Unregister(guard);
}

std::optional<Fault> Daemon::Impl::TakeFault(const Request& req,
                                             const std::vector<std::string>& segments) {
  std::lock_guard<std::mutex> lock(mu);
  for (auto& state : faults) {
    const Fault& f = state.fault;
    if (!f.method.empty() && f.method != req.method) continue;
    if (req.path.compare(0, f.path_prefix.size(), f.path_prefix) != 0) continue;
    // The length is compared first, as the subtraction would wrap for a path shorter than the
    // suffix.
    if (req.path.size() < f.path_suffix.size() ||
        req.path.compare(req.path.size() - f.path_suffix.size(), f.path_suffix.size(),
                         f.path_suffix) != 0) {
      continue;
    }
    if (f.websocket.has_value() && *f.websocket != req.websocket) continue;
    if (!f.exec_stream.empty()) {
      if (!IsStreamPath(segments) || StreamOfLocked(req, segments[2]) != f.exec_stream) continue;
    }
    // Counts matching requests, including those that `skip` lets through. With skip 1 and times 2,
    // the first match passes, the second and third get the fault and the fourth passes. A passed
    // match goes on to the later faults; a negative `times` sets no limit.
    ++state.seen;
    if (state.seen <= f.skip) continue;
    if (f.times >= 0 && state.applied >= f.times) continue;
    ++state.applied;
    return f;
  }
  return std::nullopt;
}

// Reads the next request's head into `req` and `segments`; false when the connection is over.
bool Daemon::Impl::ReadHead(WsSession::Socket& socket, beast::flat_buffer& buffer, HeadParser& head,
                            Request& req, std::vector<std::string>& segments) {
  beast::error_code ec;
  head.header_limit(1 << 16);
  // Uploads may be of any size, so the parser's default limit is lifted before the header is read;
  // ReadBody sets one again for the bodies it keeps whole.
  head.body_limit(std::numeric_limits<uint64_t>::max());
  // May read past the head into the body. Those bytes stay in `buffer`, which therefore has to be
  // the one ReadBody uses.
  http::read_header(socket, buffer, head, ec);
  if (ec) return false;
  const auto& h = head.get();
  req.method = std::string(h.method_string());
  const std::string target(h.target());
  const size_t q = target.find('?');
  const std::string raw_path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  req.path = PercentDecode(raw_path);
  for (const auto& field : h) {
    req.headers[Lower(std::string(field.name_string()))] = std::string(field.value());
  }
  req.websocket = beast::websocket::is_upgrade(h);
  // Split from the raw path, in which an encoded slash can still be told from a separator;
  // req.path is already decoded.
  segments = PathSegments(raw_path);
  return true;
}

// Reads the body of `req`: streamed in chunks for uploads (into `upload`, unless uploads are
// discarded), whole for everything else (into `whole`). False when the connection broke.
bool Daemon::Impl::ReadBody(WsSession::Socket& socket, beast::flat_buffer& buffer,
                            HeadParser&& head, const std::vector<std::string>& segments,
                            Request& req, std::string& upload, WsSession::Request& whole,
                            bool& keep_alive) {
  beast::error_code ec;
  if (req.method == "POST" && IsFilesPath(segments)) {
    bool discard;
    {
      std::lock_guard<std::mutex> lock(mu);
      discard = options.discard_uploads;
    }
    http::request_parser<http::buffer_body> body(std::move(head));
    std::vector<char> chunk(64 * 1024);
    while (!body.is_done()) {
      body.get().body().data = chunk.data();
      body.get().body().size = chunk.size();
      http::read(socket, buffer, body, ec);
      // need_buffer only says that the chunk is full while more body follows, so it isn't a
      // failure.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return false;
      // `size` now holds the room left in the chunk: if 55536 of the 65536 bytes remain, 10000
      // were read. They count towards body_size even when the upload is discarded.
      const size_t n = chunk.size() - body.get().body().size;
      req.body_size += n;
      if (!discard) upload.append(chunk.data(), n);
    }
    keep_alive = body.get().keep_alive();
    return true;
  }
  http::request_parser<http::string_body> body(std::move(head));
  body.body_limit(64 * 1024 * 1024);
  http::read(socket, buffer, body, ec);
  if (ec) return false;
  whole = body.release();
  // A copy, because `whole` is still needed intact for the websocket handshake.
  req.body = whole.body();
  req.body_size = req.body.size();
  keep_alive = whole.keep_alive();
  return true;
}

// Records `req` and announces it on the events stream, as the daemon logs its API requests.
void Daemon::Impl::RecordRequest(const Request& req) {
  const std::string target = req.path + (req.query.empty() ? "" : "?" + req.query);
  std::lock_guard<std::mutex> lock(mu);
  // Recording and announcing share one lock, so the events appear in the order of the recorded
  // requests.
  requests.push_back(req);
  EmitLocked("logging", "",
             {{"message", "Handling API request"},
              {"level", "debug"},
              {"context",
               {{"ip", "@"},
                {"method", req.method},
                {"protocol", "unix"},
                {"url", target},
                {"username", "root"}}}});
}

// Carries out `fault` on the request just read. kGoOn leaves the request to be answered
// (a later drop of its websocket is set in `drop_after`).
Daemon::Impl::Next Daemon::Impl::ApplyFault(WsSession::Socket& socket, const Fault& fault,
                                            const Request& req, bool keep_alive, int& drop_after) {
  beast::error_code ec;
  switch (fault.kind) {
    case Fault::Kind::kErrorReply: {
      Reply reply{fault.status, fault.body, {}, nullptr};
      WriteReply(socket, reply, keep_alive, ec);
      Answered(req);
      // Reads as (ec || !keep_alive) ? close : next. The connection serves further requests after
      // an error reply that was written in full.
      return ec || !keep_alive ? Next::kClose : Next::kNextRequest;
    }
    case Fault::Kind::kCloseMidReply: {
      static constexpr char kPart[] = "HTTP/1.1 200 OK\r\nContent-Ty";
      // The length leaves out the literal's terminating zero, so the client's data ends in the
      // middle of a header name.
      asio::write(socket, asio::buffer(kPart, sizeof kPart - 1), ec);
      socket.shutdown(WsSession::Socket::shutdown_both, ec);
      Answered(req);
      return Next::kClose;
    }
    case Fault::Kind::kDrop:
      socket.shutdown(WsSession::Socket::shutdown_both, ec);
      Answered(req);
      return Next::kClose;
    case Fault::Kind::kRawReply:
      // Sent byte for byte, so the fault's body must contain its own status line and headers.
      asio::write(socket, asio::buffer(fault.body), ec);
      socket.shutdown(WsSession::Socket::shutdown_both, ec);
      Answered(req);
      return Next::kClose;
    case Fault::Kind::kHang: {
      std::unique_lock<std::mutex> lock(mu);
      // The connection stays open and silent until Shutdown, and the request never counts as
      // answered.
      cv.wait(lock, [this] { return stopping; });
      return Next::kClose;
    }
    case Fault::Kind::kLoseReply:
      // ServeHttp does the rest, since the request must take effect through Route before its reply
      // is lost.
      return Next::kGoOn;
    case Fault::Kind::kDropLater:
      if (!req.websocket) {
        socket.shutdown(WsSession::Socket::shutdown_both, ec);
        return Next::kClose;
      }
      drop_after = fault.after;
      return Next::kGoOn;
  }
  return Next::kGoOn;
}

// The refusal of a request outside the one project that the user socket lets its user into;
// nullopt when the request may go on. The server description needs no project, and a command
// stream is found by its secret.
std::optional<Reply> Daemon::Impl::ProjectRefusal(const Request& req,
                                                  const std::vector<std::string>& segments) {
  std::string required;
  {
    std::lock_guard<std::mutex> lock(mu);
    required = options.project_required;
  }
  const bool server = segments.size() == 1 && segments[0] == "1.0" && req.method == "GET";
  // A GET of /1.0 passes only while it names no project; with one in its query, it is checked like
  // the others.
  if (required.empty() || IsStreamPath(segments) || (server && !req.Query("project"))) {
    return std::nullopt;
  }
  const std::string project = ProjectOf(req);
  if (project == required) return std::nullopt;
  // The events stream is refused with 403, everything else with 500, and the wording differs by
  // one letter as well.
  if (IsEventsPath(segments)) {
    return ErrorReply(403, "User does not have permission for project \"" + project + "\"");
  }
  return ErrorReply(500, "User does not have permissions for project \"" + project + "\"");
}

// The events stream or a command's stream: a websocket, served until it ends.
Daemon::Impl::Next Daemon::Impl::ServeWebsocket(WsSession::Socket& socket, asio::io_context& ioc,
                                                const WsSession::Request& whole, const Request& req,
                                                const std::vector<std::string>& segments,
                                                bool keep_alive, int drop_after) {
  if (!req.websocket) {
    Reply reply = ErrorReply(400,
                             "websocket: the client is not using the websocket protocol: "
                             "'upgrade' token not found in 'Connection' header");
    beast::error_code ec;
    WriteReply(socket, reply, keep_alive, ec);
    return ec || !keep_alive ? Next::kClose : Next::kNextRequest;
  }
  if (IsEventsPath(segments)) {
    ServeEvents(socket, ioc, whole, req, drop_after);
  } else {
    ServeStream(socket, ioc, whole, req, segments[2], drop_after);
  }
  // Once a websocket has been served, the connection can't go back to HTTP.
  return Next::kClose;
}

// Serves requests one after another until the connection ends. For each, the order is head, body,
// recording, freeze, fault, project check and then websocket or Route, so a fault also hits a
// request that the project check would refuse.
void Daemon::Impl::ServeHttp(WsSession::Socket& socket, asio::io_context& ioc) {
  // Lives across requests, because a read may already have taken in the start of the next one.
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    HeadParser head;
    Request req;
    std::vector<std::string> segments;
    if (!ReadHead(socket, buffer, head, req, segments)) return;

    // HTTP/1.1 requires Host; HTTP/1.0 requests pass without it. The body is left unread, so the
    // connection can't be reused and ends here.
    if (head.get().version() >= 11 && head.get().find(http::field::host) == head.get().end()) {
      {
        std::lock_guard<std::mutex> lock(mu);
        requests.push_back(req);
      }
      asio::write(socket, asio::buffer(kMissingHost, sizeof kMissingHost - 1), ec);
      return;
    }

    std::string upload;
    bool keep_alive = true;
    WsSession::Request whole;
    if (!ReadBody(socket, buffer, std::move(head), segments, req, upload, whole, keep_alive)) {
      return;
    }
    // Comes before the wait, so a request sent to a frozen daemon still shows up in Requests().
    RecordRequest(req);
    WaitWhileFrozen();

    int drop_after = -1;
    bool lose_reply = false;
    if (auto fault = TakeFault(req, segments)) {
      lose_reply = fault->kind == Fault::Kind::kLoseReply;
      const Next next = ApplyFault(socket, *fault, req, keep_alive, drop_after);
      if (next == Next::kClose) return;
      if (next == Next::kNextRequest) continue;
    }
    if (auto refusal = ProjectRefusal(req, segments)) {
      WriteReply(socket, *refusal, keep_alive, ec);
      if (ec || !keep_alive) return;
      continue;
    }
    if ((IsEventsPath(segments) || IsStreamPath(segments)) && req.method == "GET") {
      if (ServeWebsocket(socket, ioc, whole, req, segments, keep_alive, drop_after) ==
          Next::kClose) {
        return;
      }
      continue;
    }

    Reply reply = Route(req, segments, upload);
    std::function<void()> after = std::move(reply.after);
    if (lose_reply) {
      // The request counts as answered, and its operation goes on, before the client can see
      // that the reply is lost.
      Answered(req);
      if (after) after();
      socket.shutdown(WsSession::Socket::shutdown_both, ec);
      return;
    }
    // A second wait, for a Freeze that came while Route was at work: the request has taken effect,
    // but its reply is held back.
    WaitWhileFrozen();
    WriteReply(socket, reply, keep_alive, ec);
    Answered(req);
    // Runs once the reply is written and counted, and before `ec` is examined, so the follow-up
    // work goes on even if the client has gone.
    if (after) after();
    if (ec || !keep_alive) return;
  }
}

}  // namespace fake
