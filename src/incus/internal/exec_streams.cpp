#include "exec_streams.h"

#include <chrono>

#include "incus_api.h"

namespace {

constexpr std::chrono::seconds kHandshakeLimit{5};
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
  if (opened.error) {
    const std::string& text = opened.error.message();
    const auto colon = text.find(": ");
    return Error::New("command stream of operation " + operation_id +
                      (colon == std::string::npos ? "" : text.substr(colon)));
  }
  return std::move(opened.socket);
}

}  // namespace

ExecStreams::~ExecStreams() {
  for (auto* stream : {control_.get(), input_.get(), output_.get(), error_.get()}) {
    if (stream) stream->Shutdown();
  }
  for (auto* thread : {&control_reader_, &output_copier_, &error_copier_}) {
    if (thread->joinable()) thread->join();
  }
}

Error ExecStreams::Connect(const std::string& socket_path, const std::string& operation_id,
                           const nlohmann::json& fds, const CancelToken& cancel) {
  if (!fds.is_object()) {
    return Error::New("invalid reply to the command request: no stream secrets (\"fds\")");
  }
  struct Slot {
    const char* key;
    std::unique_ptr<WebSocket>* stream;
  };
  std::vector<Slot> slots;
  std::vector<std::string> targets;
  for (const Slot& slot :
       {Slot{"control", &control_}, Slot{"0", &input_}, Slot{"1", &output_}, Slot{"2", &error_}}) {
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
  auto opened = WebSocket::OpenAll(socket_path, targets, kHandshakeLimit, cancel);
  for (size_t i = 0; i < slots.size(); ++i) {
    auto stream = StreamOrError(std::move(opened[i]), operation_id);
    if (!stream.ok()) return stream.error();
    *slots[i].stream = std::move(stream).value();
  }
  // There is no input to send.
  if (input_) {
    input_->Shutdown();
    input_.reset();
  }
  if (control_) {
    // Reads until the first message or the end, so that pings and the close are answered.
    control_reader_ = std::thread([stream = control_.get()] {
      std::string message;
      stream->ReadMessage(&message, 1 << 20);
    });
  }
  copying_ = (output_ ? 1 : 0) + (error_ ? 1 : 0);
  if (output_) output_copier_ = std::thread([this] { Copy(output_.get()); });
  if (error_) error_copier_ = std::thread([this] { Copy(error_.get()); });
  return Error();
}

void ExecStreams::Copy(WebSocket* stream) {
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  size_t n = 0;
  // Binary messages carry the data; a text message, a close or a failure ends the stream.
  while (stream->ReadSome(chunk.get(), kChunk, &n) == WebSocket::Frame::kBinary) {
    if (n > 0) buffer_.Append(std::string_view(chunk.get(), n));
  }
  stream->Shutdown();
  std::lock_guard lock(mu_);
  --copying_;
  ended_.notify_all();
}

void ExecStreams::WaitForEndOfData(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mu_);
    if (!ended_.wait_for(lock, limit, [this] { return copying_ == 0; })) {
      // A process left in the background can keep a stream open after the command has ended.
      for (auto* stream : {output_.get(), error_.get()}) {
        if (stream) stream->Shutdown();
      }
    }
  }
  if (output_copier_.joinable()) output_copier_.join();
  if (error_copier_.joinable()) error_copier_.join();
}
