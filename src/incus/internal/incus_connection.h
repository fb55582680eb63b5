// The connection to the Incus daemon: which socket and project, the server description, the
// request and reply rules, and the questions about an operation that its wait asks.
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
#include "silence.h"

// How long the tool goes on asking the daemon about an operation it lost track of.
inline constexpr std::chrono::seconds kLostOperationLimit{30};
// The longest wait for an operation's record.
inline constexpr std::chrono::seconds kRecordLimit{5};

class PendingExchange;

// Every request, stream and timer of a connection runs on its loop, on the thread that waits.
class Connection {
 public:
  Connection(DaemonAddress daemon, std::string project)
      : daemon_(std::move(daemon)), project_(std::move(project)), loop_(std::make_unique<Loop>()) {}
  // Neither copied nor moved: the waits on it hold it by reference.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The socket and project chosen by INCUS_SOCKET, INCUS_DIR and the sockets' access rights.
  static std::unique_ptr<Connection> FromEnvironment();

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
  // Whether the latest request or wait on the daemon ended with no answer for the silence
  // limit (kNoAnswer), with nothing answered since. Heard records how one ended.
  bool silent() const { return silent_; }
  void Heard(const Error& err) const { silent_ = err.Is(ErrorKind::kNoAnswer); }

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
                                 std::optional<std::chrono::seconds> limit = SilenceLimit(),
                                 unsigned* status = nullptr) const;

  // Sends the open file `fd` (`size` bytes) as the body of a POST to `target`.
  Result<nlohmann::json> Upload(const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                int fd, uint64_t size) const;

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
  mutable bool silent_ = false;
};
