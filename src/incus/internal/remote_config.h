// A remote of the incus client's configuration: where the server listens, which project, and the
// files of the client's certificate and key and of the server's pinned certificate.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.h"

// One address of a remote, "https://HOST:PORT" as its configuration writes it.
struct RemoteAddress {
  std::string text;  // as written
  std::string host;  // without the brackets of an IPv6 address
  std::string port;  // 8443 when none is given
};

struct RemoteConfig {
  std::string name;
  std::string config_file;               // DIR/config.yml
  std::vector<RemoteAddress> addresses;  // tried in this order
  std::string project;                   // empty: the default project
  std::string client_cert;               // DIR/client.crt
  std::string client_key;                // DIR/client.key
  std::string server_cert;               // DIR/servercerts/NAME.crt; empty when there is none
};

// Reads remote `name` from DIR/config.yml, DIR being `conf_dir`. `project` (INCUS_PROJECT), when
// not empty, replaces the remote's project. Checks that the files exist, not what they hold.
Result<RemoteConfig> ReadRemoteConfig(const std::string& conf_dir, const std::string& name,
                                      const std::string& project);

// The remote that INCUS_REMOTE names, read from INCUS_CONF (by default ~/.config/incus) with
// INCUS_PROJECT; nullopt when INCUS_REMOTE is unset or empty.
Result<std::optional<RemoteConfig>> RemoteFromEnvironment();

// Fails when the settings name two daemons: INCUS_REMOTE and INCUS_SOCKET both set.
Error CheckDaemonSettings();

// "remote \"NAME\"", as messages name it.
std::string RemoteLabel(const std::string& name);
