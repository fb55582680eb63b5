// The connection to the Incus daemon: which socket and project, the server description, the
// request and reply rules, and following the daemon's operations to their end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cancel.h"
#include "daemon_address.h"
#include "error.h"
#include "incus_api.h"
#include "loop.h"

// The longest wait for each step of a request (connecting, sending, the reply); the long poll of
// an operation has no limit.
inline constexpr std::chrono::seconds kReplyLimit{300};
// How long the tool goes on asking the daemon about an operation it lost track of.
inline constexpr std::chrono::seconds kLostOperationLimit{30};
// The longest wait for an operation's record.
inline constexpr std::chrono::seconds kRecordLimit{5};

class EventListener;
class OperationTracker;
class PendingExchange;

// Every request, stream and timer of a connection runs on its loop, on the thread that waits.
class Connection {
 public:
  Connection(DaemonAddress daemon, std::string project)
      : daemon_(std::move(daemon)), project_(std::move(project)), loop_(std::make_unique<Loop>()) {}
  Connection(const Connection&) = delete;
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // The socket and project chosen by INCUS_SOCKET, INCUS_DIR and the sockets' access rights.
  static Connection FromEnvironment();

  // GET /1.0: fetches the server description.
  Error FetchServer();

  // The local socket's path; empty for a remote.
  const std::string& socket_path() const { return daemon_.socket_path(); }
  const DaemonAddress& daemon() const { return daemon_; }
  // The server description's "auth": "trusted" when the server trusts this client.
  const std::string& auth() const { return auth_; }
  const std::string& project() const { return project_; }
  // The daemon's own name for itself ("incus", "lxd"), from the server description; empty until
  // FetchServer succeeds or when the description names none.
  const std::string& server() const { return server_; }
  bool HasExtension(const std::string& name) const;

  // Every wait of this connection ends when `cancel` is cancelled. Call between waits.
  void SetCancel(CancelToken cancel) { loop_->SetCancel(std::move(cancel)); }
  // The token followed now (a copy that shares its state).
  CancelToken cancel() const { return loop_->cancel(); }
  // `err`, or the token's reason when the token has been cancelled.
  Error Cut(Error err) const { return err && loop_->cancelled() ? loop_->cancel().reason() : err; }

  // The loop on which this connection's requests and streams run.
  Loop& loop() const { return *loop_; }

  // The request target for `path` with `query` (pairs of unencoded key and value), plus the
  // project parameter when there is a project.
  std::string Target(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& query = {}) const;

  // Sends a request (with a JSON body when `body` is given) and returns the reply's "metadata".
  // When `status` is given, it receives the reply's HTTP status (0 without a reply).
  Result<nlohmann::json> Request(const std::string& method, const std::string& target,
                                 const nlohmann::json* body,
                                 std::optional<std::chrono::seconds> limit = kReplyLimit,
                                 unsigned* status = nullptr) const;

  // Sends the open file `fd` (`size` bytes) as the body of a POST to `target`.
  Result<nlohmann::json> Upload(const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                int fd, uint64_t size) const;

  // Starts following an operation: call before the request that creates it.
  Result<std::unique_ptr<OperationTracker>> TrackOperation() const;

  // GET /1.0/operations/{id}: the operation's record now, within a few seconds.
  Result<Operation> FetchOperation(const std::string& id) const;
  // The same, asked while the loop runs for another wait: `done` gets the record or the failure
  // on the loop's thread, unless the returned exchange is destroyed first.
  std::unique_ptr<PendingExchange> StartFetchOperation(
      const std::string& id, std::function<void(const Result<Operation>&)> done) const;
  // Asks the daemon to cancel operation `id`; best effort, within a few seconds, whatever the
  // token says.
  void CancelOperation(const std::string& id) const;
  // Asks the daemon about operation `id` until it has ended or is gone, for at most
  // kLostOperationLimit, so that what follows sees the instance as the operation left it.
  void AwaitEnd(const std::string& id) const;

 private:
  std::string OperationTarget(const std::string& id) const;

  DaemonAddress daemon_;
  std::string project_;
  std::string auth_;
  std::string server_;
  std::vector<std::string> api_extensions_;
  std::unique_ptr<Loop> loop_;
};

// Follows one operation to its end, by the long poll when the daemon offers it, else by the
// events stream, subscribed when the watch was made.
class OperationTracker {
 public:
  explicit OperationTracker(const Connection& connection,
                            std::unique_ptr<EventListener> events = nullptr);
  ~OperationTracker();
  OperationTracker(const OperationTracker&) = delete;
  OperationTracker& operator=(const OperationTracker&) = delete;

  // Waits until `op` has finished. Returns its final record, or an error: exactly the record's
  // "err" when the operation failed (of kind kDaemon), or the failure to follow it. When the
  // connection's token cut the wait short, the daemon is asked to cancel the operation; when
  // following it failed otherwise, the daemon is asked about it until it has ended.
  // A non-empty `label` names the wait on the status line (progress.h) while it lasts.
  Result<Operation> Wait(Operation op, const std::string& label = "");

 private:
  Result<Operation> Follow(const Operation& op);
  // Starts asking for the progress text of `id` as the daemon reports it now; `answer` gets it,
  // empty when it cannot be had. Destroying the question ends it.
  std::unique_ptr<PendingExchange> AskProgress(const std::string& id,
                                               std::function<void(std::string)> answer) const;

  const Connection& connection_;
  std::unique_ptr<EventListener> events_;  // null: the long poll
};

// A request that creates an operation, followed to its end: the watch is made before the
// request is sent. Returns the final record or the first failure. `label` as for Wait.
Result<Operation> RunOperation(const Connection& connection, const std::string& method,
                               const std::string& target, const nlohmann::json* body,
                               const std::string& label = "");
