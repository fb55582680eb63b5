// The fake daemon's HTTPS listener: TLS on 127.0.0.1 with the daemon's own certificate, asking for
// the client's. A client whose certificate is among the trusted ones is passed on to the daemon's
// Unix socket byte for byte; any other client is answered as Incus answers an untrusted one:
// GET /1.0 with "auth": "untrusted", 403 for anything else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fake {

class TlsFront {
 public:
  // Serves until destroyed. `cert_file` and `key_file` are the server's (PEM); `trusted` the
  // files of the client certificates it trusts.
  // With `refuse_at_handshake` (added), a client whose certificate is not trusted is refused in
  // the handshake itself, as a server that checks client certificates there does.
  TlsFront(std::string daemon_socket, std::string cert_file, std::string key_file,
           std::vector<std::string> trusted, bool refuse_at_handshake = false);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  uint16_t port() const;
  // Why it does not listen; empty when it does.
  const std::string& listen_error() const;
  // Connections whose handshake passed, from trusted clients and from others.
  int TrustedConnections() const;
  int UntrustedConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake
