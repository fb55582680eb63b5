// A subscription to the daemon's events stream, read on the connection's loop, that remembers
// the final record of every operation it sees.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "error.h"
#include "incus_api.h"
#include "websocket.h"

class Loop;

class EventListener {
 public:
  // Subscribes on `target` (GET /1.0/events with the project parameter when set); the handshake
  // must complete within 5 seconds. From then on the stream is read whenever the loop runs. A
  // cancel of the loop's token ends the stream, and so the waits on it.
  static Result<std::unique_ptr<EventListener>> Open(Loop& loop, const DaemonAddress& daemon,
                                                     const std::string& target);
  ~EventListener() = default;
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Runs the loop until the final record of operation `id` has arrived, or the stream has ended.
  Result<Operation> WaitFinished(const std::string& id);
  // Calls `on_progress`, on the loop's thread, with every record of operation `id` that is not
  // final, for as long as the listener lives.
  void OnProgress(std::string id, std::function<void(const Operation&)> on_progress);

 private:
  EventListener(Loop& loop, std::unique_ptr<WebSocket> socket);
  void ReadNext();
  void Take(WebSocket::Frame frame, const Error& error);

  Loop& loop_;
  std::map<std::string, Operation> finished_;
  Error broken_;  // why the stream ended, once it has
  bool ended_ = false;
  std::string progress_id_;
  std::function<void(const Operation&)> on_progress_;
  std::string message_;
  // Declared last: it goes first, and its reads with it.
  std::unique_ptr<WebSocket> socket_;
};
