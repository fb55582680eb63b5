#include "remote_config.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string Join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// Why the file at `path` cannot be read; success when it can.
Error Unreadable(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return Error::New(ErrnoText(EISDIR));
  if (::access(path.c_str(), R_OK) != 0) return Error::New(ErrnoText(errno));
  return Error();
}

// The remote's addresses, from `addr` ("https://HOST:PORT", several separated by commas).
Result<std::vector<RemoteAddress>> ParseAddresses(const std::string& addr,
                                                  const std::string& where) {
  std::vector<RemoteAddress> out;
  std::stringstream list(addr);
  std::string item;
  while (std::getline(list, item, ',')) {
    const auto first = item.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
    const std::string scheme = "https://";
    const auto bad = [&](const std::string& why) {
      return Error::New(where + ": address \"" + item + "\" " + why);
    };
    if (item.rfind(scheme, 0) != 0) return bad("is not an https:// address");
    std::string rest = item.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    RemoteAddress a;
    a.text = item;
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
      const auto close = rest.find(']');
      if (close == std::string::npos) return bad("has an unclosed [");
      a.host = rest.substr(1, close - 1);
      std::string after = rest.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return bad("is not https://HOST:PORT");
        port = after.substr(1);
      }
    } else {
      const auto colon = rest.find(':');
      a.host = rest.substr(0, colon);
      if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (a.host.empty() || a.host.find('/') != std::string::npos) {
      return bad("is not https://HOST:PORT");
    }
    if (port.empty()) port = "8443";
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
        std::stoul(port) == 0 || std::stoul(port) > 65535) {
      return bad("has no valid port");
    }
    a.port = port;
    out.push_back(std::move(a));
  }
  if (out.empty()) return Error::New(where + " has no address");
  return out;
}

// The text of the scalar at `key` in `node`; empty when absent.
Result<std::string> Text(const YAML::Node& node, const char* key, const std::string& where) {
  const YAML::Node value = node[key];
  if (!value) return std::string();
  if (!value.IsScalar()) return Error::New(where + ": \"" + key + "\" is not a text");
  return value.as<std::string>();
}

Result<YAML::Node> LoadYaml(const std::string& file) {
  if (Error err = Unreadable(file)) return Error::Wrap("reading " + file, err);
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::New("reading " + file + ": " + ErrnoText(errno));
  try {
    return YAML::Load(in);
  } catch (const YAML::Exception& e) {
    return Error::New(file + " is not valid YAML: " + e.msg + " (line " +
                      std::to_string(e.mark.line + 1) + ")");
  }
}

}  // namespace

std::string RemoteLabel(const std::string& name) { return "remote \"" + name + "\""; }

Result<RemoteConfig> ReadRemoteConfig(const std::string& conf_dir, const std::string& name,
                                      const std::string& project) {
  RemoteConfig out;
  out.name = name;
  out.config_file = Join(conf_dir, "config.yml");
  const std::string label = RemoteLabel(name);
  auto doc = LoadYaml(out.config_file);
  if (!doc.ok()) return Error::Wrap(label, doc.error());
  const std::string where = label + " in " + out.config_file;
  try {
    const YAML::Node remotes = (*doc)["remotes"];
    if (remotes && !remotes.IsMap()) {
      return Error::New(out.config_file + ": \"remotes\" is not a mapping");
    }
    const YAML::Node remote = remotes ? remotes[name] : YAML::Node();
    if (!remote) return Error::New(label + " is not in " + out.config_file);
    if (!remote.IsMap()) return Error::New(where + " is not a mapping");
    auto protocol = Text(remote, "protocol", where);
    if (!protocol.ok()) return protocol.error();
    if (!protocol->empty() && *protocol != "incus") {
      return Error::New(where + " speaks protocol \"" + *protocol + "\", not incus");
    }
    auto addr = Text(remote, "addr", where);
    if (!addr.ok()) return addr.error();
    auto addresses = ParseAddresses(*addr, where);
    if (!addresses.ok()) return addresses.error();
    out.addresses = std::move(addresses).value();
    auto own_project = Text(remote, "project", where);
    if (!own_project.ok()) return own_project.error();
    out.project = project.empty() ? *own_project : project;
  } catch (const YAML::Exception& e) {
    return Error::New(where + ": " + e.msg);
  }
  out.client_cert = Join(conf_dir, "client.crt");
  out.client_key = Join(conf_dir, "client.key");
  if (Error err = Unreadable(out.client_cert)) {
    return Error::Wrap(label + ": client certificate " + out.client_cert, err);
  }
  if (Error err = Unreadable(out.client_key)) {
    return Error::Wrap(label + ": client key " + out.client_key, err);
  }
  const std::string pinned = Join(conf_dir, "servercerts/" + name + ".crt");
  std::error_code ec;
  if (std::filesystem::exists(pinned, ec)) {
    if (Error err = Unreadable(pinned)) {
      return Error::Wrap(label + ": server certificate " + pinned, err);
    }
    out.server_cert = pinned;
  }
  return out;
}

Result<std::optional<RemoteConfig>> RemoteFromEnvironment() {
  const std::string name = Getenv("INCUS_REMOTE");
  if (name.empty()) return std::optional<RemoteConfig>();
  std::string dir = Getenv("INCUS_CONF");
  if (dir.empty()) {
    const std::string home = Getenv("HOME");
    if (home.empty()) {
      return Error::New(RemoteLabel(name) + ": neither INCUS_CONF nor HOME is set");
    }
    dir = Join(home, ".config/incus");
  }
  auto remote = ReadRemoteConfig(dir, name, Getenv("INCUS_PROJECT"));
  if (!remote.ok()) return remote.error();
  return std::optional<RemoteConfig>(std::move(remote).value());
}

Error CheckDaemonSettings() {
  if (!Getenv("INCUS_REMOTE").empty() && !Getenv("INCUS_SOCKET").empty()) {
    return Error::New("INCUS_REMOTE and INCUS_SOCKET name two daemons: set only one");
  }
  return Error();
}
