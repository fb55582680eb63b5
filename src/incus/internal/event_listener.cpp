/*
 * Keeps one read pending on the events WebSocket until the stream ends: each message goes to Take,
 * which stores final records by id, reports progress and starts the next read. WaitFinished only
 * runs the loop and looks at that shared map, so a final record that arrives before the wait
 * begins is not lost.
 */
#include "event_listener.h"

#include "loop.h"
#include "silence.h"

namespace {
constexpr size_t kMaxEvent = 16 << 20;
constexpr std::chrono::seconds kHandshakeLimit{5};
}  // namespace

Result<std::unique_ptr<EventListener>> EventListener::Open(Loop& loop, const DaemonAddress& daemon,
                                                           const std::string& target) {
  auto opened = WebSocket::Open(loop, daemon, target, kHandshakeLimit);
  if (opened.refusal) {
    return RefusedUpgrade(RequestUrl(target), "the events stream", *opened.refusal);
  }
  if (opened.error) return opened.error;
  // The daemon reads the stream (it pings its listeners and drops those that do not answer), so
  // it answers pings too: a stream that stays silent has a daemon that stopped answering.
  opened.socket->KeepAlive(SilenceLimit());
  return std::unique_ptr<EventListener>(new EventListener(loop, std::move(opened.socket)));
}

EventListener::EventListener(Loop& loop, std::unique_ptr<WebSocket> socket)
    : loop_(loop), socket_(std::move(socket)) {
  ReadNext();
}

void EventListener::ReadNext() {
  socket_->AsyncReadMessage(
      &message_, kMaxEvent,
      [this](WebSocket::Frame frame, size_t, const Error& error) { Take(frame, error); });
}

void EventListener::Take(WebSocket::Frame frame, const Error& error) {
  if (frame == WebSocket::Frame::kClosed || frame == WebSocket::Frame::kFailed) {
    ended_ = true;
    // A daemon that fell silent keeps its own error kind; other endings are wrapped, with a reason
    // supplied when the close came without an error.
    broken_ = error.Is(ErrorKind::kNoAnswer)
                  ? error
                  : Error::Wrap("the events stream ended before the operation finished",
                                error ? error : Error::New("closed by the daemon"));
    return;
  }
  // A message that does not decode to an operation is passed over, and reading goes on.
  if (auto op = DecodeOperationEvent(message_)) {
    if (!op->finished()) {
      if (on_progress_ && op->id == progress_id_) on_progress_(*op);
    } else {
      finished_.insert_or_assign(op->id, std::move(*op));
    }
  }
  ReadNext();
}

Result<Operation> EventListener::WaitFinished(const std::string& id) {
  loop_.RunUntil([&] { return ended_ || finished_.count(id) != 0; });
  // The record is looked up before broken_ is returned, so an operation that finished before the
  // stream ended still gives its result.
  if (auto it = finished_.find(id); it != finished_.end()) return it->second;
  return broken_;
}

void EventListener::OnProgress(std::string id, std::function<void(const Operation&)> on_progress) {
  progress_id_ = std::move(id);
  on_progress_ = std::move(on_progress);
}
