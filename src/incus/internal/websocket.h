// A client WebSocket to the daemon (its Unix-domain socket or a remote over TLS), on a connection's
// loop. Opening is time-limited;
// reads are asynchronous, and their callbacks run on the loop's thread while it runs. An open
// stream follows the loop's token: a cancel shuts it down, and a read under way then fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "unix_http.h"

class Loop;

class WebSocket {
 public:
  // Shuts the stream down; the callbacks of reads still under way are not called any more. It
  // does not run the loop: such a read ends later, whenever the loop runs, or when the loop
  // goes, and only then is the stream's state let go.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The outcome of opening: the stream, or the daemon's ordinary reply when it refused the
  // upgrade, or a transport failure.
  struct Opened {
    std::unique_ptr<WebSocket> socket;
    std::optional<HttpResponse> refusal;
    // "connect SOCKET: REASON" or "websocket TARGET: REASON", whose cause is the REASON alone;
    // or the reason of a cancel.
    Error error;
  };
  // Opens a WebSocket on `target` (path and query, percent-encoded), running `loop` until the
  // handshake has ended. The handshake must complete within `limit` when one is given. A cancel
  // of the loop's token ends it with the token's reason.
  static Opened Open(Loop& loop, const DaemonAddress& daemon, const std::string& target,
                     std::optional<std::chrono::seconds> limit);
  // Opens one WebSocket for each of `targets` at once, starting them in the order given; each
  // handshake must complete within `limit`.
  static std::vector<Opened> OpenAll(Loop& loop, const DaemonAddress& daemon,
                                     const std::vector<std::string>& targets,
                                     std::optional<std::chrono::seconds> limit);

  enum class Frame {
    kBinary,  // a binary message (or part of one) was read
    kText,    // a text message (or part of one) was read
    kClosed,  // the peer closed with normal closure (1000)
    kFailed,  // the stream broke: end of file, a reset, a close with another status
  };
  // Starts reading what is available of the next message into `data`, at most `max` bytes;
  // `done` gets the frame, the count and, on kFailed, the reason. Pings are answered while a
  // read is under way. One read at a time.
  using ReadDone = std::function<void(Frame frame, size_t size, const Error& error)>;
  void AsyncReadSome(char* data, size_t max, ReadDone done);
  // Starts reading one whole message of at most `max_message` bytes into `out`, which must live
  // until `done` has been called or the stream is gone.
  void AsyncReadMessage(std::string* out, size_t max_message, ReadDone done);

  // From now on a ping is sent when the daemon has sent nothing for half of `silence`, and the
  // stream ends when nothing has come for all of it: a read under way then fails with
  // "no answer from the daemon ..." (silence.h), of kind kNoAnswer. Only for a stream that the
  // daemon reads, and so answers pings on; call while no read is under way.
  void KeepAlive(std::chrono::seconds silence);

  // Ends the connection at once; a read under way fails. Any number of times.
  void Shutdown();

 public:
  struct Impl;  // the stream's state, shared with its reads under way

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};
