// HTTP/1.1 exchanges with the daemon, over its Unix-domain socket or over TLS to a remote, one
// connection per exchange.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon_address.h"
#include "error.h"

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, already percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;  // the standard reason phrase of `status`
  std::string body;
};

// The largest reply body that is read; replies of the daemon are small.
inline constexpr uint64_t kMaxReplyBody = 64ull << 20;

class Loop;

// Sends `request` over a new connection to `daemon` and reads the whole reply, on `loop`
// (run until the exchange has ended). When a `limit` is given, it bounds the daemon's silence:
// the connect must end, and each read and write must move a byte, within it; an exchange that
// runs into it fails with "no answer from the daemon ..." (silence.h), of kind kNoAnswer. A
// reply that keeps coming, however slowly, is read to its end. With `follow_cancel`, a cancel
// of the loop's token ends
// the exchange at once with the token's reason. A failure to reach the socket is of kind
// kNotSent.
Result<HttpResponse> RoundTrip(Loop& loop, const DaemonAddress& daemon, const HttpRequest& request,
                               std::optional<std::chrono::seconds> limit,
                               bool follow_cancel = true);

// An exchange that goes on while the loop runs for other waits: connect, send `request`, read
// the whole reply, the daemon silent for at most `limit` (as for RoundTrip). `done` is called on
// the loop's thread with the reply or the failure. Destroying the handle (on the loop's thread)
// ends the exchange, and `done` is then never called. It does not follow the loop's token: its
// owner ends it.
class PendingExchange {
 public:
  static std::unique_ptr<PendingExchange> Start(Loop& loop, const DaemonAddress& daemon,
                                                const HttpRequest& request,
                                                std::chrono::seconds limit,
                                                std::function<void(Result<HttpResponse>)> done);
  ~PendingExchange();
  PendingExchange(const PendingExchange&) = delete;
  PendingExchange& operator=(const PendingExchange&) = delete;

  struct State;

 private:
  explicit PendingExchange(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Sends `request` with the content of the open file `fd` (from its current offset to its end,
// `size` bytes) as the body, streamed in chunks, and reads the reply. Follows the loop's token.
Result<HttpResponse> Upload(Loop& loop, const DaemonAddress& daemon, const HttpRequest& request,
                            int fd, uint64_t size, std::optional<std::chrono::seconds> limit);

// The endpoint of the socket at `path`, or why there can be none (a path too long for a
// Unix-domain address).
Result<boost::asio::local::stream_protocol::endpoint> SocketEndpoint(const std::string& path);

// The standard reason phrase of an HTTP status code ("Not Found"); empty when it has none.
std::string ReasonPhrase(unsigned status);
