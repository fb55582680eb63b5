// Commands and events of the fake daemon: the exec operation with its four websocket streams,
// and the events stream.
#include <algorithm>

#include "daemon_impl.h"
#include "fake_util.h"

namespace fake {

namespace {

constexpr const char* kStreams[] = {"0", "1", "2", "control"};

// With `keepalive_ping`, the daemon pings every websocket as soon as it is connected.
WsItem KeepalivePing() { return {WsItem::Kind::kPing, "keepalive"}; }

// Produces the messages of one output stream: `out.data` `out.repeat` times in binary messages
// of at most `chunk` bytes, then the end that `out.end` asks for. With `linger`, a connection
// that is dropped stays until the client has closed it, so the stream ends only once the client
// has read all of it. With `hold` (the user socket), the empty text message that ends the
// stream is followed by nothing at all. `ended` runs once the end has been queued.
WsSession::Refill OutputRefill(const Output& out, size_t chunk, bool linger, bool hold,
                               std::function<void()> ended) {
  struct State {
    std::string data;
    uint64_t total = 0;
    uint64_t pos = 0;
    StreamEnd end = StreamEnd::kTextMessage;
    bool ended = false;
    bool linger = false;
  };
  auto st = std::make_shared<State>();
  st->data = out.data;
  st->total = out.data.empty() ? 0 : out.data.size() * out.repeat;
  st->end = out.end;
  st->linger = linger;
  chunk = std::max<size_t>(chunk, 1);
  const WsItem drop{hold     ? WsItem::Kind::kHold
                    : linger ? WsItem::Kind::kLinger
                             : WsItem::Kind::kDrop,
                    ""};
  return [st, chunk, drop, ended = std::move(ended)](std::deque<WsItem>& queue) {
    if (st->ended) return false;
    if (st->pos < st->total) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, st->total - st->pos));
      std::string bytes;
      bytes.reserve(n);
      while (bytes.size() < n) {
        size_t offset = static_cast<size_t>((st->pos + bytes.size()) % st->data.size());
        bytes.append(st->data, offset, std::min(st->data.size() - offset, n - bytes.size()));
      }
      st->pos += n;
      queue.push_back({WsItem::Kind::kBinary, std::move(bytes)});
      return true;
    }
    st->ended = true;
    switch (st->end) {
      case StreamEnd::kTextMessage:
        queue.push_back({WsItem::Kind::kText, ""});
        queue.push_back(drop);
        if (ended) ended();
        break;
      case StreamEnd::kNormalClose:
        queue.push_back({WsItem::Kind::kClose, ""});
        break;
      case StreamEnd::kAbruptDrop:
        queue.push_back(drop);
        break;
      case StreamEnd::kStaysOpen:
        return false;
    }
    return true;
  };
}

}  // namespace

std::string Daemon::Impl::StreamOfLocked(const Request& req, const std::string& id) {
  auto op = FindOpLocked(id);
  auto secret = req.Query("secret");
  if (!op || !secret) return "";
  for (const auto& [name, value] : op->secrets) {
    if (value == *secret) return name;
  }
  return "";
}

Reply Daemon::Impl::Exec(const Request& req, const std::string& name) {
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("command") ||
      !body["command"].is_array()) {
    return ErrorReply(400, "Failed to decode request body: invalid exec request");
  }
  std::vector<std::string> argv;
  for (const auto& item : body["command"]) {
    if (!item.is_string()) return ErrorReply(400, "Failed to decode request body: bad command");
    argv.push_back(item.get<std::string>());
  }
  bool wait_for_websocket = body.contains("wait-for-websocket") &&
                            body["wait-for-websocket"].is_boolean() &&
                            body["wait-for-websocket"].get<bool>();

  auto op = std::make_shared<Operation>();
  op->id = RandomUuid();
  op->kind = "exec";
  op->cls = "websocket";
  op->description = "Executing command";
  op->project = ProjectOf(req);
  op->created_at = op->updated_at = NowText();
  Json fds = Json::object();
  if (wait_for_websocket) {
    for (const char* stream : kStreams) {
      op->secrets[stream] = RandomHex(32);
      fds[stream] = op->secrets[stream];
    }
  }
  op->metadata = {{"fds", fds}};

  std::string image;
  std::string failure;
  Json record;  // the reply's, taken before the command can change the operation
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = instances.find(name);
    if (it == instances.end()) return MissingInstanceLocked(req, name);
    if (!it->second.running) return ErrorReply(400, "Instance is not running");
    image = it->second.image;
    failure = TakeFailureLocked("exec");
    op->resources = ResourcesLocked("exec", name, op->project);
    NewOpLocked(op);
    record = Record(*op);
  }
  Spawn([this, op, name, image, argv, wait_for_websocket, failure] {
    RunCommand(op, name, image, argv, wait_for_websocket, failure);
  });
  return AsyncReply(record, op->id);
}

void Daemon::Impl::RunCommand(std::shared_ptr<Operation> op, std::string instance,
                              std::string image, std::vector<std::string> argv,
                              bool wait_for_websocket, std::string failure) {
  std::unique_lock<std::mutex> lock(mu);
  if (wait_for_websocket && !AwaitStreamsLocked(lock, *op)) return;
  ExecHandler run = handler;
  lock.unlock();
  ExecResult result = failure.empty() ? run(instance, image, argv) : ExecResult{};
  if (!failure.empty()) result.operation_err = failure;
  lock.lock();
  if (stopping) return;
  CommandRun command{op, result, wait_for_websocket, !wait_for_websocket, !wait_for_websocket};
  if (wait_for_websocket) StartOutputsLocked(command);
  if (!AwaitExitLocked(lock, command)) return;
  FinishCommandLocked(command);
}

bool Daemon::Impl::AwaitStreamsLocked(std::unique_lock<std::mutex>& lock, Operation& op) {
  const auto deadline = Clock::now() + options.websocket_wait;
  cv.wait_until(lock, deadline, [&] { return stopping || op.connected.size() == 4; });
  if (stopping) return false;
  if (op.connected.size() == 4) return true;
  for (auto& [name, handle] : op.streams) handle->Post([](WsSession& s) { s.Drop(); });
  op.streams.clear();
  FinishOpLocked(op, "Timed out waiting for the websockets to connect");
  return false;
}

void Daemon::Impl::StartOutputLocked(CommandRun& command, const char* stream) {
  const bool out = std::string(stream) == "1";
  (out ? command.out_started : command.err_started) = true;
  const Output& output = out ? command.result.out : command.result.err;
  const Output& other = out ? command.result.err : command.result.out;
  auto it = command.op->streams.find(stream);
  if (it == command.op->streams.end()) return;
  auto ended = [this, op = command.op, name = std::string(stream)] {
    std::lock_guard<std::mutex> lock(mu);
    op->output_sent.insert(name);
    cv.notify_all();
  };
  auto refill = OutputRefill(output, options.output_chunk, other.after_other && !output.after_other,
                             !options.project_required.empty(), ended);
  it->second->Post([refill](WsSession& s) { s.Start(refill); });
}

// A stream that waits for the other one starts once that one has ended (both waiting: both
// start at once).
void Daemon::Impl::StartOutputsLocked(CommandRun& command) {
  const ExecResult& result = command.result;
  const bool both_wait = result.out.after_other && result.err.after_other;
  if (!result.out.after_other || both_wait) StartOutputLocked(command, "1");
  if (!result.err.after_other || both_wait) StartOutputLocked(command, "2");
}

// The command runs for its duration (and until its gate opens), unless closing the control stream
// kills it; its operation ends only once both output streams have been drained. False when the
// daemon stops meanwhile.
bool Daemon::Impl::AwaitExitLocked(std::unique_lock<std::mutex>& lock, CommandRun& command) {
  Operation& op = *command.op;
  const ExecResult& result = command.result;
  const bool hold = !options.project_required.empty();
  const auto exit_at = Clock::now() + result.duration;
  for (;;) {
    if (stopping) return false;
    if (!command.err_started && op.ended.count("1") != 0) StartOutputLocked(command, "2");
    if (!command.out_started && op.ended.count("2") != 0) StartOutputLocked(command, "1");
    const bool ran = Clock::now() >= exit_at;
    const bool running = !ran || !GateOpenLocked(result.gate);
    if (!command.killed && op.control_closed && running) command.killed = true;
    const bool exited = command.killed || !running;
    // Through the user socket an output stream is done once its end is sent: the client, not
    // the daemon, closes it. A stream that stays open never ends.
    auto done = [&](const char* stream, const Output& out) {
      return op.ended.count(stream) != 0 || (hold && op.output_sent.count(stream) != 0) ||
             out.end == StreamEnd::kStaysOpen;
    };
    const bool drained = !command.streamed || (done("1", result.out) && done("2", result.err));
    if (exited && drained) return true;
    if (!ran && !command.killed) {
      cv.wait_until(lock, exit_at);
    } else {
      cv.wait(lock);
    }
  }
}

// The command is over: the daemon announces its return while the operation still runs, drops
// the streams that are still open (standard input, control) without a close frame, and only
// then ends the operation. Through the user socket those drops never reach the client, and the
// output streams are left to end as they do.
void Daemon::Impl::FinishCommandLocked(CommandRun& command) {
  Operation& op = *command.op;
  const ExecResult& result = command.result;
  Json metadata = {{"fds", op.metadata.value("fds", Json::object())}};
  const int code = command.killed ? 137 : result.exit_code;
  switch (result.return_field) {
    case ExecResult::Return::kNumber:
      metadata["return"] = code;
      break;
    case ExecResult::Return::kText:
      metadata["return"] = std::to_string(code);
      break;
    case ExecResult::Return::kMissing:
      break;
  }
  op.metadata = metadata;
  EmitOpLocked(op);
  const bool hold = !options.project_required.empty();
  for (auto& [name, handle] : op.streams) {
    const bool open = (name == "1" && result.out.end == StreamEnd::kStaysOpen) ||
                      (name == "2" && result.err.end == StreamEnd::kStaysOpen);
    if (open) continue;
    if (!hold) {
      handle->Post([](WsSession& s) { s.Drop(); });
    } else if (name == "0" || name == "control") {
      handle->Post([](WsSession& s) { s.Hold(); });
    }
  }
  op.streams.clear();
  // The daemon calls a command that exited 127 (not found) a failure of its operation, with the
  // exit status still in the record.
  std::string err = result.operation_err.value_or("");
  if (err.empty() && !command.killed && code == 127 &&
      result.return_field == ExecResult::Return::kNumber) {
    err = "Command not found";
  }
  FinishOpLocked(op, err);
}

void Daemon::Impl::ServeStream(WsSession::Socket& socket, boost::asio::io_context& ioc,
                               const WsSession::Request& http_req, const Request& req,
                               const std::string& id, int drop_after) {
  std::shared_ptr<Operation> op;
  std::string stream;
  Reply refusal;
  {
    std::lock_guard<std::mutex> lock(mu);
    op = FindOpLocked(id);
    if (!op) {
      refusal = ErrorReply(404, "Operation not found");
    } else {
      stream = StreamOfLocked(req, id);
      if (stream.empty() || op->claimed.count(stream) != 0 || op->final) {
        refusal = ErrorReply(403, "Permission denied");
      } else {
        op->claimed.insert(stream);
      }
    }
  }
  if (!refusal.body.empty()) {
    boost::beast::error_code ec;
    WriteReply(socket, refusal, false, ec);
    return;
  }

  WsSession session(ioc, std::move(socket));
  WaitWhileFrozen();
  bool accepted = !session.Accept(http_req);
  if (accepted) {
    session.set_drop_after(drop_after);
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return;
    if (options.keepalive_ping) session.Enqueue(KeepalivePing());
    op->streams[stream] = session.handle();
    op->connected.insert(stream);
    cv.notify_all();
  }
  if (accepted) session.Run();

  std::lock_guard<std::mutex> lock(mu);
  op->ended.insert(stream);
  if (stream == "control") op->control_closed = true;
  op->streams.erase(stream);
  cv.notify_all();
}

void Daemon::Impl::ServeEvents(WsSession::Socket& socket, boost::asio::io_context& ioc,
                               const WsSession::Request& http_req, const Request& req,
                               int drop_after) {
  WsSession session(ioc, std::move(socket));
  session.set_drop_after(drop_after);
  Subscriber sub;
  sub.handle = session.handle();
  sub.project = ProjectOf(req);
  // Listening starts before the upgrade completes: a client whose handshake has succeeded
  // sees every later event.
  bool ping;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return;
    session.set_ping_interval(options.ping_interval);
    subscribers.push_back(sub);
    ping = options.keepalive_ping;
  }
  WaitWhileFrozen();
  if (!session.Accept(http_req)) {
    if (ping) session.Enqueue(KeepalivePing());
    session.Run();
  }

  std::lock_guard<std::mutex> lock(mu);
  subscribers.erase(std::remove_if(subscribers.begin(), subscribers.end(),
                                   [&](const Subscriber& s) { return s.handle == sub.handle; }),
                    subscribers.end());
}

}  // namespace fake
