// A client WebSocket over a Unix-domain socket. Opening is time-limited; reading blocks, and
// Shutdown from another thread ends a blocked read.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cancel.h"
#include "error.h"
#include "unix_http.h"

class WebSocket {
 public:
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The outcome of opening: the stream, or the daemon's ordinary reply when it refused the
  // upgrade, or a transport failure.
  struct Opened {
    std::unique_ptr<WebSocket> socket;
    std::optional<HttpResponse> refusal;
    Error error;
  };
  // Opens a WebSocket on `target` (path and query, percent-encoded). The handshake must complete
  // within `limit` when one is given. Cancelling `cancel` ends the handshake with the token's
  // reason; an open stream stays registered with the token, which then shuts it down.
  static Opened Open(const std::string& socket_path, const std::string& target,
                     std::optional<std::chrono::seconds> limit,
                     const CancelToken& cancel = CancelToken::Never());
  // Opens one WebSocket for each of `targets` at once, starting them in the order given; each
  // handshake must complete within `limit`.
  static std::vector<Opened> OpenAll(const std::string& socket_path,
                                     const std::vector<std::string>& targets,
                                     std::optional<std::chrono::seconds> limit,
                                     const CancelToken& cancel = CancelToken::Never());

  enum class Frame {
    kBinary,  // a binary message (or part of one) was read
    kText,    // a text message (or part of one) was read
    kClosed,  // the peer closed with normal closure (1000)
    kFailed,  // the stream broke: end of file, a reset, a close with another status
  };
  // Reads what is available of the next message into `data`, at most `max` bytes, and stores
  // the count in `size`. Pings are answered while a read is pending. On kFailed, `error` (if
  // given) holds the reason.
  Frame ReadSome(char* data, size_t max, size_t* size, Error* error = nullptr);
  // Reads one whole message of at most `max_message` bytes.
  Frame ReadMessage(std::string* out, size_t max_message, Error* error = nullptr);

  // Ends the connection at once; a read blocked in another thread returns kFailed. Safe to call
  // from any thread, any number of times.
  void Shutdown();

 private:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
