// Fuzzes the command streams: a peer on a Unix socket answers the WebSocket handshake of the
// standard output stream and then sends the input as raw bytes (frames, control frames, closes,
// garbage) before closing. Whatever arrives, the reading must end and keep only whole payloads.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "exec_session.h"
#include "incus_connection.h"

namespace {

// The process id keeps fuzzers that run side by side on separate sockets.
std::string SocketPath() {
  static const std::string path = "/tmp/kestrune-fuzz-" + std::to_string(getpid()) + ".socket";
  return path;
}

// The first call makes the listener and later inputs reuse it, so a client's connect can queue in
// the backlog before Serve reaches accept.
int Listen() {
  static int fd = -1;
  if (fd >= 0) return fd;
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof addr.sun_path - 1);
  // A socket file left at this path would make bind fail.
  unlink(addr.sun_path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    std::perror("listen");
    std::abort();
  }
  return fd;
}

// Answers one handshake, sends `payload`, and closes.
void Serve(int listener, std::string payload) {
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  std::string key;
  const std::string field = "Sec-WebSocket-Key: ";
  if (auto pos = request.find(field); pos != std::string::npos) {
    // With the field at offset 50 and its line ending at 93, 93 - 50 - 19 leaves the 24 characters
    // of the key.
    key = request.substr(pos + field.size(), request.find("\r\n", pos) - pos - field.size());
  }
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(
      accept, boost::beast::websocket::detail::sec_ws_key_type(key));
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
      std::string(accept.data(), accept.size()) + "\r\n\r\n" + payload;
  size_t sent = 0;
  while (sent < reply.size()) {
    // The client may hang up before everything is sent; MSG_NOSIGNAL turns the SIGPIPE that would
    // kill the fuzzer into an error that ends the loop.
    const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // The half-close gives the client an end of stream after the payload, while the loop below takes
  // in what it still sends until it closes too.
  shutdown(fd, SHUT_WR);
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int listener = Listen();
  std::thread server(Serve, listener, std::string(reinterpret_cast<const char*>(data), size));
  {
    // This scope ends the client's side before the join, since Serve reads until its peer closes.
    Connection connection(SocketPath(), "");
    ExecSession session(connection);
    const nlohmann::json fds = {{"1", "secret"}};
    if (!session.ConnectStreams("op", fds)) session.DrainOutput(std::chrono::seconds(5));
    // Payload bytes come out of the input and frame headers only take from it, so 10 input bytes
    // can never yield 11 of output.
    if (session.output().String().size() > size) __builtin_trap();
  }
  server.join();
  return 0;
}
