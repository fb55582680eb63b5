// The inside of the fake daemon, shared by its source files: the connection plumbing
// (fake_incusd.cpp), the REST handlers (daemon_api.cpp) and commands and events (daemon_exec.cpp).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_incusd.h"
#include "ws_session.h"

namespace fake {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A background operation of the daemon.
struct Operation {
  std::string id;
  std::string kind;  // "create", "start", "stop", "delete" or "exec"
  std::string cls;   // "task" or "websocket"
  std::string description;
  std::string project;
  std::string created_at;
  std::string updated_at;
  int status_code = 103;
  std::string err;
  Json resources = Json::object();
  Json metadata = Json::object();
  bool final = false;
  Clock::time_point finished_at{};

  // Commands only.
  std::map<std::string, std::string> secrets;  // stream name -> secret
  std::map<std::string, std::shared_ptr<WsHandle>> streams;
  std::set<std::string> claimed;      // streams whose secret has been presented
  std::set<std::string> connected;    // streams that have been connected
  std::set<std::string> ended;        // streams whose connection has ended
  std::set<std::string> output_sent;  // output streams whose end has been queued
  bool control_closed = false;
};

// What a handler answers.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::function<void()> after;  // runs once the reply has been written
};

void WriteReply(WsSession::Socket& socket, Reply& reply, bool keep_alive,
                boost::beast::error_code& ec);
Reply SyncReply(const Json& metadata);
Reply ErrorReply(unsigned code, const std::string& message);
Reply AsyncReply(const Json& record, const std::string& id);
Json Record(const Operation& op);

// A client of the events stream: it sees every logging event and its project's other events.
struct Subscriber {
  std::shared_ptr<WsHandle> handle;
  std::string project;
};

struct FaultState {
  Fault fault;
  int seen = 0;
  int applied = 0;
};

struct Daemon::Impl {
  Impl(std::string path, Options opts);

  // --- Connections (fake_incusd.cpp) ---
  void Listen();
  void AcceptLoop();
  void Serve(int fd);
  // Serves the requests of one connection in turn, each through the phases below.
  void ServeHttp(WsSession::Socket& socket, boost::asio::io_context& ioc);
  // What comes after a phase of a request: the next phase, the next request, or the end of the
  // connection.
  enum class Next { kGoOn, kNextRequest, kClose };
  using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
  bool ReadHead(WsSession::Socket& socket, boost::beast::flat_buffer& buffer, HeadParser& head,
                Request& req, std::vector<std::string>& segments);
  bool ReadBody(WsSession::Socket& socket, boost::beast::flat_buffer& buffer, HeadParser&& head,
                const std::vector<std::string>& segments, Request& req, std::string& upload,
                WsSession::Request& whole, bool& keep_alive);
  void RecordRequest(const Request& req);
  Next ApplyFault(WsSession::Socket& socket, const Fault& fault, const Request& req,
                  bool keep_alive, int& drop_after);
  std::optional<Reply> ProjectRefusal(const Request& req, const std::vector<std::string>& segments);
  Next ServeWebsocket(WsSession::Socket& socket, boost::asio::io_context& ioc,
                      const WsSession::Request& whole, const Request& req,
                      const std::vector<std::string>& segments, bool keep_alive, int drop_after);
  int Register(int fd, boost::asio::io_context* ioc);  // a guard descriptor, or -1 when stopping
  void Unregister(int guard);
  void Spawn(std::function<void()> fn);
  void Answered(const Request& req);  // counts `req` as answered
  void Shutdown();
  // The fault that applies to `req`, if any (counts the match).
  std::optional<Fault> TakeFault(const Request& req, const std::vector<std::string>& segments);

  // --- REST handlers (daemon_api.cpp) ---
  Reply Route(const Request& req, const std::vector<std::string>& segments, std::string& upload);
  Reply ServerInfo(const Request& req);
  Reply CreateInstance(const Request& req);
  Reply ChangeState(const Request& req, const std::string& name);
  Reply DeleteInstance(const Request& req, const std::string& name);
  Reply PushFile(const Request& req, const std::string& name, std::string& upload);
  Reply PullFile(const Request& req, const std::string& name);
  Reply GetOperation(const std::string& id);
  Reply CancelOperation(const std::string& id);
  Reply WaitOperation(const Request& req, const std::string& id);
  // A new operation of `kind`; `work` decides its outcome when it finishes (under the lock) and
  // returns its "err" ("" for success).
  Reply StartOperation(const Request& req, const std::string& kind, const std::string& description,
                       const std::string& instance, std::function<std::string()> work);
  std::string ProjectOf(const Request& req) const;
  // The resources of an operation of `kind` on instance `name` in `project`, as the flavour
  // lists them. Under `mu`.
  Json ResourcesLocked(const std::string& kind, const std::string& name,
                       const std::string& project) const;
  // GET /1.0/operations: the project's operations grouped by status, as URLs or (with
  // recursion=1) as records.
  Reply ListOperations(const Request& req);
  // Under `mu`: the error text for instance `name` of `project` that does not exist, and the
  // daemon's answer (404) to a request on it.
  std::string MissingInstanceText(const std::string& project, const std::string& name) const;
  Reply MissingInstanceLocked(const Request& req, const std::string& name) const;
  // Reports progress on `op` as a slow create does: for `duration`, or, when `held` is given, for
  // as long as it says (the progress then stays at its end once `duration` has passed). Returns
  // early when the daemon stops or the operation has ended (cancelled).
  void ReportProgressLocked(std::unique_lock<std::mutex>& lock, Operation& op,
                            std::chrono::milliseconds duration, const std::function<bool()>& held);

  // --- Commands and events (daemon_exec.cpp) ---
  Reply Exec(const Request& req, const std::string& name);
  // Runs a command of operation `op` through the phases below: the wait for its four streams
  // (with `wait_for_websocket`), the run, the output, the wait for its exit and its end.
  void RunCommand(std::shared_ptr<Operation> op, std::string instance, std::string image,
                  std::vector<std::string> argv, bool wait_for_websocket, std::string failure);
  struct CommandRun {
    std::shared_ptr<Operation> op;
    ExecResult result;
    bool streamed = false;  // the command's output goes to its streams
    bool out_started = false, err_started = false;
    bool killed = false;
  };
  bool AwaitStreamsLocked(std::unique_lock<std::mutex>& lock, Operation& op);
  void StartOutputLocked(CommandRun& command, const char* stream);
  void StartOutputsLocked(CommandRun& command);
  bool AwaitExitLocked(std::unique_lock<std::mutex>& lock, CommandRun& command);
  void FinishCommandLocked(CommandRun& command);
  void ServeEvents(WsSession::Socket& socket, boost::asio::io_context& ioc,
                   const WsSession::Request& http_req, const Request& req, int drop_after);
  void ServeStream(WsSession::Socket& socket, boost::asio::io_context& ioc,
                   const WsSession::Request& http_req, const Request& req, const std::string& id,
                   int drop_after);

  // Under `mu`:
  std::shared_ptr<Operation> FindOpLocked(const std::string& id);
  void NewOpLocked(const std::shared_ptr<Operation>& op);
  // Ends `op` with `err`; its status code is 200 or 400 by `err` unless one is given.
  void FinishOpLocked(Operation& op, const std::string& err, int status_code = 0);
  void EmitLocked(const std::string& type, const std::string& project, const Json& metadata);
  void EmitOpLocked(const Operation& op, int status_code_override = 0);
  std::string TakeFailureLocked(const std::string& kind);
  // Which stream of operation `id` the secret of `req` opens; "" when none.
  std::string StreamOfLocked(const Request& req, const std::string& id);

  const std::string socket_path;
  mutable std::mutex mu;
  std::condition_variable cv;  // any change of operations, streams or `stopping`
  bool frozen = false;         // Daemon::Freeze
  Options options;
  ExecHandler handler;
  std::vector<FaultState> faults;
  std::map<std::string, std::deque<std::string>> failures;  // FailOperation, by kind
  struct Late {
    int requests = 0;
    std::string path;  // empty: any
  };
  std::map<std::string, Late> late;          // FinishOperationLate, by kind
  std::map<std::string, std::string> holds;  // HoldOperations: the gate, by kind
  std::set<std::string> open_gates;          // OpenGate
  // Whether gate `gate` lets through what it holds: it is empty or open.
  bool GateOpenLocked(const std::string& gate) const;
  // The paths of the requests answered so far (plain ones, not websockets), in order.
  std::vector<std::string> answered;
  // How many of them were for `path` (empty: any).
  long AnsweredLocked(const std::string& path) const;
  // Returns once the daemon is not frozen (Daemon::Freeze), or is stopping.
  void WaitWhileFrozen();
  std::vector<Request> requests;
  std::map<std::string, Instance> instances;
  std::map<std::string, std::string> uploads;  // every uploaded file by path, kept after deletes
  std::map<std::string, std::shared_ptr<Operation>> ops;
  std::vector<std::pair<std::string, std::string>> started;  // kind and id of every operation
  std::vector<Subscriber> subscribers;
  std::map<int, boost::asio::io_context*> connections;  // guard descriptor -> its io_context
  bool stopping = false;

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workers_mu;
  std::vector<Worker> workers;

  int listen_fd = -1;
  int wake_fds[2] = {-1, -1};
  std::string listen_error;
  std::thread acceptor;
};

}  // namespace fake
