#include "operation_wait.h"

#include "event_listener.h"
#include "incus_connection.h"
#include "silence.h"
#include "unix_http.h"

Result<std::unique_ptr<OperationWait>> OperationWait::Start(const Connection& connection) {
  std::unique_ptr<EventListener> events;
  if (!connection.HasExtension("operation_wait")) {
    auto opened = EventListener::Open(connection.loop(), connection.daemon(),
                                      connection.Target("/1.0/events"));
    if (!opened.ok()) return connection.Cut(opened.error());
    events = std::move(opened).value();
  }
  return std::unique_ptr<OperationWait>(new OperationWait(connection, std::move(events)));
}

OperationWait::OperationWait(const Connection& connection, std::unique_ptr<EventListener> events)
    : connection_(connection), events_(std::move(events)) {}

OperationWait::~OperationWait() = default;

Result<Operation> OperationWait::Follow() {
  if (events_) return events_->WaitFinished(id_);
  return LongPoll();
}

Result<Operation> OperationWait::LongPoll() {
  // The daemon answers each poll within its timeout, finished or not; one that says nothing for
  // longer than the silence limit has stopped answering.
  const auto target = connection_.Target("/1.0/operations/" + EscapePathSegment(id_) + "/wait",
                                         {{"timeout", std::to_string(LongPollTimeout().count())}});
  for (;;) {
    auto reply = connection_.Request("GET", target, nullptr, SilenceLimit());
    if (!reply.ok()) return reply.error();
    auto record = DecodeOperation(*reply);
    if (!record.ok()) return record.error();
    if (record->finished()) return record;
  }
}

void OperationWait::ShowProgress(const Operation& record) {
  if (status_) status_->Update(ProgressText(record.metadata));
}

std::unique_ptr<PendingExchange> OperationWait::AskProgress(StatusLine::Answer answer) const {
  return connection_.StartFetchOperation(
      id_, [answer = std::move(answer)](const Result<Operation>& record) {
        answer(record.ok() ? ProgressText(record->metadata) : "");
      });
}

Result<Operation> OperationWait::Wait(Operation op, const std::string& label) {
  if (!op.finished()) {
    id_ = op.id;
    // Progress comes with the events when they are followed; the long poll says nothing until
    // the end, so the status line asks for the record about once a second.
    StatusLine::Poll poll;
    if (!events_) {
      poll = [this](StatusLine::Answer answer) { return AskProgress(std::move(answer)); };
    }
    status_ = std::make_unique<StatusLine>(connection_.loop(), label, std::move(poll));
    if (status_->active()) {
      status_->Update(ProgressText(op.metadata));
      if (events_) {
        events_->OnProgress(id_, [this](const Operation& record) { ShowProgress(record); });
      }
    }
    auto final_record = Follow();
    // The subscription ends with the following; what comes after waits on its own.
    events_.reset();
    if (!final_record.ok()) {
      Error err = connection_.Cut(final_record.error());
      if (err.Is(ErrorKind::kNoAnswer)) connection_.Heard(err);
      if (err.Is(ErrorKind::kInterrupted)) {
        connection_.CancelOperation(id_);
      } else if (!err.Is(ErrorKind::kDaemon) && !err.Is(ErrorKind::kNoAnswer)) {
        // A daemon that answered nothing for so long is not asked again here.
        connection_.AwaitEnd(id_);
      }
      status_.reset();
      return err;
    }
    status_.reset();
    op = std::move(final_record).value();
  }
  events_.reset();
  if (!op.err.empty()) return Error::New(op.err, ErrorKind::kDaemon);
  return op;
}

Result<Operation> RunOperation(const Connection& connection, const std::string& method,
                               const std::string& target, const nlohmann::json* body,
                               const std::string& label) {
  auto wait = OperationWait::Start(connection);
  if (!wait.ok()) {
    // The request itself was never sent. A daemon that could not be reached is told apart
    // from one that answers but whose events stream could not be had.
    Error err = wait.error();
    if (err.Is(ErrorKind::kInterrupted) || err.Is(ErrorKind::kNotSent)) return err;
    return err.As(ErrorKind::kNotFollowed);
  }
  auto reply = connection.Request(method, target, body);
  if (!reply.ok()) return reply.error();
  auto op = DecodeOperation(*reply);
  if (!op.ok()) return op.error();
  return (*wait)->Wait(std::move(op).value(), label);
}
