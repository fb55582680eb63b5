// A subscription to the daemon's events stream, read in the background, that remembers the
// final record of every operation it sees.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "error.h"
#include "incus_api.h"
#include "websocket.h"

class EventListener {
 public:
  // Subscribes on `target` (GET /1.0/events with the project parameter when set); the handshake
  // must complete within 5 seconds. Cancelling `cancel` ends the stream, and so the waits on it.
  static Result<std::unique_ptr<EventListener>> Open(const std::string& socket_path,
                                                     const std::string& target,
                                                     const CancelToken& cancel);
  ~EventListener();
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Blocks until the final record of operation `id` has arrived, or the stream has ended.
  Result<Operation> WaitFinished(const std::string& id);
  // Calls `on_progress`, on the reader's thread, with every record of operation `id` that is not
  // final, for as long as the listener lives.
  void OnProgress(std::string id, std::function<void(const Operation&)> on_progress);

 private:
  explicit EventListener(std::unique_ptr<WebSocket> socket);
  void ReadLoop();

  std::unique_ptr<WebSocket> socket_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Operation> finished_;
  Error broken_;  // why the stream ended, once it has
  bool ended_ = false;
  std::string progress_id_;
  std::function<void(const Operation&)> on_progress_;
  std::thread reader_;
};
