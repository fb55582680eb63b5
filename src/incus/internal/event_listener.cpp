#include "event_listener.h"

namespace {
constexpr size_t kMaxEvent = 16 << 20;
constexpr std::chrono::seconds kHandshakeLimit{5};
}  // namespace

Result<std::unique_ptr<EventListener>> EventListener::Open(const std::string& socket_path,
                                                           const std::string& target,
                                                           const CancelToken& cancel) {
  auto opened = WebSocket::Open(socket_path, target, kHandshakeLimit, cancel);
  if (opened.refusal) {
    return RefusedUpgrade(RequestUrl(target), "the events stream", *opened.refusal);
  }
  if (opened.error) return opened.error;
  return std::unique_ptr<EventListener>(new EventListener(std::move(opened.socket)));
}

EventListener::EventListener(std::unique_ptr<WebSocket> socket) : socket_(std::move(socket)) {
  reader_ = std::thread([this] { ReadLoop(); });
}

EventListener::~EventListener() {
  socket_->Shutdown();
  reader_.join();
}

void EventListener::ReadLoop() {
  std::string message;
  for (;;) {
    Error error;
    const auto frame = socket_->ReadMessage(&message, kMaxEvent, &error);
    if (frame == WebSocket::Frame::kClosed || frame == WebSocket::Frame::kFailed) {
      std::lock_guard lock(mu_);
      ended_ = true;
      broken_ = Error::Wrap("the events stream ended before the operation finished",
                            error ? error : Error::New("closed by the daemon"));
      changed_.notify_all();
      return;
    }
    auto op = DecodeOperationEvent(message);
    if (!op) continue;
    std::lock_guard lock(mu_);
    if (!op->finished()) {
      if (on_progress_ && op->id == progress_id_) on_progress_(*op);
      continue;
    }
    finished_.insert_or_assign(op->id, std::move(*op));
    changed_.notify_all();
  }
}

Result<Operation> EventListener::WaitFinished(const std::string& id) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return ended_ || finished_.count(id) != 0; });
  if (auto it = finished_.find(id); it != finished_.end()) return it->second;
  return broken_;
}

void EventListener::OnProgress(std::string id, std::function<void(const Operation&)> on_progress) {
  std::lock_guard lock(mu_);
  progress_id_ = std::move(id);
  on_progress_ = std::move(on_progress);
}
