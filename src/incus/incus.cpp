#include "incus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "build_settings.h"
#include "console.h"
#include "incus_connection.h"
#include "operation_wait.h"
#include "remote_config.h"
#include "transcript_markers.h"

using nlohmann::json;

// These members are defined here because destroying or replacing the unique_ptr needs the full
// Connection type, which the header only declares.
IncusClient::IncusClient() = default;
IncusClient::~IncusClient() = default;
IncusClient::IncusClient(IncusClient&&) noexcept = default;
IncusClient& IncusClient::operator=(IncusClient&&) noexcept = default;

namespace {

Error NotConnected() { return Error::New("not connected to incus"); }

std::string InstancePath(const std::string& name) {
  return "/1.0/instances/" + EscapePathSegment(name);
}

// `label` names the step on the status line of a long wait; empty: no status line.
Error RunInstanceOperation(const Connection* connection, const std::string& method,
                           const std::string& path, const json* body,
                           const std::string& label = "") {
  // Checking for null here lets callers pass Client.get() without a test of their own.
  if (!connection) return NotConnected();
  auto op = RunOperation(*connection, method, connection->Target(path), body, label);
  return op.ok() ? Error() : op.error();
}

Error ChangeState(const Connection* connection, const std::string& name, bool start,
                  const std::string& label = "") {
  // A start sends timeout -1 and force false; a stop sends timeout 10 and force true.
  const json body = {
      {"action", start ? "start" : "stop"},
      {"timeout", start ? -1 : 10},
      {"force", !start},
      {"stateful", false},
  };
  return RunInstanceOperation(connection, "PUT", InstancePath(name) + "/state", &body, label);
}

// Whether the operation record `record` names the instance at `path` among its resources; the
// daemon may add the project to the instance's URL ("/1.0/instances/NAME?project=P").
bool NamesInstance(const json& record, const std::string& path) {
  if (!record.is_object()) return false;
  auto resources = record.find("resources");
  if (resources == record.end() || !resources->is_object()) return false;
  auto instances = resources->find("instances");
  if (instances == resources->end() || !instances->is_array()) return false;
  return std::any_of(instances->begin(), instances->end(), [&](const json& url) {
    // get_ref throws on a value of another type, so anything but a string is passed over first.
    if (!url.is_string()) return false;
    const std::string& text = url.get_ref<const std::string&>();
    // "/1.0/instances/web?project=p" is cut to "/1.0/instances/web". Without a '?' find returns
    // npos and substr keeps the whole text. Comparing for equality keeps "web" from matching
    // "web2".
    return text.substr(0, text.find('?')) == path;
  });
}

// The first operation in `list` (the daemon's operations, their records grouped by status) that
// has not finished and names the instance at `path`.
Result<std::optional<Operation>> RunningOn(const json& list, const std::string& url,
                                           const std::string& path) {
  // A null list counts as no operations, not as an invalid reply.
  if (list.is_null()) return std::optional<Operation>();
  if (!list.is_object()) {
    return Error::New("invalid reply to " + url + ": the operations list is not a JSON object");
  }
  // The status that keys a group is not consulted; finished() on each decoded record decides.
  for (const auto& [status, records] : list.items()) {
    if (!records.is_array()) continue;
    for (const json& record : records) {
      if (!NamesInstance(record, path)) continue;
      auto op = DecodeOperation(record);
      // A record that cannot be decoded is skipped, so it does not hide a running operation
      // further on.
      if (!op.ok() || op->finished()) continue;
      return std::optional<Operation>(std::move(op).value());
    }
  }
  return std::optional<Operation>();
}

// A file descriptor that is closed on every way out.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

}  // namespace

void IncusClient::SetCancel(CancelToken cancel) {
  // Stored even without a connection, since Connect hands it to the one it makes.
  cancel_ = std::move(cancel);
  if (Client) Client->SetCancel(cancel_);
}

Error IncusClient::Connect() {
  auto remote = RemoteFromEnvironment();
  if (!remote.ok()) return remote.error();
  std::unique_ptr<Connection> connection;
  if (*remote) {
    auto address = RemoteAddressOf(**remote);
    if (!address.ok()) return address.error();
    connection = std::make_unique<Connection>(std::move(address).value(), (*remote)->project);
  } else {
    connection = Connection::FromEnvironment();
  }
  connection->SetCancel(cancel_);
  if (auto err = connection->FetchServer()) return err;
  if (*remote && connection->auth() != "trusted") {
    return Error::New(RemoteLabel((*remote)->name) + " does not trust the client certificate " +
                      (*remote)->client_cert);
  }
  Client = std::move(connection);
  return Error();
}

Error IncusClient::CheckSettings() { return CheckDaemonSettings(); }

Error IncusClient::CheckRemote() {
  auto remote = RemoteFromEnvironment();
  if (remote.ok() && !*remote) return Error();
  Error err = Connect();
  Client.reset();
  return err;
}

Result<DaemonPlace> IncusClient::Place() {
  auto remote = RemoteFromEnvironment();
  if (!remote.ok()) return remote.error();
  DaemonPlace place;
  if (*remote) {
    place.remote = (*remote)->name;
    for (const RemoteAddress& address : (*remote)->addresses)
      place.addresses.push_back(address.text);
    place.project = (*remote)->project;
    return place;
  }
  const auto connection = Connection::FromEnvironment();
  place.socket = connection->socket_path();
  place.project = connection->project();
  return place;
}

std::string IncusClient::ForceDeleteCommand(const std::string& name) const {
  const std::string client = Client && Client->server() == "lxd" ? "lxc" : "incus";
  const Result<DaemonPlace> place = Place();
  const std::string project = Client ? Client->project() : place.ok() ? place->project : "";
  const std::string remote = place.ok() && !place->remote.empty() ? place->remote + ":" : "";
  return client + " delete --force " + (project.empty() ? "" : "--project " + project + " ") +
         remote + name;
}

Error IncusClient::Create(const std::string& name, const std::string& remote,
                          const std::string& alias) {
  Print(transcript::CreatingLine(name, remote, alias));
  if (!Client) {
    if (auto err = Connect()) return err;
  }
  std::string server;
  if (remote == "images") {
    server = settings::kImagesServerUrl;
  } else if (remote == "ubuntu") {
    server = std::string(settings::kUbuntuServerUrl) + "/releases";
  } else if (remote == "ubuntu-daily") {
    server = std::string(settings::kUbuntuServerUrl) + "/daily";
  } else {
    return Error::New("unknown remote: " + remote);
  }
  json source = {
      {"type", "image"},  {"certificate", ""},
      {"server", server}, {"protocol", "simplestreams"},
      {"mode", "pull"},   {"allow_inconsistent", false},
  };
  if (!alias.empty()) source["alias"] = alias;
  const json body = {
      {"architecture", ""},  {"config", nullptr},   {"devices", nullptr}, {"ephemeral", false},
      {"profiles", nullptr}, {"stateful", false},   {"description", ""},  {"name", name},
      {"source", source},    {"instance_type", ""}, {"type", ""},
  };
  return RunInstanceOperation(Client.get(), "POST", "/1.0/instances", &body, "creating " + name);
}

Error IncusClient::Start(const std::string& name) {
  Print(transcript::StartingLine(name));
  return ChangeState(Client.get(), name, true, "starting " + name);
}

Error IncusClient::Stop(const std::string& name) {
  Print(transcript::StoppingLine(name));
  return ChangeState(Client.get(), name, false, "stopping " + name);
}

Error IncusClient::Delete(const std::string& name) {
  Print(transcript::DeletingLine(name));
  return RunInstanceOperation(Client.get(), "DELETE", InstancePath(name), nullptr,
                              "deleting " + name);
}

bool IncusClient::WentSilent() const { return Client && Client->silent(); }

Result<bool> IncusClient::Exists(const std::string& name) {
  if (!Client) return NotConnected();
  unsigned status = 0;
  // A daemon that has just been silent for the whole limit gets half of it to answer again, so
  // that a run against a daemon that stopped ends well within twice the limit.
  const std::chrono::seconds limit = Client->silent() ? SilenceLimit() / 2 : SilenceLimit();
  auto reply = Client->Request("GET", Client->Target(InstancePath(name)), nullptr, limit, &status);
  if (reply.ok()) return true;
  if (status == 404) return false;
  return reply.error();
}

Error IncusClient::Remove(const std::string& name) {
  // The stop may fail, for instance because the instance is not running, and the delete is tried
  // regardless. Without a connection the delete reports that itself.
  IgnoreError(ChangeState(Client.get(), name, false));
  return RunInstanceOperation(Client.get(), "DELETE", InstancePath(name), nullptr);
}

Error IncusClient::AwaitOperations(const std::string& name) {
  if (!Client) return NotConnected();
  // Where operations are followed by the events stream, it is subscribed before the list is
  // asked for, so that the end of an operation found there cannot pass unseen.
  auto wait = OperationWait::Start(*Client);
  if (!wait.ok()) return wait.error();
  const std::string target = Client->Target("/1.0/operations", {{"recursion", "1"}});
  auto list = Client->Request("GET", target, nullptr);
  if (!list.ok()) return list.error();
  auto running = RunningOn(*list, RequestUrl(target), InstancePath(name));
  if (!running.ok()) return running.error();
  if (!*running) return Error();
  // How the operation ended does not matter here; a wait that broke off has asked the daemon
  // about the operation until it ended, or for a bounded time.
  auto ended = (*wait)->Wait(std::move(**running), "waiting for " + name);
  const Error err = ended.error();
  return err.Is(ErrorKind::kInterrupted) || err.Is(ErrorKind::kNotSent) ? err : Error();
}

Error IncusClient::Push(const std::string& name, const std::string& source,
                        const std::string& destination) {
  Print(transcript::CopyLine(source, name, destination));
  if (!Client) return NotConnected();
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; only regular files are sent.
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return Error::Wrap("error reading " + source,
                       Error::New("open " + source + ": " + ErrnoText(errno)));
  }
  FileCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Error::Wrap("error reading " + source,
                       Error::New("stat " + source + ": " + ErrnoText(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    const char* why = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
    return Error::Wrap("error reading " + source, Error::New("read " + source + ": " + why));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const std::string target = Client->Target(InstancePath(name) + "/files", {{"path", destination}});
  auto reply =
      Client->Upload(target, {{"X-Incus-uid", "0"}, {"X-Incus-gid", "0"}, {"X-Incus-mode", "0644"}},
                     fd, static_cast<uint64_t>(st.st_size));
  return reply.ok() ? Error() : reply.error();
}
