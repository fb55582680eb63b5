// The fake daemon's own wire behaviour, seen by a raw HTTP/websocket client over its socket.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fake_incusd.h"
#include "gtest/gtest.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Json = nlohmann::json;
using Socket = asio::local::stream_protocol::socket;
using WebSocket = websocket::stream<Socket>;

// Reading stops at the first transport error, so when `ec` is set the other fields still hold
// their defaults.
struct Reply {
  beast::error_code ec;  // transport failure
  // Stays 0 when no complete reply was read, so a test that compares it with an HTTP status fails
  // on a broken connection too.
  unsigned status = 0;
  std::string body;
  Json json;             // discarded when the body is not JSON
  bool chunked = false;  // the body came in chunked transfer coding
};

// Fills in what the kinds have in common; `status`, `body` and `after` are left for the caller to
// set. `skip` matching requests pass before the fault strikes `times` times: with 1 and 1 the
// first request is answered normally, the second is hit and the third is normal again.
fake::Fault MakeFault(std::string method, std::string prefix, fake::Fault::Kind kind, int skip = 0,
                      int times = 1) {
  fake::Fault fault;
  fault.method = std::move(method);
  fault.path_prefix = std::move(prefix);
  fault.kind = kind;
  fault.skip = skip;
  fault.times = times;
  return fault;
}

// The raw client here answers pings the way Beast does, and so loses what is still to be read
// when its pong meets a closed stream; the tests that are not about pings do without them.
fake::Options WithoutPings() {
  fake::Options options;
  options.keepalive_ping = false;
  return options;
}

// Holds one daemon and the client side that talks to it. A test calls Start before anything else,
// since Connect needs `path_`. Plain requests are synchronous and block the test's thread; `ioc_`
// is run only inside Open, for the websocket handshake.
class FakeDaemonTest : public ::testing::Test {
 protected:
  void Start(fake::Options options = WithoutPings()) {
    // The process id keeps test processes that run side by side off each other's socket. Within
    // one process the path is the same each time, so a daemon has to be reset before Start is
    // called again.
    path_ = ::testing::TempDir() + "fake-incusd-" + std::to_string(::getpid()) + ".sock";
    daemon_ = std::make_unique<fake::Daemon>(path_, options);
    ASSERT_EQ(daemon_->listen_error(), "");
  }

  // The four streams of command operation `id` (its `record`), each upgraded by a handshake
  // written by hand, so that the test reads the daemon's frames byte for byte. Only those whose
  // upgrade succeeded are returned.
  std::map<std::string, Socket> RawStreams(const std::string& id, const Json& record) {
    // The caller has to check that the map holds four entries, because a refused upgrade is
    // reported as a failure here but does not end the test.
    std::map<std::string, Socket> raw;
    for (const char* fd : {"0", "1", "2", "control"}) {
      Socket socket = Connect();
      const std::string target = "/1.0/operations/" + id + "/websocket?secret=" +
                                 record["metadata"]["fds"][fd].get<std::string>();
      // The request is complete in one write, and the accept key in the answer is not checked. The
      // client sends no websocket frame after this, so pings from the daemon stay in the stream as
      // ordinary bytes for the test to compare.
      asio::write(socket,
                  asio::buffer("GET " + target +
                               " HTTP/1.1\r\nHost: unix.socket\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key: "
                               "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
      // The head is read one byte at a time so that reading stops exactly behind the blank line. A
      // larger read could swallow the start of the daemon's first frame, which may follow
      // directly, and the test would then miss those bytes.
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos &&
             asio::read(socket, asio::buffer(&c, 1))) {
        head += c;
      }
      // The first 12 characters are the protocol version and the status code, so the reason phrase
      // does not matter.
      if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
        ADD_FAILURE() << fd << ": " << head;
        continue;
      }
      raw.emplace(fd, std::move(socket));
    }
    return raw;
  }

  // A failed connect is recorded but the socket is still returned; the caller's next read or write
  // on it then fails as well. The socket refers to `ioc_` and must not outlive the fixture.
  Socket Connect() {
    Socket socket(ioc_);
    beast::error_code ec;
    socket.connect(asio::local::stream_protocol::endpoint(path_), ec);
    EXPECT_FALSE(ec) << ec.message();
    return socket;
  }

  // Each request gets a connection of its own, which closes on return. So requests can be made
  // while websockets are open, and nothing left over from one reply can reach the next. Entries of
  // `headers` are set after Host and replace a field of the same name.
  Reply Send(const std::string& method, const std::string& target, const std::string& body = "",
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    Socket socket = Connect();
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "unix.socket");
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    // Derives Content-Length from the body, so it has to come after the body has been set.
    req.prepare_payload();
    Reply reply;
    http::write(socket, req, reply.ec);
    if (reply.ec) return reply;
    return Read(socket);
  }

  // Reads a single reply. The buffer is local, so bytes that arrive behind the reply are lost, and
  // the socket should not be used for a second one.
  static Reply Read(Socket& socket) {
    Reply reply;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 64 << 20 is 64 MiB; Beast's default limit for a response body is lower and would turn a
    // large download into an error.
    parser.body_limit(64 << 20);
    http::read(socket, buffer, parser, reply.ec);
    if (reply.ec) return reply;
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
    reply.chunked = parser.chunked();
    // The last argument turns exceptions off: a body that is not JSON yields a discarded value, so
    // tests can still look at the status and the raw text.
    reply.json = Json::parse(reply.body, nullptr, false);
    return reply;
  }

  // Opens a websocket; on a refusal, `refused` gets the daemon's reply.
  std::unique_ptr<WebSocket> Open(const std::string& target, Reply* refused = nullptr) {
    // The result is null when the handshake fails for whatever reason. `refused` gets status and
    // body but not the error code, so a status of 0 there means that no HTTP answer was parsed.
    auto ws = std::make_unique<WebSocket>(Connect());
    websocket::response_type res;
    beast::error_code ec;
    ws->read_message_max(64 << 20);
    // The asynchronous handshake, since only it hands over a refusing reply (Beast 1.74).
    ws->async_handshake(res, "unix.socket", target, [&](beast::error_code e) { ec = e; });
    // An io_context that has run out of work counts as stopped. Without the restart, the second
    // Open of a test would return from run() at once, with its handshake not done.
    ioc_.restart();
    // Returns once the handshake handler has run, so the handler's references to `ec` and `res`
    // are still valid when it is called.
    ioc_.run();
    if (ec) {
      if (refused != nullptr) {
        refused->status = res.result_int();
        refused->body = res.body();
        refused->json = Json::parse(res.body(), nullptr, false);
      }
      return nullptr;
    }
    return ws;
  }

  // The final record of operation `id`, by the long poll.
  Json Wait(const std::string& id) {
    // The daemon holds this request back until the operation has ended, so no polling is needed.
    // The helper expects a "sync" reply; for a failed operation the Incus flavour answers with an
    // "error" whose metadata is null, so tests of that case send the wait themselves.
    Reply reply = Send("GET", "/1.0/operations/" + id + "/wait?timeout=-1");
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.json.value("type", ""), "sync");
    return reply.json["metadata"];
  }

  // Starts operation `kind` on instance `name` and returns its final record.
  Json Run(const std::string& kind, const std::string& name, const std::string& alias = "a/1") {
    // A kind other than "create" and "delete" is sent as the action of a state change, so "start"
    // and "stop" take the last branch. `alias` matters only for a create.
    Reply reply;
    if (kind == "create") {
      reply = Send("POST", "/1.0/instances",
                   Json{{"name", name}, {"source", {{"type", "image"}, {"alias", alias}}}}.dump());
    } else if (kind == "delete") {
      reply = Send("DELETE", "/1.0/instances/" + name);
    } else {
      reply = Send("PUT", "/1.0/instances/" + name + "/state", Json{{"action", kind}}.dump());
    }
    // Only requests that start an operation fit here. One that is refused at once, such as
    // deleting a running instance, has no operation id and has to go through Send.
    EXPECT_EQ(reply.status, 202u) << reply.body;
    return Wait(reply.json["metadata"]["id"].get<std::string>());
  }

  asio::io_context ioc_;
  std::string path_;
  // Declared last and so destroyed first, while `path_` and `ioc_` still exist. Tests may reset it
  // earlier to shut the daemon down midway.
  std::unique_ptr<fake::Daemon> daemon_;
};

// Puts the running instance "c1" on `daemon`, in which every command prints "hi".
void SayHiIn(fake::Daemon& daemon) {
  daemon.SetExecHandler(
      [](const std::string&, const std::string&, const std::vector<std::string>&) {
        fake::ExecResult result;
        // The text and how often it is repeated: {"hi\n", 1} is 3 bytes of output. The exit code
        // is left alone and is reported as 0.
        result.out = {"hi\n", 1};
        return result;
      });
  daemon.PutInstance({"c1", "debian/12", true, {}, {}, {}});
}

// Starts a fresh daemon for each setting, so that both the presence and the absence of the
// extension are checked.
TEST_F(FakeDaemonTest, ServerDescriptionListsOperationWaitOnlyWhenEnabled) {
  for (bool wait : {true, false}) {
    fake::Options options;
    options.operation_wait = wait;
    Start(options);
    Reply reply = Send("GET", "/1.0");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.json["type"], "sync");
    EXPECT_EQ(reply.json["status_code"], 200);
    const Json& extensions = reply.json["metadata"]["api_extensions"];
    bool listed =
        std::find(extensions.begin(), extensions.end(), "operation_wait") != extensions.end();
    EXPECT_EQ(listed, wait);
    EXPECT_EQ(reply.json["metadata"]["api_version"], "1.0");
    // The daemon's HTTP server sends its long description chunked, short replies with a length.
    EXPECT_TRUE(reply.chunked);
    EXPECT_FALSE(Send("GET", "/1.0/instances/none").chunked);
    // The next round listens on the same path. Start builds the new daemon before the pointer lets
    // go of an old one, so the old one has to be gone by then.
    daemon_.reset();
  }
}

TEST_F(FakeDaemonTest, RequestWithoutHostIsRefused) {
  Start();
  // Send always sets a Host field, so this request is written by hand. The refusal is plain text
  // and not the daemon's usual JSON error, hence the comparison with the raw body.
  Socket socket = Connect();
  std::string raw = "GET /1.0 HTTP/1.1\r\n\r\n";
  asio::write(socket, asio::buffer(raw));
  Reply reply = Read(socket);
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, "400 Bad Request: missing required Host header");
}

// As LXD answers: a failed operation's wait is its record (the texts are LXD's too).
TEST_F(FakeDaemonTest, InstanceLifecycleThroughAsyncOperations) {
  fake::Options lxd = WithoutPings();
  lxd.daemon = fake::Flavour::kLxd;
  Start(lxd);
  Reply created = Send("POST", "/1.0/instances",
                       R"({"name":"c1","source":{"type":"image","alias":"debian/12"}})");
  ASSERT_EQ(created.status, 202u);
  EXPECT_EQ(created.json["type"], "async");
  // A reference into `created`, which therefore has to stay alive and unchanged while `record` is
  // in use.
  const Json& record = created.json["metadata"];
  // The codes used throughout: 103 is a running operation, 200 one that succeeded and 400 one that
  // failed. Anything from 200 up is final.
  EXPECT_EQ(record["status_code"], 103);
  EXPECT_EQ(record["class"], "task");
  EXPECT_EQ(created.json["operation"], "/1.0/operations/" + record["id"].get<std::string>());

  Json final = Wait(record["id"]);
  EXPECT_EQ(final["status_code"], 200);
  EXPECT_EQ(final["err"], "");
  EXPECT_EQ(daemon_->Instances().at("c1").image, "debian/12");

  // The request itself is still accepted with 202; the clash of names shows only in the finished
  // operation's "err". The steps below depend on each other: a created instance is stopped, so
  // stopping it fails until it has been started.
  EXPECT_EQ(Run("create", "c1")["err"],
            "Failed creating instance record: Add instance info to the database: This "
            "\"instances\" entry already exists");
  EXPECT_EQ(Run("stop", "c1")["err"], "The instance is already stopped");
  EXPECT_EQ(Run("start", "c1")["status_code"], 200);
  EXPECT_TRUE(daemon_->Instances().at("c1").running);
  // Deleting a running instance is refused at once, without an operation.
  Reply running = Send("DELETE", "/1.0/instances/c1");
  EXPECT_EQ(running.status, 400u);
  EXPECT_EQ(running.json["type"], "error");
  EXPECT_EQ(running.json["error"], "Instance is running");
  EXPECT_EQ(Run("stop", "c1")["err"], "");
  EXPECT_EQ(Run("delete", "c1")["err"], "");
  EXPECT_TRUE(daemon_->Instances().empty());

  // An empty `error` means that the text is not compared, only the status and the shape of the
  // reply.
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string error;
  };
  // Runs after "c1" has been deleted, which is why the first two cases expect a missing instance.
  // In each case the "error_code" in the body has to repeat the HTTP status.
  for (const Case& c : std::vector<Case>{
           {"DELETE", "/1.0/instances/c1", "", 404, "Instance not found"},
           {"PUT", "/1.0/instances/c1/state", R"({"action":"start"})", 404, "Instance not found"},
           {"POST", "/1.0/instances", "not json", 400, ""},
           {"GET", "/1.0/operations/nope", "", 404, "Operation not found"},
           {"GET", "/1.0/nothing", "", 404, "not found"},
           {"PATCH", "/1.0", "", 405, ""},
       }) {
    Reply reply = Send(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.json["type"], "error") << c.target;
    EXPECT_EQ(reply.json["error_code"], c.status) << c.target;
    if (!c.error.empty()) {
      EXPECT_EQ(reply.json["error"], c.error) << c.target;
    }
  }
}

// A held operation, and a command with a gate, go on only once their gate has been opened.
TEST_F(FakeDaemonTest, GatesHoldOperationsAndCommandsUntilOpened) {
  Start();
  // The first argument picks the kind of operation, the second names the gate at which it waits.
  // The hold has to be in place before the request, or the create could finish before the first
  // poll.
  daemon_->HoldOperations("create", "creates");
  const std::string held = Send("POST", "/1.0/instances", R"({"name":"c1","source":{}})")
                               .json["metadata"]["id"]
                               .get<std::string>();
  // Asks several times, so that an operation that merely needed a moment, or that finished because
  // it was looked at, would be likely to show.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Send("GET", "/1.0/operations/" + held).json["metadata"]["status_code"], 103);
  }
  daemon_->OpenGate("creates");
  EXPECT_EQ(Wait(held)["status_code"], 200);
  EXPECT_EQ(Run("create", "c2")["status_code"], 200);  // an open gate holds nothing
  daemon_->HoldOperations("create", "");
  EXPECT_EQ(Run("create", "c3")["status_code"], 200);

  // Here the gate is part of the command's result, so it is the command that waits and not the
  // start of its operation. With "wait-for-websocket" false the command needs no streams to be
  // connected.
  daemon_->SetExecHandler(
      [](const std::string&, const std::string&, const std::vector<std::string>&) {
        fake::ExecResult result;
        result.exit_code = 3;
        result.gate = "commands";
        return result;
      });
  daemon_->PutInstance({"e1", "debian/12", true, {}, {}, {}});
  Reply exec = Send("POST", "/1.0/instances/e1/exec",
                    R"({"command":["true"],"wait-for-websocket":false,"interactive":false})");
  ASSERT_EQ(exec.status, 202u) << exec.body;
  const std::string id = exec.json["metadata"]["id"];
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Send("GET", "/1.0/operations/" + id).json["metadata"]["status_code"], 103);
  }
  daemon_->OpenGate("commands");
  const Json done = Wait(id);
  // A command that exits with 3 is still a successful operation: the exit code appears only as
  // "return" in the operation's own metadata.
  EXPECT_EQ(done["status_code"], 200);
  EXPECT_EQ(done["metadata"]["return"], 3);
}

TEST_F(FakeDaemonTest, SyncModeRepliesWithFinalRecordAndForgetsFinishedOperations) {
  fake::Options options;
  // The reply to the request then already carries the finished record, though its HTTP status is
  // still 202. With a retention of zero the operation can no longer be looked up afterwards, which
  // the 404 at the end shows.
  options.async_operations = false;
  options.operation_retention = std::chrono::milliseconds(0);
  Start(options);
  // Strikes one create only: the same request succeeds when it is sent again below.
  daemon_->FailOperation("create", "boom");
  Reply failed = Send("POST", "/1.0/instances", R"({"name":"c1","source":{}})");
  EXPECT_EQ(failed.status, 202u);
  EXPECT_EQ(failed.json["metadata"]["status_code"], 400);
  EXPECT_EQ(failed.json["metadata"]["err"], "boom");
  EXPECT_TRUE(daemon_->Instances().empty());

  Reply created = Send("POST", "/1.0/instances", R"({"name":"c1","source":{}})");
  EXPECT_EQ(created.json["metadata"]["status_code"], 200);
  EXPECT_EQ(
      Send("GET", "/1.0/operations/" + created.json["metadata"]["id"].get<std::string>()).status,
      404u);
}

TEST_F(FakeDaemonTest, ExecStreamsOutputThenEndsEachStreamWithAnEmptyTextMessage) {
  Start();
  fake::Options options = WithoutPings();
  options.output_chunk = 1000;
  // Changes the options of a daemon that is already running. The chunk of 1000 bytes is what
  // splits the output into the messages counted below.
  daemon_->SetOptions(options);
  // The handler runs on a thread of the daemon while the test's thread is busy with its own calls,
  // so what it stores is written and read under this lock.
  std::mutex seen_mu;
  std::vector<std::string> seen_argv;
  std::string seen_image;
  daemon_->SetExecHandler(
      [&](const std::string&, const std::string& image, const std::vector<std::string>& argv) {
        std::lock_guard<std::mutex> lock(seen_mu);
        seen_argv = argv;
        seen_image = image;
        fake::ExecResult result;
        result.out = {"0123456789", 250};
        result.err = {"oops\n", 1};
        result.exit_code = 3;
        return result;
      });
  daemon_->PutInstance({"c1", "alma/9", true, {}, {}, {}});

  Reply exec = Send("POST", "/1.0/instances/c1/exec",
                    R"({"command":["echo","hi"],"wait-for-websocket":true,"interactive":false})");
  ASSERT_EQ(exec.status, 202u);
  const Json& record = exec.json["metadata"];
  EXPECT_EQ(record["class"], "websocket");
  std::string id = record["id"];
  std::map<std::string, std::unique_ptr<WebSocket>> ws;
  // The command starts once all four streams are connected, and when it has ended the daemon
  // drops standard input without a close frame. So standard input is closed first, before the
  // command can start; closed later, the close could meet a connection that is already gone.
  for (const char* fd : {"0", "control", "1", "2"}) {
    ws[fd] = Open("/1.0/operations/" + id +
                  "/websocket?secret=" + record["metadata"]["fds"][fd].get<std::string>());
    ASSERT_TRUE(ws[fd]) << fd;
    // True only in the first round, for standard input, because the loop starts with "0" and each
    // round adds one entry.
    if (ws.size() == 1) {
      beast::error_code ec;
      ws[fd]->close(websocket::close_code::normal, ec);
      ASSERT_FALSE(ec) << ec.message();  // answered with a close frame
    }
  }

  // Collects binary messages until the first text message, which marks the end of the output, and
  // returns the error that ended reading. If a stream ends without that mark, the error comes from
  // the first read, so the result alone does not tell the two apart.
  auto drain = [](WebSocket& stream, std::string& data, size_t& messages) {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      stream.read(buffer, ec);
      if (ec) return ec;
      if (stream.got_text()) {
        EXPECT_EQ(buffer.size(), 0u);
        stream.read(buffer, ec);  // then the connection ends without a close frame
        return ec;
      }
      ++messages;
      data += beast::buffers_to_string(buffer.data());
      // Beast appends each message to the buffer; without the clear, earlier output would be
      // counted again.
      buffer.clear();
    }
  };
  std::string out, err;
  size_t out_messages = 0, err_messages = 0;
  // Both outputs are drained at the same time, so neither has to wait until the other has ended.
  // Each thread uses its own stream, string and counter, and `err` may be read only after the
  // join.
  std::thread reader([&] { EXPECT_EQ(drain(*ws["2"], err, err_messages), asio::error::eof); });
  EXPECT_EQ(drain(*ws["1"], out, out_messages), asio::error::eof);
  reader.join();

  std::string expected;
  for (int i = 0; i < 250; ++i) expected += "0123456789";
  EXPECT_EQ(out, expected);
  // 250 times 10 bytes make 2500, sent as 1000, 1000 and 500.
  EXPECT_EQ(out_messages, 3u);  // 2500 bytes in messages of at most 1000
  EXPECT_EQ(err, "oops\n");
  Json final = Wait(id);
  EXPECT_EQ(final["status_code"], 200);
  EXPECT_EQ(final["metadata"]["return"], 3);
  std::lock_guard<std::mutex> lock(seen_mu);
  EXPECT_EQ(seen_argv, (std::vector<std::string>{"echo", "hi"}));
  EXPECT_EQ(seen_image, "alma/9");

  Reply refused;
  // The finished operation is still known, so the wrong secret is what gets refused, with 403 and
  // not 404.
  EXPECT_FALSE(Open("/1.0/operations/" + id + "/websocket?secret=wrong", &refused));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.json["type"], "error");
}

// What the daemon does around a command, as LXD 5.0 does it: with `keepalive_ping`, every
// stream is pinged with "keepalive" once connected; when the command is over, standard input and
// control are dropped without a close frame, and a "Running" record with the return comes
// before the final one. The streams are read raw, so that no pong is sent.
TEST_F(FakeDaemonTest, ExecPingsEveryStreamAndDropsInputAndControlAtTheEnd) {
  fake::Options options;
  options.keepalive_ping = true;
  Start(options);
  SayHiIn(*daemon_);
  // Opened before the command is started, so that no record of its operation can be missed.
  auto events = Open("/1.0/events");
  ASSERT_TRUE(events);
  std::string events_ping;
  // Beast calls this from inside a read on the same stream, so `events_ping` fills up during the
  // reading loop further down. The payload is copied because the view is valid only during the
  // call.
  events->control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) events_ping += std::string(payload);
  });
  Reply exec = Send("POST", "/1.0/instances/c1/exec",
                    R"({"command":["echo","hi"],"wait-for-websocket":true,"interactive":false})");
  ASSERT_EQ(exec.status, 202u);
  const Json& record = exec.json["metadata"];
  const std::string id = record["id"];

  std::map<std::string, Socket> raw = RawStreams(id, record);
  ASSERT_EQ(raw.size(), 4u);
  // Returns all bytes up to the end of the connection, and expects a regular end rather than a
  // reset. The streams can be read one after the other, as the little that each carries fits into
  // its socket's buffer.
  auto rest = [](Socket& socket) {
    std::string bytes;
    beast::error_code ec;
    char part[4096];
    for (;;) {
      size_t n = socket.read_some(asio::buffer(part), ec);
      if (ec) break;
      bytes.append(part, n);
    }
    EXPECT_EQ(ec, asio::error::eof);
    return bytes;
  };
  // A frame from the server is not masked, so it can be compared as plain bytes: 0x89 is a final
  // ping frame, 0x09 the length of "keepalive". A close frame would show up as further bytes
  // starting with 0x88.
  const std::string ping = "\x89\x09keepalive";
  EXPECT_EQ(rest(raw.at("0")), ping);  // no close frame
  EXPECT_EQ(rest(raw.at("control")), ping);
  // 0x82 starts a final binary frame, here with 3 bytes; 0x81 0x00 is an empty text frame. The
  // explicit length of 2 is needed because the zero byte would otherwise end the string literal
  // early.
  EXPECT_EQ(rest(raw.at("1")), ping + "\x82\x03hi\n" + std::string("\x81\x00", 2));
  EXPECT_EQ(rest(raw.at("2")), ping + std::string("\x81\x00", 2));

  std::vector<std::pair<int, bool>> seen;  // status code, with a return
  // Reads on until a final record of this operation arrives; events about anything else are
  // skipped.
  while (seen.empty() || seen.back().first < 200) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    events->read(buffer, ec);
    ASSERT_FALSE(ec) << ec.message();
    Json message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (message["metadata"]["id"] != id) continue;
    const Json& metadata = message["metadata"]["metadata"];
    seen.emplace_back(message["metadata"]["status_code"].get<int>(),
                      metadata.is_object() && metadata.contains("return"));
  }
  // Guards the index below. How many records come before the last two is left open; only the order
  // of those two matters.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], std::make_pair(103, true));
  EXPECT_EQ(seen.back(), std::make_pair(200, true));
  // The comparison is exact, so a second ping before the final record would fail it too.
  EXPECT_EQ(events_ping, "keepalive");
}

TEST_F(FakeDaemonTest, EventsCarryTheFinalRecordAfterTheOperationEnds) {
  Start();
  auto events = Open("/1.0/events");
  ASSERT_TRUE(events);
  Reply created = Send("POST", "/1.0/instances", R"({"name":"c1","source":{}})");
  std::string id = created.json["metadata"]["id"];
  beast::flat_buffer buffer;
  bool logging = false;
  for (;;) {
    buffer.clear();
    beast::error_code ec;
    events->read(buffer, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(events->got_text());
    Json message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    ASSERT_FALSE(message.is_discarded());
    // Requests are logged on the same stream, so a logging event has to turn up before the
    // create's final record does.
    if (message["type"] == "logging") logging = true;
    if (message["type"] != "operation" || message["metadata"]["id"] != id) continue;
    if (message["metadata"]["status_code"].get<int>() >= 200) {
      EXPECT_EQ(message["metadata"]["status"], "Success");
      EXPECT_EQ(message["project"], "default");
      // When the final event arrives, the change has to be visible already: a client may act on
      // the event without asking again.
      EXPECT_EQ(daemon_->Instances().count("c1"), 1u);
      break;
    }
  }
  EXPECT_TRUE(logging);
  EXPECT_EQ(daemon_->EventListeners(), 1);
}

TEST_F(FakeDaemonTest, FaultsReachTheClient) {
  Start();
  // Lets one request pass and hits one. The prefix would also match longer paths, so the fault has
  // to be used up before the other parts of this test make their requests.
  fake::Fault error = MakeFault("GET", "/1.0", fake::Fault::Kind::kErrorReply, 1, 1);
  error.status = 503;
  error.body = "not json";
  daemon_->AddFault(error);
  EXPECT_EQ(Send("GET", "/1.0").status, 200u);  // skipped
  Reply faulted = Send("GET", "/1.0");
  EXPECT_EQ(faulted.status, 503u);
  EXPECT_EQ(faulted.body, "not json");
  EXPECT_EQ(Send("GET", "/1.0").status, 200u);  // used up

  daemon_->AddFault(MakeFault("", "/1.0/instances", fake::Fault::Kind::kCloseMidReply));
  // The two errors tell the cases apart: a partial message means that the connection ended after
  // part of the reply had arrived, an end of stream that it ended before the first byte.
  EXPECT_EQ(Send("GET", "/1.0/instances").ec, http::error::partial_message);
  daemon_->AddFault(MakeFault("", "/1.0/instances", fake::Fault::Kind::kDrop));
  EXPECT_EQ(Send("GET", "/1.0/instances").ec, http::error::end_of_stream);

  fake::Fault drop_later = MakeFault("GET", "/1.0/events", fake::Fault::Kind::kDropLater);
  // Lets one event through before the connection is dropped. There is no close frame, so the
  // second read reports a plain end of file and not a closed websocket.
  drop_later.after = 1;
  daemon_->AddFault(drop_later);
  auto events = Open("/1.0/events");
  ASSERT_TRUE(events);
  Send("GET", "/1.0");  // one logging event
  beast::flat_buffer buffer;
  beast::error_code ec;
  events->read(buffer, ec);
  EXPECT_FALSE(ec);
  events->read(buffer, ec);
  EXPECT_EQ(ec, asio::error::eof);

  // A hanging request is released when the daemon shuts down.
  daemon_->AddFault(MakeFault("GET", "/1.0/operations", fake::Fault::Kind::kHang, 0, -1));
  Socket socket = Connect();
  http::request<http::string_body> req{http::verb::get, "/1.0/operations", 11};
  req.set(http::field::host, "unix.socket");
  http::write(socket, req);
  // Reading would block the test, so it happens on a second thread. The loop after it waits until
  // the daemon has recorded the request; otherwise the shutdown could come before the request had
  // arrived, and nothing would be hanging.
  std::thread client([&] { EXPECT_TRUE(Read(socket).ec); });
  while (daemon_->Requests().back().path != "/1.0/operations") std::this_thread::yield();
  // Has to come before the join: the client's read returns only once the daemon lets go of the
  // connection, so the other order would wait forever.
  daemon_.reset();
  client.join();
}

TEST_F(FakeDaemonTest, RecordsRequestsAndUploads) {
  fake::Options options;
  options.project_required = "user-0";
  Start(options);
  daemon_->PutInstance({"c1", "", false, {}, {}, {}});

  EXPECT_EQ(Send("GET", "/1.0/instances").status, 500u);
  Reply pushed = Send("POST", "/1.0/instances/c1/files?path=%2Ftmp%2Fa%20b&project=user-0",
                      std::string(100000, 'x'), {{"X-Incus-Mode", "0644"}});
  EXPECT_EQ(pushed.status, 200u) << pushed.body;
  EXPECT_EQ(Send("POST", "/1.0/instances/c1/files?path=rel&project=user-0", "x").status, 400u);
  ASSERT_TRUE(Open("/1.0/events?project=user-0"));

  auto requests = daemon_->Requests();
  // Refused requests and the websocket handshake are recorded as well, in the order sent: the 500,
  // the upload, the 400 and the events stream.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/1.0/instances");
  EXPECT_EQ(requests[0].Query("project"), std::nullopt);
  const fake::Request& push = requests[1];
  EXPECT_EQ(push.method, "POST");
  EXPECT_EQ(push.path, "/1.0/instances/c1/files");
  // `query` keeps the text as it was sent, while Query() decodes a value: %2F becomes a slash and
  // %20 a space. The uploaded file is stored under the decoded path.
  EXPECT_EQ(push.query, "path=%2Ftmp%2Fa%20b&project=user-0");
  EXPECT_EQ(push.Query("path"), "/tmp/a b");
  // Header names are stored in lower case, whatever the client wrote.
  EXPECT_EQ(push.headers.at("x-incus-mode"), "0644");
  EXPECT_EQ(push.headers.at("host"), "unix.socket");
  EXPECT_EQ(push.body_size, 100000u);
  EXPECT_FALSE(push.websocket);
  EXPECT_TRUE(requests[3].websocket);
  EXPECT_EQ(daemon_->Instances().at("c1").files.at("/tmp/a b"), std::string(100000, 'x'));
}

// ---------------------------------------------------------------------------------------------
// Where Incus 6.0 and LXD 5.0 answer differently, as measured on both daemons.

struct FlavourCase {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits or
  // underscores only.
  const char* label;
  fake::Flavour daemon;
  const char* server;
  const char* version;
  bool operation_wait;
  const char* missing;    // the error for a missing instance "c9" of project "default"
  const char* duplicate;  // the "err" of a create whose name is taken
  // Whether the record of a create lists its instance under "containers" as well as under
  // "instances".
  bool containers_resource;
  const char* header_prefix;  // of a download's headers
  const char* incus_mode;     // the mode an upload with only X-Incus-mode: 0600 gets
};

const FlavourCase kFlavours[] = {
    {"Incus", fake::Flavour::kIncus, "incus", "6.0.4", true,
     "Failed to fetch instance \"c9\" in project \"default\": Instance not found",
     "Failed creating instance record: Add instance info to the database: Failed to create "
     "\"instances\" entry: UNIQUE constraint failed: instances.project_id, instances.name",
     false, "x-incus-", "0600"},
    {"Lxd", fake::Flavour::kLxd, "lxd", "5.0.2", false, "Instance not found",
     "Failed creating instance record: Add instance info to the database: This \"instances\" "
     "entry already exists",
     true, "x-lxd-", "0644"},
};

// GoogleTest finds this through the namespace of FlavourCase and shows the label in its messages;
// without it the struct would be printed as raw bytes.
void PrintTo(const FlavourCase& c, std::ostream* os) { *os << c.label; }

// Runs each of its tests once per row of `kFlavours`. SetUp has already started the daemon, so the
// tests must not call Start themselves.
class FlavourTest : public FakeDaemonTest, public ::testing::WithParamInterface<FlavourCase> {
 protected:
  void SetUp() override {
    fake::Options options = fake::Options::For(GetParam().daemon);
    options.keepalive_ping = false;
    Start(options);
  }
};

INSTANTIATE_TEST_SUITE_P(Daemons, FlavourTest, ::testing::ValuesIn(kFlavours),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_P(FlavourTest, ServerDescriptionNamesTheDaemon) {
  const FlavourCase& c = GetParam();
  Reply reply = Send("GET", "/1.0");
  ASSERT_EQ(reply.status, 200u);
  const Json& metadata = reply.json["metadata"];
  EXPECT_EQ(metadata["environment"]["server"], c.server);
  EXPECT_EQ(metadata["environment"]["server_version"], c.version);
  const Json& extensions = metadata["api_extensions"];
  EXPECT_EQ(std::find(extensions.begin(), extensions.end(), "operation_wait") != extensions.end(),
            c.operation_wait);
}

TEST_P(FlavourTest, TheWaitOnAFailedOperation) {
  const FlavourCase& c = GetParam();
  const std::string create = R"({"name":"c1","source":{"type":"image","alias":"debian/12"}})";
  Reply first = Send("POST", "/1.0/instances", create);
  ASSERT_EQ(first.status, 202u);
  EXPECT_EQ(first.json["metadata"]["resources"].contains("containers"), c.containers_resource);
  EXPECT_EQ(first.json["metadata"]["resources"]["instances"], Json({"/1.0/instances/c1"}));
  // The reply is not needed, only the delay: the first create has to be over, so that the second
  // meets an existing name.
  Send("GET", "/1.0/operations/" + first.json["metadata"]["id"].get<std::string>() + "/wait");

  Reply second = Send("POST", "/1.0/instances", create);
  Reply wait =
      Send("GET", "/1.0/operations/" + second.json["metadata"]["id"].get<std::string>() + "/wait");
  // The HTTP status is 200 in both flavours. With Incus the failure is visible only in the body,
  // whose "error_code" of 500 differs from the status; with LXD it is in the record.
  EXPECT_EQ(wait.status, 200u);
  if (c.daemon == fake::Flavour::kIncus) {
    EXPECT_EQ(wait.json["type"], "error");
    EXPECT_EQ(wait.json["error_code"], 500);
    EXPECT_EQ(wait.json["error"], c.duplicate);
    EXPECT_TRUE(wait.json["metadata"].is_null());
  } else {
    EXPECT_EQ(wait.json["type"], "sync");
    EXPECT_EQ(wait.json["metadata"]["status"], "Failure");
    EXPECT_EQ(wait.json["metadata"]["err"], c.duplicate);
  }
}

// The daemon lists a project's operations grouped by lower-case status, leaving out a status
// with none; with recursion=1 as records, whose resources name the instance (with the project
// outside the default one) as the flavour does. None of its operations may be cancelled.
TEST_P(FlavourTest, OperationsListedByProjectAndStatus) {
  const bool lxd = GetParam().daemon == fake::Flavour::kLxd;
  EXPECT_EQ(Send("GET", "/1.0/operations?recursion=1").json["metadata"], Json::object());

  // In the default project: a create that succeeds and a stop that fails; a command.
  Run("create", "c1");
  // Not done through Run, because the stop fails and Wait would reject the Incus flavour's "error"
  // reply.
  Reply stop = Send("PUT", "/1.0/instances/c1/state", Json{{"action", "stop"}}.dump());
  Send("GET", "/1.0/operations/" + stop.json["metadata"]["id"].get<std::string>() + "/wait");
  daemon_->PutInstance({"e1", "debian/12", true, {}, {}, {}});
  Reply exec = Send("POST", "/1.0/instances/e1/exec",
                    R"({"command":["true"],"wait-for-websocket":false,"interactive":false})");
  ASSERT_EQ(exec.status, 202u) << exec.body;
  const std::string exec_id = exec.json["metadata"]["id"];
  Wait(exec_id);
  // In project p1: a create that goes on until nobody asks.
  daemon_->FinishOperationLate("create", 1, "/never");
  Reply running = Send("POST", "/1.0/instances?project=p1", R"({"name":"c2","source":{}})");
  ASSERT_EQ(running.status, 202u) << running.body;
  const std::string running_id = running.json["metadata"]["id"];

  // Builds the resources a record should have. LXD adds "containers" with a /1.0/containers URL
  // except for a stop; Incus adds it only for a command, and with an /1.0/instances URL. So a
  // create of "c1" has both keys on LXD but only "instances" on Incus.
  auto resources = [&](const std::string& kind, const std::string& name, const std::string& query) {
    Json r = {{"instances", {"/1.0/instances/" + name + query}}};
    if (lxd && kind != "stop") r["containers"] = {"/1.0/containers/" + name + query};
    if (!lxd && kind == "exec") r["containers"] = {"/1.0/instances/" + name + query};
    return r;
  };
  const Json all = Send("GET", "/1.0/operations?recursion=1").json["metadata"];
  ASSERT_TRUE(all.is_object()) << all.dump();
  // The JSON object iterates in the order of its keys, so the list is sorted whatever order the
  // daemon sent. The running create of project p1 must not appear here.
  std::vector<std::string> statuses;
  for (const auto& [status, records] : all.items()) statuses.push_back(status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"failure", "success"}));
  ASSERT_EQ(all["failure"].size(), 1u);
  EXPECT_EQ(all["failure"][0]["description"], "Stopping instance");
  EXPECT_EQ(all["failure"][0]["err"], "The instance is already stopped");
  EXPECT_EQ(all["failure"][0]["resources"], resources("stop", "c1", ""));
  ASSERT_EQ(all["success"].size(), 2u);
  for (const Json& record : all["success"]) {
    // The order of records within a status is not relied on, so the id decides which resources to
    // expect.
    const bool is_exec = record["id"] == exec_id;
    EXPECT_EQ(record["resources"],
              is_exec ? resources("exec", "e1", "") : resources("create", "c1", ""));
    EXPECT_EQ(record["status"], "Success");
  }

  const Json p1 = Send("GET", "/1.0/operations?recursion=1&project=p1").json["metadata"];
  EXPECT_EQ(p1.size(), 1u) << p1.dump();
  ASSERT_EQ(p1["running"].size(), 1u) << p1.dump();
  EXPECT_EQ(p1["running"][0]["id"], running_id);
  EXPECT_EQ(p1["running"][0]["status_code"], 103);
  EXPECT_EQ(p1["running"][0]["resources"], resources("create", "c2", "?project=p1"));
  // Without recursion, the operations' URLs.
  EXPECT_EQ(Send("GET", "/1.0/operations?project=p1").json["metadata"],
            Json({{"running", {"/1.0/operations/" + running_id}}}));

  // Neither request names a project, although the first operation belongs to p1: the id alone
  // finds it. The refusal differs by state, one text for an operation still running and another
  // for one that has ended.
  Reply cancel = Send("DELETE", "/1.0/operations/" + running_id);
  EXPECT_EQ(cancel.status, 400u);
  EXPECT_EQ(cancel.json["error"], "This operation can't be cancelled");
  Reply done = Send("DELETE", "/1.0/operations/" + exec_id);
  EXPECT_EQ(done.status, 400u);
  EXPECT_EQ(done.json["error"], "Only running operations can be cancelled");
}

TEST_P(FlavourTest, TheErrorForAMissingInstance) {
  for (const auto& [method, target, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/1.0/instances/c9", ""},
           {"PUT", "/1.0/instances/c9/state", R"({"action":"start"})"},
           {"PUT", "/1.0/instances/c9/state", R"({"action":"stop"})"},
           {"DELETE", "/1.0/instances/c9", ""},
           {"POST", "/1.0/instances/c9/exec", R"({"command":["true"]})"},
           {"POST", "/1.0/instances/c9/files?path=/root/x", "x"},
       }) {
    // The missing instance is reported at once with a 404, also for requests that would otherwise
    // start an operation.
    Reply reply = Send(method, target, body);
    EXPECT_EQ(reply.status, 404u) << method << " " << target;
    EXPECT_EQ(reply.json["error"], GetParam().missing) << method << " " << target;
  }
}

TEST_P(FlavourTest, UploadHeadersTheDaemonReads) {
  const FlavourCase& c = GetParam();
  daemon_->PutInstance({"c1", "debian/12", true, {}, {}, {}});
  ASSERT_EQ(Send("POST", "/1.0/instances/c1/files?path=/root/incus", "a",
                 {{"X-Incus-uid", "7"}, {"X-Incus-mode", "0600"}})
                .status,
            200u);
  ASSERT_EQ(
      Send("POST", "/1.0/instances/c1/files?path=/root/lxd", "b", {{"X-LXD-mode", "0600"}}).status,
      200u);
  const auto attributes = daemon_->Instances().at("c1").file_attributes;
  // LXD passes over the X-Incus fields, so the first upload keeps the defaults there, uid 0 and
  // mode 0644. The X-LXD field of the second upload is read by both flavours.
  const bool incus = c.daemon == fake::Flavour::kIncus;
  EXPECT_EQ(attributes.at("/root/incus"),
            (fake::FileAttributes{incus ? "7" : "0", "0", c.incus_mode}));
  EXPECT_EQ(attributes.at("/root/lxd"), (fake::FileAttributes{"0", "0", "0600"}));

  // A download answers with the daemon's own header names.
  http::request<http::string_body> req{http::verb::get, "/1.0/instances/c1/files?path=/root/lxd",
                                       11};
  // The request is made by hand because Reply keeps no headers, and these are what is checked
  // here.
  req.set(http::field::host, "unix.socket");
  Socket socket = Connect();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.body(), "b");
  EXPECT_EQ(res[std::string(c.header_prefix) + "mode"], "0600");
  EXPECT_EQ(res[std::string(c.header_prefix) + "type"], "file");
  const std::string other = incus ? "x-lxd-mode" : "x-incus-mode";
  EXPECT_EQ(res.find(other), res.end());
}

// ---------------------------------------------------------------------------------------------
// Incus's user socket (incus-user), for the user whose project is "user-1000".

class UserSocketTest : public FakeDaemonTest {
 protected:
  // Pings stay on, unlike in the fixtures above, so each stream of a command starts with one.
  void SetUp() override {
    fake::Options options;
    options.project_required = "user-1000";
    Start(options);
  }
};

TEST_F(UserSocketTest, OnlyTheServerDescriptionNeedsNoProject) {
  Reply server = Send("GET", "/1.0");
  EXPECT_EQ(server.status, 200u);
  EXPECT_EQ(server.json["metadata"]["environment"]["project"], "default");
  EXPECT_EQ(Send("GET", "/1.0/instances?project=user-1000").status, 200u);
  for (const std::string target : {"/1.0/instances", "/1.0/instances?project=user-2000",
                                   "/1.0/operations/x/wait", "/1.0?project=default"}) {
    // The project the refusal should name: the one in the query or, when none is given, "default".
    // Even /1.0 is refused once it asks for a project that is not the user's own.
    const std::string project =
        target.find("user-2000") != std::string::npos ? "user-2000" : "default";
    Reply refused = Send("GET", target);
    EXPECT_EQ(refused.status, 500u) << target;
    EXPECT_EQ(refused.json["error_code"], 500) << target;
    EXPECT_EQ(refused.json["error"],
              "User does not have permissions for project \"" + project + "\"")
        << target;
  }
  Reply events;
  EXPECT_FALSE(Open("/1.0/events", &events));
  // The events stream refuses differently from the other paths: 403 instead of 500, and
  // "permission" in the singular.
  EXPECT_EQ(events.status, 403u);
  EXPECT_EQ(events.json["error"], "User does not have permission for project \"default\"");
  EXPECT_TRUE(Open("/1.0/events?project=user-1000"));
}

// No stream of a command is ever closed by the daemon: an output stream ends with its empty text
// message and then stays silent, and so do standard input and control once the command is over,
// until the client closes its own side.
TEST_F(UserSocketTest, CommandStreamsStayOpenUntilTheClientCloses) {
  SayHiIn(*daemon_);
  Reply exec = Send("POST", "/1.0/instances/c1/exec?project=user-1000",
                    R"({"command":["echo","hi"],"wait-for-websocket":true,"interactive":false})");
  ASSERT_EQ(exec.status, 202u) << exec.body;
  const Json& record = exec.json["metadata"];
  const std::string id = record["id"];
  std::map<std::string, Socket> raw = RawStreams(id, record);
  ASSERT_EQ(raw.size(), 4u);
  // Each stream's whole content, read exactly.
  const std::string ping = "\x89\x09keepalive";
  const std::map<std::string, std::string> content = {
      {"0", ping},
      {"control", ping},
      {"1", ping + "\x82\x03hi\n" + std::string("\x81\x00", 2)},
      {"2", ping + std::string("\x81\x00", 2)},
  };
  // Reads exactly as many bytes as expected. Reading up to the end of the stream would block here,
  // since the daemon keeps its side open.
  for (auto& [fd, bytes] : content) {
    std::string got(bytes.size(), '\0');
    asio::read(raw.at(fd), asio::buffer(got));
    EXPECT_EQ(got, bytes) << fd;
  }
  Reply wait = Send("GET", "/1.0/operations/" + id + "/wait?project=user-1000");
  EXPECT_EQ(wait.json["metadata"]["status_code"], 200) << wait.body;
  EXPECT_EQ(wait.json["metadata"]["metadata"]["return"], 0);

  // The command is over and its operation has ended: not one stream has been closed.
  for (auto& [fd, socket] : raw) {
    // With a timeout of 0, poll returns 0 only if there is neither an unread byte nor a hang-up
    // from the other side. The check means something only after the wait above has shown that the
    // operation has ended.
    pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << fd;
  }
  // Once the client closes its side, the daemon's side goes too.
  for (auto& [fd, socket] : raw) {
    // Shuts only the sending half, so that the daemon's own end can still be read. The read then
    // blocks until the daemon closes, and its 0 bytes show that nothing more was sent before that.
    socket.shutdown(Socket::shutdown_send);
    char byte;
    beast::error_code ec;
    EXPECT_EQ(socket.read_some(asio::buffer(&byte, 1), ec), 0u) << fd;
    EXPECT_EQ(ec, asio::error::eof) << fd;
  }
}

}  // namespace
