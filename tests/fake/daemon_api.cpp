// The fake daemon's REST handlers: server description, instances, files and operations.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ostream>

#include "daemon_impl.h"
#include "fake_util.h"

namespace fake {

namespace {

// Covers operations and instance states alike. ListOperations lower-cases the result to name its
// groups, so a text changed here also changes the keys of that list. A code not listed gives
// "Unknown".
std::string StatusText(int code) {
  switch (code) {
    case 100:
      return "Operation created";
    case 102:
      return "Stopped";
    case 103:
      return "Running";
    case 105:
      return "Pending";
    case 200:
      return "Success";
    case 400:
      return "Failure";
    case 401:
      return "Cancelled";
  }
  return "Unknown";
}

// Plain ASCII ranges keep the answer independent of the locale. "web-1" passes, "web_1" does not,
// and the empty name is refused first because all_of is true for an empty range.
bool ValidInstanceName(const std::string& name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The third argument of parse turns exceptions off, so malformed text comes back as a discarded
// value. Both that and valid JSON of another kind, such as "[]", become null, which callers test
// with is_null(). "{}" is not null and gets as far as the callers' field checks.
Json ParseObject(const std::string& body) {
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json();
  return parsed;
}

Reply BadBody() { return ErrorReply(400, "Failed to decode request body: invalid JSON object"); }

Reply MethodNotAllowed() { return ErrorReply(405, "method not allowed"); }

}  // namespace

// The last member, `after`, is null here: nothing is left to do once a plain reply is made. Only
// StartOperation fills it in.
Reply SyncReply(const Json& metadata) {
  Json body = {{"type", "sync"},  {"status", "Success"}, {"status_code", 200},  {"operation", ""},
               {"error_code", 0}, {"error", ""},         {"metadata", metadata}};
  return {200, body.dump(), {}, nullptr};
}

// `code` goes into both the HTTP status and the body's error_code. WaitOperation relies on the two
// being separate afterwards, and overwrites only the first.
Reply ErrorReply(unsigned code, const std::string& message) {
  Json body = {{"type", "error"},    {"status", ""},     {"status_code", 0},   {"operation", ""},
               {"error_code", code}, {"error", message}, {"metadata", nullptr}};
  return {code, body.dump(), {}, nullptr};
}

// The outer status describes the request and stays at 100 even when the operation in `record` has
// already finished, as it has when async_operations is off.
Reply AsyncReply(const Json& record, const std::string& id) {
  std::string url = "/1.0/operations/" + id;
  Json body = {{"type", "async"},    {"status", "Operation created"},
               {"status_code", 100}, {"operation", url},
               {"error_code", 0},    {"error", ""},
               {"metadata", record}};
  return {202, body.dump(), {{"Location", url}}, nullptr};
}

// Copies the operation's present state, so later changes do not reach a reply or event already
// built from it. Call it with the lock held once the operation is registered, because workers
// change these fields under that lock.
Json Record(const Operation& op) {
  return {{"id", op.id},
          {"class", op.cls},
          {"description", op.description},
          {"created_at", op.created_at},
          {"updated_at", op.updated_at},
          {"status", StatusText(op.status_code)},
          {"status_code", op.status_code},
          {"resources", op.resources},
          {"metadata", op.metadata},
          {"may_cancel", false},
          {"err", op.err},
          {"location", "none"}};
}

// ---------------------------------------------------------------------------------------------
// Operations and events, under the lock

std::shared_ptr<Operation> Daemon::Impl::FindOpLocked(const std::string& id) {
  // Expired operations are dropped before the lookup, so one past its retention time is not found
  // even if nobody asked in between. Operations that are not final never expire. The shared
  // pointer returned keeps the operation alive for its holder even if a later call erases it from
  // `ops`.
  auto now = Clock::now();
  for (auto it = ops.begin(); it != ops.end();) {
    const Operation& op = *it->second;
    if (op.final && now - op.finished_at > options.operation_retention) {
      it = ops.erase(it);
    } else {
      ++it;
    }
  }
  auto it = ops.find(id);
  return it == ops.end() ? nullptr : it->second;
}

// The operation is registered before its first event is emitted, and both happen under one lock,
// so a client that reacts to the event can look it up.
void Daemon::Impl::NewOpLocked(const std::shared_ptr<Operation>& op) {
  ops[op->id] = op;
  started.emplace_back(op->kind, op->id);
  EmitOpLocked(*op);
  // Sends a second event that says "Pending" after the one with the real status. Only the event
  // differs; the operation itself keeps its status code.
  if (options.out_of_order_events) EmitOpLocked(*op, 105);
}

// An explicit status code wins; with 0 the error text decides: empty gives 200 (Success), anything
// else 400 (Failure). finished_at starts the retention time that FindOpLocked checks, and the
// notification wakes WaitOperation and any worker waiting on `cv`.
void Daemon::Impl::FinishOpLocked(Operation& op, const std::string& err, int status_code) {
  op.status_code = status_code ? status_code : err.empty() ? 200 : 400;
  op.err = err;
  op.updated_at = NowText();
  op.final = true;
  op.finished_at = Clock::now();
  EmitOpLocked(op);
  cv.notify_all();
}

// The override is written into the copied record only. 0 means no override, so the operation's own
// code is sent.
void Daemon::Impl::EmitOpLocked(const Operation& op, int status_code_override) {
  Json record = Record(op);
  if (status_code_override != 0) {
    record["status_code"] = status_code_override;
    record["status"] = StatusText(status_code_override);
  }
  EmitLocked("operation", op.project, record);
}

void Daemon::Impl::EmitLocked(const std::string& type, const std::string& project,
                              const Json& metadata) {
  // Without subscribers the event is lost, not kept for a later one; this also spares building the
  // message.
  if (subscribers.empty()) return;
  Json message = {{"type", type},
                  {"timestamp", NowText()},
                  {"location", "none"},
                  {"project", project},
                  {"metadata", metadata}};
  std::string text = message.dump();
  for (const auto& sub : subscribers) {
    // Events of type "logging" go to every subscriber, others only to those of the same project.
    if (type != "logging" && sub.project != project) continue;
    // The posted function holds its own copy of the text, so it does not depend on this call's
    // local variables.
    sub.handle->Post([text](WsSession& s) { s.Enqueue({WsItem::Kind::kText, text}); });
  }
}

// Each prepared failure is used once, in the order queued. With two queued for "create", the first
// two creates fail and the third does its work. An empty string means no failure, so an empty text
// in the queue is used up without effect.
std::string Daemon::Impl::TakeFailureLocked(const std::string& kind) {
  auto it = failures.find(kind);
  if (it == failures.end() || it->second.empty()) return "";
  std::string err = it->second.front();
  it->second.pop_front();
  return err;
}

// A missing and an empty `project` parameter both mean "default", so events and operation lists
// treat such requests as one project.
std::string Daemon::Impl::ProjectOf(const Request& req) const {
  auto project = req.Query("project");
  return project && !project->empty() ? *project : "default";
}

// Used for the immediate 404 and also as the error of an operation whose instance has gone by the
// time its work runs, so both report the same words.
std::string Daemon::Impl::MissingInstanceText(const std::string& project,
                                              const std::string& name) const {
  if (options.daemon == Flavour::kLxd) return "Instance not found";
  return "Failed to fetch instance \"" + name + "\" in project \"" + project +
         "\": Instance not found";
}

Reply Daemon::Impl::MissingInstanceLocked(const Request& req, const std::string& name) const {
  return ErrorReply(404, MissingInstanceText(ProjectOf(req), name));
}

const char* Name(Flavour daemon) { return daemon == Flavour::kLxd ? "Lxd" : "Incus"; }

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw value.
void PrintTo(Flavour daemon, std::ostream* os) { *os << Name(daemon); }

Options Options::For(Flavour daemon) {
  Options options;
  options.daemon = daemon;
  // Only Incus starts with operation_wait on. ServerInfo advertises the extension from this
  // option, not from the flavour, so the two can be set apart.
  options.operation_wait = daemon == Flavour::kIncus;
  return options;
}

// Registers an operation and answers with its record. `work` returns an error text, empty for
// success, and runs with `mu` held, so it may touch `instances` but must not lock again. The
// caller must not hold `mu` either, since it is locked here; this is why the handlers check the
// instance in a block of their own first.
Reply Daemon::Impl::StartOperation(const Request& req, const std::string& kind,
                                   const std::string& description, const std::string& instance,
                                   std::function<std::string()> work) {
  auto op = std::make_shared<Operation>();
  op->id = RandomUuid();
  op->kind = kind;
  op->cls = "task";
  op->description = description;
  op->project = ProjectOf(req);
  op->created_at = op->updated_at = NowText();
  op->metadata = nullptr;

  std::lock_guard<std::mutex> lock(mu);
  op->resources = ResourcesLocked(kind, instance, op->project);
  // Taken when the request arrives, so with several operations of one kind the order of requests
  // decides which one fails, not the order in which they finish.
  std::string failure = TakeFailureLocked(kind);
  NewOpLocked(op);
  // The operation is finished before the reply is built, so the client's first record is already
  // final. A prepared failure replaces the work, which then does not run at all.
  if (!options.async_operations) {
    FinishOpLocked(*op, failure.empty() ? work() : failure);
    return AsyncReply(Record(*op), op->id);
  }
  Late later;  // requests to be answered before the operation does its work
  if (auto it = late.find(kind); it != late.end()) {
    later = it->second;
    // The entry is used up by this operation; the next one of the same kind is not delayed. An
    // entry in `holds`, read below, stays.
    late.erase(it);
  }
  // The requests are counted from now, while the operation is registered: a client may list it
  // and have that answered before this request's own reply has been sent. This request is
  // answered after now, and is not one of the `requests` more.
  const bool counts_itself = later.requests > 0 && (later.path.empty() || later.path == req.path);
  // Example: with 5 answered so far, 2 more wanted and this request counted too, `until` is 5 + 2
  // + 1 = 8. This reply brings the count to 6, and two further ones release the operation at 8.
  const long until = AnsweredLocked(later.path) + later.requests + (counts_itself ? 1 : 0);
  const auto hold = holds.find(kind);
  std::string gate = hold == holds.end() ? "" : hold->second;
  // Built while the lock is held and before any worker exists, so it shows the operation as it was
  // at its start.
  Reply reply = AsyncReply(Record(*op), op->id);
  const auto slow = kind == "create" ? options.create_duration : std::chrono::milliseconds(0);
  const bool late_or_held = later.requests > 0 || !gate.empty();
  // The work is only prepared here; it starts when `after` is called. Everything is captured by
  // value because the function and the thread it spawns outlive this call, and the shared pointer
  // keeps the operation alive for them.
  reply.after = [this, op, failure, until, path = later.path, late = late_or_held, slow,
                 gate = std::move(gate), work = std::move(work)] {
    Spawn([this, op, failure, until, path, late, slow, gate, work] {
      std::unique_lock<std::mutex> lock(mu);
      // Reads shared state, so it may only be called with the lock held. It captures by reference,
      // which is enough because it is used only inside this worker.
      const std::function<bool()> held = [&] {
        return AnsweredLocked(path) < until || !GateOpenLocked(gate);
      };
      // With a delay or a gate, `held` decides when progress ends and `slow` only sets its pace;
      // otherwise `slow` is the full duration. The check for 0 also keeps the division by the
      // duration out of the zero case.
      if (slow.count() > 0) ReportProgressLocked(lock, *op, slow, late ? held : nullptr);
      cv.wait(lock, [&] { return stopping || !held(); });
      // When the daemon stops, the operation is left unfinished. One that became final during the
      // waits must not be finished a second time.
      if (stopping || op->final) return;
      // The work runs before FinishOpLocked is entered, so its lifecycle event goes out ahead of
      // the operation's final event. Both happen under the same lock, and no other request sees
      // the state between them.
      FinishOpLocked(*op, failure.empty() ? work() : failure);
    });
  };
  return reply;
}

void Daemon::Impl::ReportProgressLocked(std::unique_lock<std::mutex>& lock, Operation& op,
                                        std::chrono::milliseconds duration,
                                        const std::function<bool()>& held) {
  const auto start = Clock::now();
  const auto end = start + duration;
  // At least 1 ms, so that an interval of 0 does not turn the loop below into a busy one.
  const auto interval = std::max(options.progress_interval, std::chrono::milliseconds(1));
  // With `held` the clock no longer ends the loop: it may stop before `end` or run past it.
  const auto going = [&](Clock::time_point now) { return held ? held() : now < end; };
  for (auto now = start; !stopping && !op.final && going(now); now = Clock::now()) {
    // Held past its time, the create stays at the end of its unpacking.
    const double done = std::min(std::chrono::duration<double>(now - start) / duration, 0.995);
    // The first half of the time is the download, the second the unpacking, each counted from 0 to
    // 100. At 0.25 of the duration this gives "rootfs: 50%", at 0.75 "Unpacking image: 50%", and
    // the cap of 0.995 stops at 99%.
    const bool download = done < 0.5;
    const int percent = static_cast<int>((download ? done : done - 0.5) * 200);
    // Starts from an empty object each time, so the download's key is gone once the unpacking is
    // reported.
    op.metadata = Json::object();
    if (download) {
      op.metadata["download_progress"] = "rootfs: " + std::to_string(percent) + "% (12.30MB/s)";
    } else {
      op.metadata["create_instance_from_image_unpack_progress"] =
          "Unpacking image: " + std::to_string(percent) + "% (776.37MB/s)";
    }
    op.updated_at = NowText();
    EmitOpLocked(op);
    // Without `held` the last sleep is cut at `end`, so the operation does not overrun by up to
    // one interval.
    const auto next = held ? now + interval : std::min(end, now + interval);
    // The lock is released while waiting, which lets other requests be answered meanwhile. The
    // predicate ends the sleep early on a stop, a final operation or a release.
    cv.wait_until(lock, next, [&] { return stopping || op.final || (held && !held()); });
  }
}

// ---------------------------------------------------------------------------------------------
// Routes

Reply Daemon::Impl::Route(const Request& req, const std::vector<std::string>& s,
                          std::string& upload) {
  // Lengths are checked before elements are read: each shorter path has returned before the next
  // index is used, so a new route must keep that order. A known path with the wrong method gives
  // 405, an unknown path 404.
  const std::string& m = req.method;
  if (s.empty()) return m == "GET" ? SyncReply(Json::array({"/1.0"})) : MethodNotAllowed();
  if (s[0] != "1.0") return ErrorReply(404, "not found");
  if (s.size() == 1) return m == "GET" ? ServerInfo(req) : MethodNotAllowed();

  if (s[1] == "instances") {
    if (s.size() == 2) {
      if (m == "POST") return CreateInstance(req);
      if (m != "GET") return MethodNotAllowed();
      // Locked only after the POST branch, because CreateInstance ends in StartOperation, which
      // takes the same mutex.
      std::lock_guard<std::mutex> lock(mu);
      Json list = Json::array();
      for (const auto& [name, inst] : instances) list.push_back("/1.0/instances/" + name);
      return SyncReply(list);
    }
    const std::string& name = s[2];
    if (s.size() == 3) {
      if (m == "DELETE") return DeleteInstance(req, name);
      if (m != "GET") return MethodNotAllowed();
      // Held until the reply is built, since `it` points into the map. DeleteInstance above does
      // its own locking.
      std::lock_guard<std::mutex> lock(mu);
      auto it = instances.find(name);
      if (it == instances.end()) return MissingInstanceLocked(req, name);
      return SyncReply({{"name", name},
                        {"type", "container"},
                        {"status", it->second.running ? "Running" : "Stopped"},
                        {"status_code", it->second.running ? 103 : 102},
                        {"config", {{"image.alias", it->second.image}}},
                        {"project", ProjectOf(req)}});
    }
    if (s.size() == 4 && s[3] == "state") {
      if (m == "PUT") return ChangeState(req, name);
      return MethodNotAllowed();
    }
    if (s.size() == 4 && s[3] == "files") {
      if (m == "POST") return PushFile(req, name, upload);
      if (m == "GET") return PullFile(req, name);
      return MethodNotAllowed();
    }
    if (s.size() == 4 && s[3] == "exec") {
      if (m == "POST") return Exec(req, name);
      return MethodNotAllowed();
    }
    return ErrorReply(404, "not found");
  }

  if (s[1] == "operations") {
    if (s.size() == 2) return m == "GET" ? ListOperations(req) : MethodNotAllowed();
    if (s.size() == 3) {
      if (m == "GET") return GetOperation(s[2]);
      if (m == "DELETE") return CancelOperation(s[2]);
      return MethodNotAllowed();
    }
    if (s.size() == 4 && s[3] == "wait") {
      return m == "GET" ? WaitOperation(req, s[2]) : MethodNotAllowed();
    }
    // The path exists but no method is served for it here, so it gives 405 and not 404. The same
    // goes for "events" below.
    if (s.size() == 4 && s[3] == "websocket") return MethodNotAllowed();
    return ErrorReply(404, "not found");
  }

  if (s.size() == 2 && s[1] == "events") return MethodNotAllowed();
  return ErrorReply(404, "not found");
}

Reply Daemon::Impl::ServerInfo(const Request& req) {
  bool wait;
  Flavour daemon;
  {
    // Both options are copied under the lock; the long description is then built without it.
    std::lock_guard<std::mutex> lock(mu);
    wait = options.operation_wait;
    daemon = options.daemon;
  }
  const bool lxd = daemon == Flavour::kLxd;
  Json extensions = {"storage_zfs_remove_snapshots",
                     "container_host_shutdown_timeout",
                     "container_exec_recording",
                     "container_exec_signal_handling",
                     "container_exec_user_group_cwd",
                     "instances",
                     "projects",
                     "file_delete",
                     "file_append"};
  if (wait) extensions.push_back("operation_wait");
  extensions.push_back("instance_nic_routed_host_address");
  // A few of those that only one of the two daemons has.
  const std::vector<std::string> only =
      lxd ? std::vector<std::string>{"candid_authentication", "rbac"}
          : std::vector<std::string>{"instance_create_start", "projects_force_delete"};
  for (const std::string& name : only) extensions.push_back(name);
  Json environment = {{"addresses", Json::array()},
                      {"architectures", {"x86_64", "i686"}},
                      {"certificate", ""},
                      {"driver", "lxc"},
                      {"driver_version", "6.0.0"},
                      {"firewall", "nftables"},
                      {"kernel", "Linux"},
                      {"kernel_architecture", "x86_64"},
                      {"kernel_version", "6.1.0-fake"},
                      {"os_name", "Debian GNU/Linux"},
                      {"os_version", "12"},
                      {"project", ProjectOf(req)},
                      {"server", lxd ? "lxd" : "incus"},
                      {"server_clustered", false},
                      {"server_name", "fake"},
                      {"server_version", lxd ? "5.0.2" : "6.0.4"},
                      {"storage", "dir"}};
  Reply reply = SyncReply({{"api_extensions", extensions},
                           {"api_status", "stable"},
                           {"api_version", "1.0"},
                           {"auth", "trusted"},
                           {"auth_methods", {"tls"}},
                           {"auth_user_method", "unix"},
                           {"auth_user_name", "root"},
                           {"config", Json::object()},
                           {"public", false},
                           {"environment", environment}});
  // The daemon's description is longer than its HTTP server's buffer, so it always goes chunked.
  reply.headers.emplace_back("Transfer-Encoding", "chunked");
  return reply;
}

// Bad bodies and names are refused at once with 400. A name already in use is not: that shows only
// as the error of the operation.
Reply Daemon::Impl::CreateInstance(const Request& req) {
  Json body = ParseObject(req.body);
  if (body.is_null()) return BadBody();
  if (!body.contains("name") || !body["name"].is_string()) {
    return ErrorReply(400, "Invalid instance name: Name is required");
  }
  std::string name = body["name"].get<std::string>();
  if (!ValidInstanceName(name)) {
    return ErrorReply(
        400, "Invalid instance name: Name can only contain alphanumeric and hyphen characters");
  }
  // Stays empty when the source has no alias. The create still goes ahead and stores the empty
  // image name.
  std::string alias;
  if (body.contains("source") && body["source"].is_object()) {
    const Json& source = body["source"];
    if (source.contains("alias") && source["alias"].is_string()) {
      alias = source["alias"].get<std::string>();
    }
  }
  std::string project = ProjectOf(req);
  return StartOperation(req, "create", "Creating instance", name, [this, name, alias, project] {
    // Checked when the work runs, so two creates of one name can both be accepted; whichever works
    // first gets the name and the other operation fails.
    if (instances.count(name) != 0) {
      return std::string(
          options.daemon == Flavour::kLxd
              ? "Failed creating instance record: Add instance info to the database: This "
                "\"instances\" entry already exists"
              : "Failed creating instance record: Add instance info to the database: Failed to "
                "create \"instances\" entry: UNIQUE constraint failed: instances.project_id, "
                "instances.name");
    }
    Instance inst;
    inst.name = name;
    inst.image = alias;
    instances[name] = inst;
    EmitLocked("lifecycle", project,
               {{"action", "instance-created"}, {"source", "/1.0/instances/" + name}});
    // The lambda declares no return type, so all its returns must have the same one; a bare ""
    // beside the std::string above would not compile.
    return std::string();
  });
}

Reply Daemon::Impl::ChangeState(const Request& req, const std::string& name) {
  Json body = ParseObject(req.body);
  if (body.is_null()) return BadBody();
  if (!body.contains("action") || !body["action"].is_string()) {
    return ErrorReply(400, "Unknown action");
  }
  std::string action = body["action"].get<std::string>();
  {
    // The lock ends with this block, before StartOperation takes it again. An unknown action is
    // checked after it, so for a missing instance the answer is 404 whatever the action's text.
    std::lock_guard<std::mutex> lock(mu);
    if (instances.count(name) == 0) return MissingInstanceLocked(req, name);
  }
  if (action != "start" && action != "stop") return ErrorReply(400, "Unknown action " + action);
  bool start = action == "start";
  std::string project = ProjectOf(req);
  return StartOperation(req, action, start ? "Starting instance" : "Stopping instance", name,
                        [this, name, start, project] {
                          // Looked up again because the lock was free since the check above, and a
                          // delete may have finished in between.
                          auto it = instances.find(name);
                          if (it == instances.end()) return MissingInstanceText(project, name);
                          // Judged when the work runs: of two starts accepted together, the second
                          // fails as an operation, not as a request.
                          if (start && it->second.running)
                            return std::string("The instance is already running");
                          if (!start && !it->second.running)
                            return std::string("The instance is already stopped");
                          it->second.running = start;
                          EmitLocked("lifecycle", project,
                                     {{"action", start ? "instance-started" : "instance-stopped"},
                                      {"source", "/1.0/instances/" + name}});
                          return std::string();
                        });
}

Reply Daemon::Impl::DeleteInstance(const Request& req, const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = instances.find(name);
    if (it == instances.end()) return MissingInstanceLocked(req, name);
    // Refused before any operation starts, as the daemon does.
    if (it->second.running) return ErrorReply(400, "Instance is running");
  }
  std::string project = ProjectOf(req);
  return StartOperation(req, "delete", "Deleting instance", name, [this, name, project] {
    auto it = instances.find(name);
    if (it == instances.end()) return MissingInstanceText(project, name);
    // A start may have finished after the check above, so a running instance is refused here too,
    // this time as the operation's error.
    if (it->second.running) return std::string("Instance is running");
    instances.erase(it);
    EmitLocked("lifecycle", project,
               {{"action", "instance-deleted"}, {"source", "/1.0/instances/" + name}});
    return std::string();
  });
}

Reply Daemon::Impl::PushFile(const Request& req, const std::string& name, std::string& upload) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = instances.find(name);
  if (it == instances.end()) return MissingInstanceLocked(req, name);
  auto path = req.Query("path");
  if (!path || path->empty() || (*path)[0] != '/') {
    return ErrorReply(400, "Path must be absolute");
  }
  // The size is recorded even when the content is discarded below, so it stays known for either
  // setting.
  it->second.file_sizes[*path] = req.body_size;
  // LXD reads only its own headers; Incus reads its own and LXD's.
  FileAttributes attributes;
  // For Incus "x-incus-" comes last, so its value replaces LXD's when a request carries both.
  const std::vector<std::string> prefixes = options.daemon == Flavour::kLxd
                                                ? std::vector<std::string>{"x-lxd-"}
                                                : std::vector<std::string>{"x-lxd-", "x-incus-"};
  for (const std::string& prefix : prefixes) {
    for (auto [field, value] :
         {std::pair{"uid", &attributes.uid}, std::pair{"gid", &attributes.gid},
          std::pair{"mode", &attributes.mode}}) {
      // Looks for names such as "x-lxd-uid". A header that is absent leaves the attribute as it
      // was.
      auto header = req.headers.find(prefix + field);
      if (header != req.headers.end()) *value = header->second;
    }
  }
  // Replaces the whole set, so nothing remains from an earlier push to the same path.
  it->second.file_attributes[*path] = attributes;
  if (options.discard_uploads) {
    // Removes content from an earlier push as well, so that a later pull gives 404 and not the old
    // text.
    it->second.files.erase(*path);
  } else {
    // The copy must come before the move on the next line, which takes the caller's string.
    // `uploads` is keyed by path alone and outlives the instance; the same path pushed to another
    // instance overwrites the entry.
    uploads[*path] = upload;
    it->second.files[*path] = std::move(upload);
  }
  return SyncReply(Json::object());
}

Reply Daemon::Impl::PullFile(const Request& req, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = instances.find(name);
  if (it == instances.end()) return MissingInstanceLocked(req, name);
  auto path = req.Query("path");
  if (!path) return ErrorReply(400, "Missing path");
  auto file = it->second.files.find(*path);
  if (file == it->second.files.end()) return ErrorReply(404, "Not Found");
  const FileAttributes attributes = it->second.file_attributes[*path];
  // Unlike a push, a pull uses one prefix only, that of the daemon's own flavour.
  const std::string prefix = options.daemon == Flavour::kLxd ? "X-LXD-" : "X-Incus-";
  // The body is the file's bytes as they are, without the JSON envelope of the other replies.
  return {200,
          file->second,
          {{"Content-Type", "application/octet-stream"},
           {prefix + "type", "file"},
           {prefix + "uid", attributes.uid},
           {prefix + "gid", attributes.gid},
           {prefix + "mode", attributes.mode}},
          nullptr};
}

// The default project is left out of the URLs: "c1" gives "/1.0/instances/c1", in project "p1"
// "/1.0/instances/c1?project=p1". For Incus the "containers" entry appears only for exec and
// points to the instances path; start and stop have "instances" alone for both flavours.
Json Daemon::Impl::ResourcesLocked(const std::string& kind, const std::string& name,
                                   const std::string& project) const {
  const std::string query = project == "default" ? "" : "?project=" + project;
  Json resources = {{"instances", {"/1.0/instances/" + name + query}}};
  if (options.daemon == Flavour::kLxd) {
    if (kind == "create" || kind == "exec" || kind == "delete") {
      resources["containers"] = {"/1.0/containers/" + name + query};
    }
  } else if (kind == "exec") {
    resources["containers"] = {"/1.0/instances/" + name + query};
  }
  return resources;
}

Reply Daemon::Impl::ListOperations(const Request& req) {
  // An absent parameter counts as "0" and gives URLs; any other value gives full records.
  const bool records = req.Query("recursion").value_or("0") != "0";
  const std::string project = ProjectOf(req);
  std::lock_guard<std::mutex> lock(mu);
  FindOpLocked("");  // forgets the operations whose time is up
  Json list = Json::object();
  for (const auto& [id, op] : ops) {
    if (op->project != project) continue;
    std::string status = StatusText(op->status_code);
    for (char& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The first operation of a status creates its group, as push_back turns the new null value
    // into an array. A status without operations has no key.
    list[status].push_back(records ? Record(*op) : Json("/1.0/operations/" + id));
  }
  return SyncReply(list);
}

Reply Daemon::Impl::GetOperation(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu);
  auto op = FindOpLocked(id);
  if (!op) return ErrorReply(404, "Operation not found");
  return SyncReply(Record(*op));
}

// Like the daemon, refuses to cancel any of its operations: none of them may be cancelled
// ("may_cancel" is false), and the work goes on.
Reply Daemon::Impl::CancelOperation(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu);
  auto op = FindOpLocked(id);
  if (!op) return ErrorReply(404, "Operation not found");
  if (op->final) return ErrorReply(400, "Only running operations can be cancelled");
  return ErrorReply(400, "This operation can't be cancelled");
}

Reply Daemon::Impl::WaitOperation(const Request& req, const std::string& id) {
  // Negative means no limit. A missing or unreadable value such as "abc" ends up here too, "2.5"
  // waits two and a half seconds, and "0" answers at once with the present state.
  double timeout = -1;
  if (auto text = req.Query("timeout")) {
    char* end = nullptr;
    timeout = std::strtod(text->c_str(), &end);
    if (end == text->c_str()) timeout = -1;
  }
  std::unique_lock<std::mutex> lock(mu);
  auto op = FindOpLocked(id);
  if (!op) return ErrorReply(404, "Operation not found");
  // `stopping` is included so that a wait without limit ends when the daemon shuts down; the
  // record sent then may not be final. `op` stays valid through the wait even if another request
  // drops it from `ops`.
  auto done = [&] { return op->final || stopping; };
  if (timeout < 0) {
    cv.wait(lock, done);
  } else {
    // The result is not needed: after a timeout the reply is the record as it stands, and the
    // client tells from its status that the operation still runs.
    cv.wait_for(lock, std::chrono::duration<double>(timeout), done);
  }
  // Incus answers the wait on a failed operation with an error reply, but with HTTP 200.
  if (op->final && !op->err.empty() && options.daemon == Flavour::kIncus) {
    Reply reply = ErrorReply(500, op->err);
    // Only the HTTP status is changed; error_code in the body remains 500. For LXD a failed
    // operation goes to the return below, with the error in the record's "err".
    reply.status = 200;
    return reply;
  }
  return SyncReply(Record(*op));
}

}  // namespace fake
