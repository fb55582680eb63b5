// The streams of one command run in an instance: connecting them, copying the two output
// streams into one buffer in the background, and the end-of-data signal.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "error.h"
#include "incus.h"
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
  // 5 seconds, then closes the input and starts the copiers.
  Error Connect(const std::string& socket_path, const std::string& operation_id,
                const nlohmann::json& fds);

  // Blocks until both output streams have ended and all they carried is in the buffer.
  void WaitForEndOfData();

 private:
  void Copy(WebSocket* stream);

  BytesBuffer& buffer_;
  std::unique_ptr<WebSocket> control_, input_, output_, error_;
  std::thread control_reader_, output_copier_, error_copier_;
};
