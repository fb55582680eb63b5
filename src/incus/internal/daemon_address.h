// Where the daemon is reached: its local Unix socket, or a remote server over TLS.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "remote_config.h"

struct TlsRemote;

class DaemonAddress {
 public:
  // The local socket at `socket_path`.
  DaemonAddress(std::string socket_path)  // NOLINT: implicit by design
      : socket_path_(std::move(socket_path)) {}
  DaemonAddress(const char* socket_path) : socket_path_(socket_path) {}  // NOLINT: as above
  // The remote described by `remote`.
  explicit DaemonAddress(std::shared_ptr<const TlsRemote> remote);

  // The local socket's path; empty for a remote.
  const std::string& socket_path() const { return socket_path_; }
  // The remote; null for the local socket.
  const TlsRemote* remote() const { return remote_.get(); }
  const std::shared_ptr<const TlsRemote>& shared_remote() const { return remote_; }
  // How messages name it: the socket's path, or "remote \"NAME\"".
  const std::string& label() const { return label_.empty() ? socket_path_ : label_; }
  // The host that requests name: "unix.socket" for the local socket, else the remote's first.
  std::string host() const;

 private:
  std::string socket_path_;
  std::shared_ptr<const TlsRemote> remote_;
  std::string label_;
};

// The TLS settings of a remote: made once per connection from its configuration. Loading the
// certificates and the key fails with a message that names the file, never with what it holds.
Result<DaemonAddress> RemoteAddressOf(const RemoteConfig& config);
