// The streams of one command run in an instance: connecting them, copying the two output
// streams into one buffer in the background, and the end-of-data signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "cancel.h"
#include "command_output.h"
#include "error.h"
#include "websocket.h"

class ExecStreams {
 public:
  // Output lands in `buffer`, which must outlive this object.
  explicit ExecStreams(BytesBuffer& buffer) : buffer_(buffer) {}
  // Ends every stream still open and waits for the background readers.
  ~ExecStreams();
  ExecStreams(const ExecStreams&) = delete;
  ExecStreams& operator=(const ExecStreams&) = delete;

  // Connects the streams that `fds` names (control, then input, output and error), each within
  // 5 seconds, then closes the input and starts the copiers. Cancelling `cancel` ends the
  // handshakes and every stream at once.
  Error Connect(const std::string& socket_path, const std::string& operation_id,
                const nlohmann::json& fds, const CancelToken& cancel);

  // Blocks until both output streams have ended and all they carried is in the buffer, or until
  // `limit` has passed: then the streams are cut, and what they carried so far is kept.
  void WaitForEndOfData(std::chrono::milliseconds limit);

 private:
  void Copy(WebSocket* stream);

  BytesBuffer& buffer_;
  std::unique_ptr<WebSocket> control_, input_, output_, error_;
  std::thread control_reader_, output_copier_, error_copier_;
  std::mutex mu_;
  std::condition_variable ended_;
  int copying_ = 0;  // copiers not yet at the end of their stream
};
