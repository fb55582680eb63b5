// One command run in an instance, owned by one object: the exec request and its operation, the
// four streams (control, input, output, error), the buffer that collects the output, the wait
// for the operation's end under the status line, and the limit on the output after the command
// has returned. Everything runs on the connection's loop, on the calling thread.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "command_output.h"
#include "error.h"
#include "incus_api.h"
#include "websocket.h"

class Connection;

class ExecSession {
 public:
  explicit ExecSession(Connection& connection) : connection_(connection) {}
  // Ends every stream still open.
  ~ExecSession();
  ExecSession(const ExecSession&) = delete;
  ExecSession& operator=(const ExecSession&) = delete;

  // Sends the exec request `body` to `target`, connects the streams, follows the operation to
  // its end (its status line named `label`), then lets the output streams drain. Returns the
  // command's exit status, or why the command could not be run or followed.
  Result<int> Run(const std::string& target, const nlohmann::json& body, const std::string& label);

  // Standard output and standard error as they arrived.
  const BytesBuffer& output() const { return buffer_; }
  // The same, handed over: the session holds no output afterwards.
  BytesBuffer TakeOutput() { return std::move(buffer_); }

  // The steps of Run that concern the streams:
  // Connects the streams that `fds` names (control, then input, output and error), each within
  // 5 seconds, closes the input and starts reading the others.
  Error ConnectStreams(const std::string& operation_id, const nlohmann::json& fds);
  // Runs the loop until both output streams have ended, or until `limit` has passed: then the
  // streams are cut, and what they carried so far is kept.
  void DrainOutput(std::chrono::milliseconds limit);

 private:
  struct Reader {
    std::unique_ptr<WebSocket> stream;
    std::unique_ptr<char[]> chunk;
  };
  // The non-zero exit status in the record of the ended operation `operation_id`; nullopt when
  // the record cannot be had or holds none.
  std::optional<int> RecordedExitStatus(const std::string& operation_id);
  void ReadControl();
  void ReadOutput(Reader& reader);
  void EndStreams();

  Connection& connection_;
  BytesBuffer buffer_;
  std::unique_ptr<WebSocket> control_;
  std::string control_message_;
  Reader output_, error_;
  int reading_ = 0;  // output streams not yet at their end
};
