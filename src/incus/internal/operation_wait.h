// Following one operation to its end, owned by one object as a command run is by ExecSession:
// the events subscription or the long poll, the status line with its timer and its question for
// the progress, and what is done when following fails. Everything runs on the connection's
// loop, on the calling thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "error.h"
#include "incus_api.h"
#include "progress.h"

class Connection;
class EventListener;
class PendingExchange;

class OperationWait {
 public:
  // Makes ready to follow an operation on `connection`, which outlives the wait: by the long
  // poll when the daemon offers it, else by the events stream, subscribed now. Call before the
  // request that creates the operation, so that none of its events can pass unseen.
  static Result<std::unique_ptr<OperationWait>> Start(const Connection& connection);
  ~OperationWait();
  OperationWait(const OperationWait&) = delete;
  OperationWait& operator=(const OperationWait&) = delete;

  // Waits until `op` has finished. Returns its final record, or an error: exactly the record's
  // "err" when the operation failed (of kind kDaemon), or the failure to follow it. When the
  // connection's token cut the wait short, the daemon is asked to cancel the operation; when
  // following it failed otherwise, the daemon is asked about it until it has ended.
  // A non-empty `label` names the wait on the status line (progress.h) while it lasts.
  Result<Operation> Wait(Operation op, const std::string& label = "");

 private:
  OperationWait(const Connection& connection, std::unique_ptr<EventListener> events);
  Result<Operation> Follow();
  Result<Operation> LongPoll();
  // The events' records of the operation that are not final, for the status line.
  void ShowProgress(const Operation& record);
  // Starts asking for the operation's progress text as the daemon reports it now; `answer` gets
  // it, empty when it cannot be had. Destroying the question ends it.
  std::unique_ptr<PendingExchange> AskProgress(StatusLine::Answer answer) const;

  const Connection& connection_;
  std::string id_;                      // the operation followed
  std::unique_ptr<StatusLine> status_;  // while the wait lasts
  // Null: the long poll. Declared after the status line, so that it goes first, and the
  // callbacks that draw on the line with it.
  std::unique_ptr<EventListener> events_;
};

// A request that creates an operation, followed to its end: the wait is made ready before the
// request is sent. Returns the final record or the first failure. `label` as for Wait.
Result<Operation> RunOperation(const Connection& connection, const std::string& method,
                               const std::string& target, const nlohmann::json* body,
                               const std::string& label = "");
