#include "exec_session.h"

#include <boost/asio/steady_timer.hpp>
#include <cmath>

#include "incus_connection.h"
#include "loop.h"
#include "operation_wait.h"
#include "silence.h"

namespace {

constexpr std::chrono::seconds kHandshakeLimit{5};
// How long the output streams may go on once the command has ended, before they are cut.
constexpr std::chrono::seconds kOutputDrainLimit{10};
constexpr size_t kChunk = 1 << 20;

std::string StreamTarget(const std::string& operation_id, const std::string& secret) {
  return "/1.0/operations/" + EscapePathSegment(operation_id) +
         "/websocket?secret=" + EscapeQueryValue(secret);
}

// The stream, or why it could not be had. Messages never show the secret.
Result<std::unique_ptr<WebSocket>> StreamOrError(WebSocket::Opened opened,
                                                 const std::string& operation_id) {
  if (opened.refusal) {
    const std::string url =
        RequestUrl("/1.0/operations/" + EscapePathSegment(operation_id) + "/websocket");
    return RefusedUpgrade(url, "a command stream", *opened.refusal);
  }
  if (opened.error.Is(ErrorKind::kInterrupted)) return opened.error;
  if (opened.error) {
    // The command was sent, so a stream that cannot be had is a failure of its run. The message
    // names the operation, not the stream's target, which holds the secret.
    const Error& why = opened.error.cause() ? *opened.error.cause() : opened.error;
    return Error::Wrap("command stream of operation " + operation_id, why).As(ErrorKind::kFailure);
  }
  return std::move(opened.socket);
}

// The exit status in a finished command's record, the operation's `return`.
Result<int> ExitStatus(const Operation& op) {
  const nlohmann::json* value = nullptr;
  if (op.metadata.is_object()) {
    if (auto it = op.metadata.find("return"); it != op.metadata.end()) value = &*it;
  }
  if (!value) return Error::New("the command finished without an exit status");
  if (!value->is_number()) return Error::New("the command's exit status is not a number");
  const double status = value->get<double>();
  if (!std::isfinite(status) || std::fabs(status) > 2147483647.0) {
    return Error::New("the command's exit status is out of range");
  }
  return static_cast<int>(status);
}

}  // namespace

ExecSession::~ExecSession() { EndStreams(); }

void ExecSession::EndStreams() {
  // The streams are shut down; the callbacks of their reads under way do not run any more.
  control_.reset();
  output_.stream.reset();
  error_.stream.reset();
}

Result<int> ExecSession::Run(const std::string& target, const nlohmann::json& body,
                             const std::string& label) {
  auto wait = OperationWait::Start(connection_);
  if (!wait.ok()) return wait.error();
  auto reply = connection_.Request("POST", target, &body);
  if (!reply.ok()) return reply.error();
  auto op = DecodeOperation(*reply);
  if (!op.ok()) return op.error();
  const nlohmann::json fds = op->metadata.is_object() && op->metadata.contains("fds")
                                 ? op->metadata["fds"]
                                 : nlohmann::json();
  if (auto err = ConnectStreams(op->id, fds)) {
    if (err.Is(ErrorKind::kInterrupted)) connection_.CancelOperation(op->id);
    return err;
  }
  // The output is read while the operation is followed; the status line is cleared when the
  // wait ends, before the output is printed.
  const std::string id = op->id;
  auto finished = (*wait)->Wait(std::move(op).value(), label);
  if (!finished.ok()) {
    // The daemon calls a command that exited 126 or 127 (not executable, not found) a failure
    // of its operation, yet records the exit status: the command ran, and exited with it.
    if (finished.error().Is(ErrorKind::kDaemon)) {
      if (std::optional<int> status = RecordedExitStatus(id)) {
        DrainOutput(kOutputDrainLimit);
        return *status;
      }
    }
    return finished.error();
  }
  DrainOutput(kOutputDrainLimit);
  return ExitStatus(*finished);
}

std::optional<int> ExecSession::RecordedExitStatus(const std::string& operation_id) {
  auto record = connection_.FetchOperation(operation_id);
  if (!record.ok()) return std::nullopt;
  auto status = ExitStatus(*record);
  if (!status.ok() || *status == 0) return std::nullopt;
  return *status;
}

Error ExecSession::ConnectStreams(const std::string& operation_id, const nlohmann::json& fds) {
  if (!fds.is_object()) {
    return Error::New("invalid reply to the command request: no stream secrets (\"fds\")");
  }
  std::unique_ptr<WebSocket> input;
  struct Slot {
    const char* key;
    std::unique_ptr<WebSocket>* stream;
  };
  std::vector<Slot> slots;
  std::vector<std::string> targets;
  for (const Slot& slot : {Slot{"control", &control_}, Slot{"0", &input},
                           Slot{"1", &output_.stream}, Slot{"2", &error_.stream}}) {
    auto secret = fds.find(slot.key);
    if (secret == fds.end() || secret->is_null()) continue;
    if (!secret->is_string()) {
      return Error::New(
          std::string("invalid reply to the command request: the secret of stream \"") + slot.key +
          "\" is not a text");
    }
    if (secret->get<std::string>().empty()) continue;
    slots.push_back(slot);
    targets.push_back(StreamTarget(operation_id, secret->get<std::string>()));
  }
  // The handshakes run side by side, started in the order above.
  auto opened =
      WebSocket::OpenAll(connection_.loop(), connection_.daemon(), targets, kHandshakeLimit);
  for (size_t i = 0; i < slots.size(); ++i) {
    auto stream = StreamOrError(std::move(opened[i]), operation_id);
    if (!stream.ok()) {
      EndStreams();
      return stream.error();
    }
    *slots[i].stream = std::move(stream).value();
  }
  // There is no input to send.
  if (input) {
    input->Shutdown();
    input.reset();
  }
  if (control_) {
    // The daemon reads the control stream (closing it kills the command), so it answers pings
    // there: the command's streams stay alive while it runs, however quiet it is. The output
    // streams it only writes, so they carry no pings and no limit.
    control_->KeepAlive(SilenceLimit());
    ReadControl();
  }
  for (Reader* reader : {&output_, &error_}) {
    if (!reader->stream) continue;
    reader->chunk.reset(new char[kChunk]);
    ++reading_;
    ReadOutput(*reader);
  }
  return Error();
}

void ExecSession::ReadControl() {
  // Read until the end, so that pings and the close are answered; messages are dropped.
  control_->AsyncReadMessage(
      &control_message_, 1 << 20, [this](WebSocket::Frame frame, size_t, const Error&) {
        if (frame == WebSocket::Frame::kBinary || frame == WebSocket::Frame::kText) {
          ReadControl();
        }
      });
}

void ExecSession::ReadOutput(Reader& reader) {
  reader.stream->AsyncReadSome(reader.chunk.get(), kChunk,
                               [this, &reader](WebSocket::Frame frame, size_t n, const Error&) {
                                 // Binary messages carry the data; a text message, a close or a
                                 // failure ends the stream.
                                 if (frame == WebSocket::Frame::kBinary) {
                                   if (n > 0)
                                     buffer_.Append(std::string_view(reader.chunk.get(), n));
                                   ReadOutput(reader);
                                   return;
                                 }
                                 reader.stream->Shutdown();
                                 --reading_;
                               });
}

void ExecSession::DrainOutput(std::chrono::milliseconds limit) {
  if (reading_ == 0) return;
  boost::asio::steady_timer timer(connection_.loop().context(), limit);
  bool timer_ended = false, expired = false;
  timer.async_wait([&](const boost::system::error_code& ec) {
    timer_ended = true;
    expired = !ec;
  });
  connection_.loop().RunUntil([&] { return reading_ == 0 || expired; });
  if (reading_ > 0) {
    // A process left in the background can keep a stream open after the command has ended.
    for (Reader* reader : {&output_, &error_}) {
      if (reader->stream) reader->stream->Shutdown();
    }
    connection_.loop().RunUntil([&] { return reading_ == 0; });
  }
  timer.cancel();
  connection_.loop().RunUntil([&] { return timer_ended; });
}
