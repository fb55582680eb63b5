#include "incus_connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

using nlohmann::json;

namespace {

// An unset variable and an empty one look the same to callers, so an empty INCUS_SOCKET falls
// through to INCUS_DIR.
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// `dir` joined with `name`, cleaned lexically.
std::string JoinClean(const std::string& dir, const std::string& name) {
  // The cleaning works on the text alone and follows no symbolic links: "/a/../b/" with
  // "unix.socket" gives "/b/unix.socket".
  std::string joined = (std::filesystem::path(dir) / name).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

// Also false when the path does not exist, so a missing system socket can lead to the user socket.
bool Writable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

}  // namespace

std::unique_ptr<Connection> Connection::FromEnvironment() {
  if (auto socket = Getenv("INCUS_SOCKET"); !socket.empty()) {
    return std::make_unique<Connection>(socket, "");
  }
  std::string dir = Getenv("INCUS_DIR");
  if (dir.empty()) dir = "/var/lib/incus";
  const std::string system_socket = JoinClean(dir, "unix.socket");
  const std::string user_socket = JoinClean(dir, "unix.socket.user");
  if (!Writable(system_socket) && Writable(user_socket)) {
    return std::make_unique<Connection>(user_socket, "user-" + std::to_string(::geteuid()));
  }
  return std::make_unique<Connection>(system_socket, "");
}

Error Connection::FetchServer() {
  auto server = Request("GET", Target("/1.0"), nullptr);
  if (!server.ok()) return server.error();
  if (!server->is_object()) {
    return Error::New("invalid reply to " + RequestUrl(Target("/1.0")) +
                      ": the server description is not a JSON object");
  }
  std::vector<std::string> extensions;
  if (auto list = server->find("api_extensions"); list != server->end()) {
    if (!list->is_array()) {
      return Error::New("invalid reply to " + RequestUrl(Target("/1.0")) +
                        ": \"api_extensions\" is not a list");
    }
    for (const auto& item : *list) {
      if (item.is_string()) extensions.push_back(item.get<std::string>());
    }
  }
  api_extensions_ = std::move(extensions);
  auth_.clear();
  if (auto auth = server->find("auth"); auth != server->end() && auth->is_string()) {
    auth_ = auth->get<std::string>();
  }
  server_.clear();
  if (auto environment = server->find("environment");
      environment != server->end() && environment->is_object()) {
    if (auto name = environment->find("server"); name != environment->end() && name->is_string()) {
      server_ = name->get<std::string>();
    }
  }
  return Error();
}

bool Connection::HasExtension(const std::string& name) const {
  return std::find(api_extensions_.begin(), api_extensions_.end(), name) != api_extensions_.end();
}

// `path` and the query keys go in as they are, so the caller escapes path segments and `path` must
// not hold a "?" of its own. With project "p", path "/1.0/x" and the pair timeout, -1 give
// "/1.0/x?timeout=-1&project=p".
std::string Connection::Target(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& query) const {
  std::string target = path;
  char separator = '?';
  auto add = [&](const std::string& key, const std::string& value) {
    target += separator;
    target += key;
    target += '=';
    target += EscapeQueryValue(value);
    separator = '&';
  };
  for (const auto& [key, value] : query) add(key, value);
  if (!project_.empty()) add("project", project_);
  return target;
}

Result<json> Connection::Request(const std::string& method, const std::string& target,
                                 const json* body, std::optional<std::chrono::seconds> limit,
                                 unsigned* status) const {
  if (status) *status = 0;
  HttpRequest request;
  request.method = method;
  request.target = target;
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    try {
      request.body = body->dump();
    } catch (const json::exception&) {
      // Names and paths come from the command line; JSON carries only valid UTF-8.
      return Error::New("the request to " + RequestUrl(target) +
                        " holds text that is not valid UTF-8");
    }
  }
  auto response = RoundTrip(*loop_, daemon_, request, limit);
  Heard(response.error());
  if (!response.ok()) return Cut(response.error());
  if (status) *status = response->status;
  return DecodeReply(RequestUrl(target), *response);
}

Result<json> Connection::Upload(const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                int fd, uint64_t size) const {
  HttpRequest request;
  request.method = "POST";
  request.target = target;
  request.headers = headers;
  auto response = ::Upload(*loop_, daemon_, request, fd, size, SilenceLimit());
  Heard(response.error());
  if (!response.ok()) return Cut(response.error());
  return DecodeReply(RequestUrl(target), *response);
}

void Connection::CancelOperation(const std::string& id) const {
  HttpRequest request;
  request.method = "DELETE";
  request.target = OperationTarget(id);
  IgnoreError(RoundTrip(*loop_, daemon_, request, std::chrono::seconds(5), false).error());
}

std::string Connection::OperationTarget(const std::string& id) const {
  return Target("/1.0/operations/" + EscapePathSegment(id));
}

Result<Operation> Connection::FetchOperation(const std::string& id) const {
  auto reply = Request("GET", OperationTarget(id), nullptr, kRecordLimit);
  if (!reply.ok()) return reply.error();
  return DecodeOperation(*reply);
}

std::unique_ptr<PendingExchange> Connection::StartFetchOperation(
    const std::string& id, std::function<void(const Result<Operation>&)> done) const {
  HttpRequest request;
  request.method = "GET";
  request.target = OperationTarget(id);
  return PendingExchange::Start(
      *loop_, daemon_, request, kRecordLimit,
      [done = std::move(done), url = RequestUrl(request.target)](Result<HttpResponse> response) {
        if (!response.ok()) return done(response.error());
        auto reply = DecodeReply(url, *response);
        if (!reply.ok()) return done(reply.error());
        done(DecodeOperation(*reply));
      });
}

void Connection::AwaitEnd(const std::string& id) const {
  using Clock = std::chrono::steady_clock;
  // The deadline is tested between queries, so the last one may run past it. Failures other than
  // the two kinds below, such as a timeout, are retried after a pause.
  const auto deadline = Clock::now() + kLostOperationLimit;
  while (!loop_->cancelled() && Clock::now() < deadline) {
    auto record = FetchOperation(id);
    if (record.ok() && record->finished()) return;
    // Gone, or no daemon left to ask.
    if (record.error().Is(ErrorKind::kDaemon) || record.error().Is(ErrorKind::kNotSent)) return;
    loop_->Sleep(std::chrono::milliseconds(200));
  }
}
