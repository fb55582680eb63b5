// The built tool against a fake daemon that fails: each fault injected at each step where it can
// occur. Every run must end with the image's FAIL line and a message that says what went wrong,
// exit status 1, and no test container left once one had been created; faults of the teardown
// never change the verdict.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fixture.h"
#include "world_text.h"

namespace {

using fake::Fault;
using Kind = fake::Fault::Kind;

const std::string kImage = "debian/bookworm";

// The steps of one image's test at which the daemon is asked something.
enum class Step {
  kConnect,
  kCreate,
  kStart,
  kProbe,
  kNetwork,
  kRepo,
  kInstall,
  kService,
  kPush,
  kStop,
  kDelete
};

// Which of a step's requests the fault hits.
enum class Part {
  kRequest,  // the step's own request
  kWait,     // the long poll that follows its operation
  kEvents,   // the events stream opened for its operation
  kStream,   // one of the command's streams (exec steps)
};

// The command that each exec step runs first.
std::string ExecCommand(Step step) {
  switch (step) {
    case Step::kProbe:
      return "which apt";
    case Step::kNetwork:
      return "getent hosts " + fake::text::ProbeHost();
    case Step::kRepo:
      return "apt-get update";
    case Step::kInstall:
      return "apt-get install --yes kestrune";
    case Step::kService:
      return "systemctl start kestrune";
    default:
      return "";
  }
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The command of an exec request, without the time-limit prefix, joined by blanks.
std::string ExecLine(const fake::Request& req) {
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("command") || !body["command"].is_array()) return "";
  std::string line;
  for (size_t i = 4; i < body["command"].size(); ++i) {
    if (i > 4) line += ' ';
    line += body["command"][i].get<std::string>();
  }
  return line;
}

bool IsExec(const fake::Request& req) {
  return req.method == "POST" && EndsWith(req.path, "/exec");
}

// The requests of a healthy run, in the order the daemon received them; with `events`, the
// daemon does not offer the long poll and operations are followed through the events stream.
const std::vector<fake::Request>& ReferenceRun(bool events) {
  static std::vector<fake::Request> runs[2];
  std::vector<fake::Request>& log = runs[events ? 1 : 0];
  if (log.empty()) {
    TempDir dir;
    fake::World world;
    fake::Options options;
    options.operation_wait = !events;
    fake::Daemon daemon(dir / "unix.socket", options);
    daemon.SetExecHandler(world.Handler());
    const std::string package = dir / "kestrune_1.1_amd64.deb";
    std::ofstream(package) << "!<arch>\n";
    child::RunOptions run;
    run.args = {"--package", package, "--image", kImage};
    run.env.emplace("INCUS_SOCKET", daemon.socket_path());
    run.env.emplace("KESTRUNE_RECORD_DIR", dir / "records");
    const auto result = child::RunBinary(KESTRUNE_BINARY, run);
    EXPECT_EQ(result.exit_status, 0) << result.out;
    log = daemon.Requests();
  }
  return log;
}

// The index in `log` of the request that starts `step`.
size_t AnchorOf(const std::vector<fake::Request>& log, Step step) {
  int states = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    const fake::Request& r = log[i];
    if (r.websocket) continue;
    switch (step) {
      case Step::kConnect:
        if (r.method == "GET" && r.path == "/1.0") return i;
        break;
      case Step::kCreate:
        if (r.method == "POST" && r.path == "/1.0/instances") return i;
        break;
      case Step::kStart:
      case Step::kStop:
        if (r.method == "PUT" && EndsWith(r.path, "/state") &&
            states++ == (step == Step::kStart ? 0 : 1)) {
          return i;
        }
        break;
      case Step::kPush:
        if (r.method == "POST" && EndsWith(r.path, "/files")) return i;
        break;
      case Step::kDelete:
        if (r.method == "DELETE") return i;
        break;
      default:
        if (IsExec(r) && ExecLine(r) == ExecCommand(step)) return i;
    }
  }
  ADD_FAILURE() << "no request for step " << static_cast<int>(step);
  return log.size();
}

// The part of the path that a fault matches on: "/1.0" or "/1.0/<collection>".
std::string PrefixOf(const std::string& path) {
  const size_t second = path.find('/', 5);
  return second == std::string::npos ? path : path.substr(0, second);
}

// `fault` made to hit exactly the request of `part` of `step` in a run like the reference one.
Fault Aim(Fault fault, Step step, Part part, const std::string& stream, bool events) {
  const auto& log = ReferenceRun(events);
  size_t target = AnchorOf(log, step);
  if (part == Part::kStream) {
    int execs = 0;
    for (size_t i = 0; i < target; ++i) execs += IsExec(log[i]) ? 1 : 0;
    fault.method = "GET";
    fault.path_prefix = "/1.0/operations/";
    fault.websocket = true;
    fault.exec_stream = stream;
    fault.skip = execs;
    return fault;
  }
  if (part == Part::kWait) {
    while (target < log.size() && !(log[target].method == "GET" && !log[target].websocket &&
                                    EndsWith(log[target].path, "/wait"))) {
      ++target;
    }
  } else if (part == Part::kEvents) {
    while (target > 0 && !(log[target].path == "/1.0/events" && log[target].websocket)) --target;
  }
  EXPECT_LT(target, log.size());
  const fake::Request& hit = log[target];
  fault.method = hit.method;
  fault.path_prefix = PrefixOf(hit.path);
  fault.websocket = hit.websocket;
  fault.skip = 0;
  for (size_t i = 0; i < target; ++i) {
    const fake::Request& r = log[i];
    if (r.method == hit.method && StartsWith(r.path, fault.path_prefix) &&
        r.websocket == hit.websocket) {
      ++fault.skip;
    }
  }
  return fault;
}

Fault Reply(unsigned status, std::string body) {
  Fault f;
  f.kind = Kind::kErrorReply;
  f.status = status;
  f.body = std::move(body);
  return f;
}
Fault Of(Kind kind, int after = 0) {
  Fault f;
  f.kind = kind;
  f.after = after;
  return f;
}

// Replies of the wrong shape.
const std::string kNotJson = "<html><body>502 Bad Gateway</body></html>";
const std::string kErrorJson = R"({"type":"error","error":"disk quota exceeded","error_code":500})";
const std::string kEmptyErrorJson = R"({"type":"error","error":"","error_code":503})";
const std::string kNoMetadata = R"({"type":"async","status_code":100})";
const std::string kNullMetadata = R"({"type":"sync","status_code":200,"metadata":null})";
const std::string kTextStatusCode =
    R"({"type":"async","metadata":{"id":"0d1e","status_code":"Running","err":""}})";
const std::string kNoId = R"({"type":"async","metadata":{"status_code":103,"err":""}})";
const std::string kNoFds =
    R"({"type":"async","metadata":{"id":"0d1e","status_code":103,"err":"","metadata":{}}})";
const std::string kNullFds =
    R"({"type":"async","metadata":{"id":"0d1e","status_code":103,"metadata":{"fds":null}}})";
const std::string kNumberSecret =
    R"({"type":"async","metadata":{"id":"0d1e","status_code":103,"metadata":{"fds":{"0":"a","1":7}}}})";
const std::string kPartialFds =
    R"({"type":"async","metadata":{"id":"0d1e","status_code":103,"metadata":{"fds":{"0":"a","control":"c"}}}})";

struct Case {
  std::string label;
  Step step;
  Part part;
  Fault fault;
  // The error message that ends the transcript; empty when the run still passes.
  std::string message;
  bool events = false;  // operations followed through the events stream
  std::string stream = "1";
  // The daemon refused the create, or it was never sent: no instance exists, nothing is torn down.
  bool create_refused = false;
  // KESTRUNE_SILENCE_SECONDS for the run, for a fault that leaves a request unanswered; 0: unset.
  int silence = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class Matrix : public blackbox::ToolTest {
 protected:
  // The transcript's text with the run's variable parts replaced: the socket path by SOCKET,
  // container names by kestrune-test-NAME and operation identifiers by UUID.
  static std::string Normalize(std::string text, const std::string& socket) {
    for (size_t at; (at = text.find(socket)) != std::string::npos;)
      text.replace(at, socket.size(), "SOCKET");
    text = Anonymize(text);
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return std::regex_replace(text, uuid, "UUID");
  }

  // The time limit only turns a hang into a failure: it is far above what a run takes, also
  // under the sanitizers and under load.
  child::RunResult Run(child::RunOptions options = {},
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
    options.timeout = limit;
    return Tool({"--package", Package(), "--image", kImage}, options);
  }

  // The end of a transcript: the teardown when a container had been created, then the verdict.
  // A container that is `left` is named with the command of the daemon's `client` that removes it.
  static std::string Tail(bool created, const std::string& message, bool passes, bool left = false,
                          const std::string& client = "incus") {
    std::string tail = created ? "stopping kestrune-test-NAME\ndeleting kestrune-test-NAME\n" : "";
    if (left) {
      tail += "could not remove kestrune-test-NAME; remove it with: " + client +
              " delete --force kestrune-test-NAME\n";
    }
    if (passes) return tail + "*** PASS: " + kImage + "\n\n*** ALL TESTS PASS ***\n";
    return tail + "*** FAIL: " + kImage + "\n" + message + "\n";
  }

  void ExpectEnd(const child::RunResult& r, bool created, const std::string& message, bool passes,
                 const std::string& socket, bool left = false,
                 const std::string& client = "incus") {
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, passes ? 0 : 1) << r.out;
    std::string out = Normalize(r.out, socket);
    std::string expected = message;
    // A message ending in "*" gives only its start: the transport's own words may vary.
    if (!passes && EndsWith(message, "*")) {
      expected.pop_back();
      const size_t line = out.rfind('\n', out.size() - 2) + 1;
      if (StartsWith(out.substr(line), expected)) out = out.substr(0, line) + expected + "\n";
    }
    const std::string tail = Tail(created, expected, passes, left, client);
    EXPECT_TRUE(EndsWith(out, tail)) << "transcript:\n" << out << "\nexpected tail:\n" << tail;
    if (!created) {
      EXPECT_EQ(out.find("\nstopping "), std::string::npos) << out;
    }
  }
};

class FaultMatrix : public Matrix, public ::testing::WithParamInterface<Case> {
 protected:
  // Sets the daemon up for case `c`: its way of following operations, and the fault.
  void Arm(const Case& c) {
    fake::Options options;
    options.operation_wait = !c.events;
    daemon_.SetOptions(options);
    daemon_.AddFault(Aim(c.fault, c.step, c.part, c.stream, c.events));
  }
};

TEST_P(FaultMatrix, EndsWithTheFailureAndNoContainer) {
  const Case& c = GetParam();
  Arm(c);

  child::RunOptions options;
  if (c.silence > 0) options.env.emplace("KESTRUNE_SILENCE_SECONDS", std::to_string(c.silence));
  const auto r = Run(options);
  // The instance exists from the start on. A create that the daemon refused, or that was never
  // sent, leaves nothing to tear down; after any other failure of the create, the instance may
  // exist, and the teardown runs.
  const bool created = c.step >= Step::kStart || (c.step == Step::kCreate && !c.create_refused);
  ExpectEnd(r, created, c.message, c.message.empty(), daemon_.socket_path());
  EXPECT_TRUE(daemon_.Instances().empty()) << r.out;
  EXPECT_EQ(r.out.find("internal error"), std::string::npos) << r.out;
}

const std::string kUrl = "http://unix.socket";

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto add = [&](std::string label, Step step, Part part, Fault fault, std::string message,
                 bool events = false, std::string stream = "1") -> Case& {
    cases.push_back({std::move(label), step, part, std::move(fault), std::move(message), events,
                     std::move(stream)});
    return cases.back();
  };
  const Fault mid = Of(Kind::kCloseMidReply);
  const Fault drop = Of(Kind::kDrop);

  // The daemon closes the connection in the middle of its reply.
  add("CloseMidReply_Connect", Step::kConnect, Part::kRequest, mid,
      "failed to connect to incus: reading the reply from SOCKET: partial message");
  add("CloseMidReply_Create", Step::kCreate, Part::kRequest, mid,
      "failed to create instance: reading the reply from SOCKET: partial message");
  add("CloseMidReply_CreateWait", Step::kCreate, Part::kWait, mid,
      "failed to create instance: reading the reply from SOCKET: partial message");
  add("CloseMidReply_Start", Step::kStart, Part::kRequest, mid,
      "failed to start instance: reading the reply from SOCKET: partial message");
  add("CloseMidReply_StartWait", Step::kStart, Part::kWait, mid,
      "failed to start instance: reading the reply from SOCKET: partial message");
  add("CloseMidReply_Probe", Step::kProbe, Part::kRequest, mid,
      "reading the reply from SOCKET: partial message");
  add("CloseMidReply_Network", Step::kNetwork, Part::kRequest, mid,
      "reading the reply from SOCKET: partial message");
  add("CloseMidReply_Repo", Step::kRepo, Part::kRequest, mid,
      "reading the reply from SOCKET: partial message");
  add("CloseMidReply_Install", Step::kInstall, Part::kRequest, mid,
      "reading the reply from SOCKET: partial message");
  add("CloseMidReply_InstallWait", Step::kInstall, Part::kWait, mid,
      "reading the reply from SOCKET: partial message");
  add("CloseMidReply_Service", Step::kService, Part::kRequest, mid,
      "reading the reply from SOCKET: partial message");
  add("CloseMidReply_Push", Step::kPush, Part::kRequest, mid,
      "reading the reply from SOCKET: partial message");
  add("CloseMidReply_Stop", Step::kStop, Part::kRequest, mid, "");
  add("CloseMidReply_DeleteWait", Step::kDelete, Part::kWait, mid, "");

  // The daemon goes away while an operation runs: the connection of the long poll drops.
  add("Drop_CreateWait", Step::kCreate, Part::kWait, drop,
      "failed to create instance: reading the reply from SOCKET: end of stream");
  add("Drop_StartWait", Step::kStart, Part::kWait, drop,
      "failed to start instance: reading the reply from SOCKET: end of stream");
  add("Drop_ProbeWait", Step::kProbe, Part::kWait, drop,
      "reading the reply from SOCKET: end of stream");
  add("Drop_NetworkWait", Step::kNetwork, Part::kWait, drop,
      "reading the reply from SOCKET: end of stream");
  add("Drop_InstallWait", Step::kInstall, Part::kWait, drop,
      "reading the reply from SOCKET: end of stream");
  add("Drop_ServiceRequest", Step::kService, Part::kRequest, drop,
      "reading the reply from SOCKET: end of stream");
  add("Drop_StopWait", Step::kStop, Part::kWait, drop, "");
  add("Drop_Delete", Step::kDelete, Part::kRequest, drop, "");

  // Replies that are not JSON, under status 200.
  add("NotJson_Connect", Step::kConnect, Part::kRequest, Reply(200, kNotJson),
      "failed to connect to incus: invalid reply to http://unix.socket/1.0: parse error at line 1, "
      "column 1: syntax error while parsing value - invalid literal; last read: '<'");
  add("NotJson_Create", Step::kCreate, Part::kRequest, Reply(200, kNotJson),
      "failed to create instance: invalid reply to http://unix.socket/1.0/instances: parse error "
      "at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'");
  add("NotJson_StartWait", Step::kStart, Part::kWait, Reply(200, kNotJson),
      "failed to start instance: invalid reply to "
      "http://unix.socket/1.0/operations/UUID/wait?timeout=30: parse error at line 1, column 1: "
      "syntax error while parsing value - invalid literal; last read: '<'");
  add("NotJson_Probe", Step::kProbe, Part::kRequest, Reply(200, kNotJson),
      "invalid reply to http://unix.socket/1.0/instances/kestrune-test-NAME/exec: parse error at "
      "line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'");
  add("NotJson_Install", Step::kInstall, Part::kRequest, Reply(200, kNotJson),
      "invalid reply to http://unix.socket/1.0/instances/kestrune-test-NAME/exec: parse error at "
      "line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'");
  add("NotJson_InstallWait", Step::kInstall, Part::kWait, Reply(200, kNotJson),
      "invalid reply to http://unix.socket/1.0/operations/UUID/wait?timeout=30: parse error at "
      "line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'");
  add("NotJson_Push", Step::kPush, Part::kRequest, Reply(200, kNotJson),
      "invalid reply to "
      "http://unix.socket/1.0/instances/kestrune-test-NAME/"
      "files?path=%2Froot%2Fkestrune_1.1_amd64.deb: parse error at line 1, column 1: syntax error "
      "while parsing value - invalid literal; last read: '<'");
  add("NotJson_Stop", Step::kStop, Part::kRequest, Reply(200, kNotJson), "");

  // JSON of the wrong shape.
  add("TextStatusCode_Create", Step::kCreate, Part::kRequest, Reply(202, kTextStatusCode),
      R"(failed to create instance: invalid operation record: no numeric "status_code")");
  add("TextStatusCode_StartWait", Step::kStart, Part::kWait, Reply(200, kTextStatusCode),
      R"(failed to start instance: invalid operation record: no numeric "status_code")");
  add("TextStatusCode_Install", Step::kInstall, Part::kRequest, Reply(202, kTextStatusCode),
      R"(invalid operation record: no numeric "status_code")");
  add("NoMetadata_Connect", Step::kConnect, Part::kRequest, Reply(200, kNoMetadata),
      "failed to connect to incus: invalid reply to http://unix.socket/1.0: the server description "
      "is not a JSON object");
  add("NoMetadata_Create", Step::kCreate, Part::kRequest, Reply(202, kNoMetadata),
      "failed to create instance: invalid operation record: not a JSON object");
  add("NoMetadata_Repo", Step::kRepo, Part::kRequest, Reply(202, kNoMetadata),
      "invalid operation record: not a JSON object");
  add("NullMetadata_Connect", Step::kConnect, Part::kRequest, Reply(200, kNullMetadata),
      "failed to connect to incus: invalid reply to http://unix.socket/1.0: the server description "
      "is not a JSON object");
  add("NullMetadata_Start", Step::kStart, Part::kRequest, Reply(202, kNullMetadata),
      "failed to start instance: invalid operation record: not a JSON object");
  add("NullMetadata_InstallWait", Step::kInstall, Part::kWait, Reply(200, kNullMetadata),
      "invalid operation record: not a JSON object");
  add("NullMetadata_Delete", Step::kDelete, Part::kRequest, Reply(202, kNullMetadata), "");
  add("NoFds_Install", Step::kInstall, Part::kRequest, Reply(202, kNoFds),
      R"(invalid reply to the command request: no stream secrets ("fds"))");
  add("NullFds_Service", Step::kService, Part::kRequest, Reply(202, kNullFds),
      R"(invalid reply to the command request: no stream secrets ("fds"))");
  add("NumberSecret_Install", Step::kInstall, Part::kRequest, Reply(202, kNumberSecret),
      R"(invalid reply to the command request: the secret of stream "1" is not a text)");
  add("PartialFds_Install", Step::kInstall, Part::kRequest, Reply(202, kPartialFds),
      "Operation not found");
  add("NoId_Create", Step::kCreate, Part::kRequest, Reply(202, kNoId),
      R"(failed to create instance: invalid operation record: no "id")");
  add("NoId_Install", Step::kInstall, Part::kRequest, Reply(202, kNoId),
      R"(invalid operation record: no "id")");
  add("NoId_StartWait", Step::kStart, Part::kWait, Reply(200, kNoId),
      R"(failed to start instance: invalid operation record: no "id")");

  // HTTP error statuses, with a JSON error body, with an empty error text and without JSON.
  add("ErrorJson_Connect", Step::kConnect, Part::kRequest, Reply(500, kErrorJson),
      "failed to connect to incus: disk quota exceeded");
  add("ErrorJson_Create", Step::kCreate, Part::kRequest, Reply(500, kErrorJson),
      "failed to create instance: disk quota exceeded")
      .create_refused = true;
  add("ErrorJson_Start", Step::kStart, Part::kRequest, Reply(500, kErrorJson),
      "failed to start instance: disk quota exceeded");
  add("ErrorJson_Probe", Step::kProbe, Part::kRequest, Reply(500, kErrorJson),
      "disk quota exceeded");
  add("ErrorJson_Network", Step::kNetwork, Part::kRequest, Reply(500, kErrorJson),
      "disk quota exceeded");
  add("ErrorJson_Install", Step::kInstall, Part::kRequest, Reply(500, kErrorJson),
      "disk quota exceeded");
  add("ErrorJsonUnder200_InstallWait", Step::kInstall, Part::kWait, Reply(200, kErrorJson),
      "disk quota exceeded");
  add("ErrorJson_Push", Step::kPush, Part::kRequest, Reply(500, kErrorJson), "disk quota exceeded");
  add("ErrorJson_Stop", Step::kStop, Part::kRequest, Reply(500, kErrorJson), "");
  add("ErrorJson_Delete", Step::kDelete, Part::kRequest, Reply(500, kErrorJson), "");
  add("EmptyError_Create", Step::kCreate, Part::kRequest, Reply(503, kEmptyErrorJson),
      "failed to create instance: Service Unavailable")
      .create_refused = true;
  add("EmptyError_Service", Step::kService, Part::kRequest, Reply(503, kEmptyErrorJson),
      "Service Unavailable");
  add("NoJsonBody_Connect", Step::kConnect, Part::kRequest, Reply(502, kNotJson),
      "failed to connect to incus: Failed to fetch http://unix.socket/1.0: 502 Bad Gateway");
  add("NoJsonBody_Create", Step::kCreate, Part::kRequest, Reply(500, "oops"),
      "failed to create instance: Failed to fetch http://unix.socket/1.0/instances: 500 Internal "
      "Server Error");
  add("NoJsonBody_StartWait", Step::kStart, Part::kWait, Reply(404, ""),
      "failed to start instance: Failed to fetch "
      "http://unix.socket/1.0/operations/UUID/wait?timeout=30: 404 Not Found");
  add("NoJsonBody_Repo", Step::kRepo, Part::kRequest, Reply(502, kNotJson),
      "Failed to fetch http://unix.socket/1.0/instances/kestrune-test-NAME/exec: 502 Bad Gateway");
  add("NoJsonBody_Push", Step::kPush, Part::kRequest, Reply(413, "too large"),
      "Failed to fetch "
      "http://unix.socket/1.0/instances/kestrune-test-NAME/"
      "files?path=%2Froot%2Fkestrune_1.1_amd64.deb: 413 Payload Too Large");
  add("NoJsonBody_Delete", Step::kDelete, Part::kRequest, Reply(500, "oops"), "");

  // The events stream refused, or ending before the operation has.
  // A broken events stream is reported with the transport's error, which depends on whether
  // the tool was reading or answering a ping at the time.
  const bool ev = true;
  add("EventsRefused_Create", Step::kCreate, Part::kEvents,
      Reply(403, R"({"type":"error","error":"not authorized","error_code":403})"),
      "failed to create instance: not authorized", ev)
      .create_refused = true;
  add("EventsRefused_Start", Step::kStart, Part::kEvents, Reply(500, "oops"),
      "failed to start instance: Failed to fetch http://unix.socket/1.0/events: 500 Internal "
      "Server Error",
      ev);
  add("EventsRefused_Install", Step::kInstall, Part::kEvents, Reply(503, kEmptyErrorJson),
      "Service Unavailable", ev);
  add("EventsRefused_Stop", Step::kStop, Part::kEvents, Reply(500, kErrorJson), "", ev);
  add("EventsDrop_Create", Step::kCreate, Part::kEvents, Of(Kind::kDropLater, 0),
      "failed to create instance: the events stream ended before the operation finished: *", ev);
  add("EventsDrop_Start", Step::kStart, Part::kEvents, Of(Kind::kDropLater, 0),
      "failed to start instance: the events stream ended before the operation finished: *", ev);
  add("EventsDrop_Probe", Step::kProbe, Part::kEvents, Of(Kind::kDropLater, 0),
      "the events stream ended before the operation finished: *", ev);
  add("EventsDrop_Network", Step::kNetwork, Part::kEvents, Of(Kind::kDropLater, 0),
      "the events stream ended before the operation finished: *", ev);
  add("EventsDropLater_Install", Step::kInstall, Part::kEvents, Of(Kind::kDropLater, 3),
      "the events stream ended before the operation finished: *", ev);
  add("EventsDrop_Delete", Step::kDelete, Part::kEvents, Of(Kind::kDropLater, 0), "", ev);

  // The teardown's events stream or long poll lost while the daemon answers: the teardown goes
  // on, and nothing is left. The stream refused, closed before its handshake, or never answered;
  // the long poll refused, closed, or left unanswered past the silence limit.
  add("EventsRefused_Delete", Step::kDelete, Part::kEvents, Reply(500, kErrorJson), "", ev);
  add("EventsClosed_Stop", Step::kStop, Part::kEvents, drop, "", ev);
  add("EventsClosed_Delete", Step::kDelete, Part::kEvents, drop, "", ev);
  add("EventsUnanswered_Stop", Step::kStop, Part::kEvents, Of(Kind::kHang), "", ev);
  add("EventsUnanswered_Delete", Step::kDelete, Part::kEvents, Of(Kind::kHang), "", ev);
  add("WaitRefused_Stop", Step::kStop, Part::kWait, Reply(500, kErrorJson), "");
  add("WaitRefused_Delete", Step::kDelete, Part::kWait, Reply(500, kErrorJson), "");
  add("WaitClosed_Delete", Step::kDelete, Part::kWait, drop, "");
  add("WaitUnanswered_Stop", Step::kStop, Part::kWait, Of(Kind::kHang), "").silence = 3;
  add("WaitUnanswered_Delete", Step::kDelete, Part::kWait, Of(Kind::kHang), "").silence = 3;

  // A command stream refused (with and without a JSON body) or dropped at once.
  add("StreamRefused_Install", Step::kInstall, Part::kStream,
      Reply(403, R"({"type":"error","error":"Permission denied","error_code":403})"),
      "Permission denied");
  add("StreamRefusedNoJson_Repo", Step::kRepo, Part::kStream, Reply(500, "oops"),
      "Failed to fetch http://unix.socket/1.0/operations/UUID/websocket: 500 Internal Server Error",
      false, "2");
  add("StreamRefused_Probe", Step::kProbe, Part::kStream, Reply(403, kErrorJson),
      "disk quota exceeded", false, "control");
  add("StreamRefused_Network", Step::kNetwork, Part::kStream, Reply(500, kErrorJson),
      "disk quota exceeded", false, "1");
  add("StreamCloseMidReply_Probe", Step::kProbe, Part::kStream, mid,
      "command stream of operation UUID: partial message", false, "2");
  add("StreamCloseMidReply_Network", Step::kNetwork, Part::kStream, mid,
      "command stream of operation UUID: partial message", false, "0");
  add("StreamCloseMidReply_Service", Step::kService, Part::kStream, mid,
      "command stream of operation UUID: partial message", false, "0");
  // An output stream that breaks off costs output only: the exit status still decides.
  add("StreamDrop_Install", Step::kInstall, Part::kStream, Of(Kind::kDropLater, 0), "");
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.label; });

// The wait for a create or start breaks while the daemon is still at work: the operation
// finishes only after two more requests have been answered, so the teardown would find the
// instance still being made or started if it acted at once. The tool asks the daemon about the
// operation until it has ended, and the teardown makes sure the instance is gone.
class LateOperation : public FaultMatrix {};

TEST_P(LateOperation, StillLeavesNoContainer) {
  const Case& c = GetParam();
  Arm(c);
  daemon_.FinishOperationLate(c.step == Step::kCreate ? "create" : "start", 2);

  const auto r = Run();
  ExpectEnd(r, true, c.message, false, daemon_.socket_path());
  EXPECT_TRUE(daemon_.Instances().empty()) << r.out;
}

std::vector<Case> LateCases() {
  std::vector<Case> late;
  for (const Case& c : Cases()) {
    if ((c.step == Step::kStart || c.step == Step::kCreate) &&
        (c.part == Part::kWait ||
         (c.part == Part::kEvents && c.fault.kind == Kind::kDropLater && c.fault.after == 0))) {
      late.push_back(c);
    }
  }
  return late;
}

INSTANTIATE_TEST_SUITE_P(Faults, LateOperation, ::testing::ValuesIn(LateCases()),
                         [](const auto& info) { return info.param.label; });

// The reply to the create is lost on the way while the daemon goes on creating the instance, as
// it does for minutes while it downloads an image. The instance appears only when the create
// ends, so a teardown that asked at once would find nothing and leave it behind. The tool asks
// the daemon for the project's operations, follows the one on its instance to its end, and only
// then tears down. Here the create ends once the operations have been listed.
struct LostCreate {
  std::string label;
  fake::Flavour daemon;  // Incus follows operations by the long poll, LXD by the events stream
  bool fails;            // the create itself fails in the end: there is no instance to remove
};

void PrintTo(const LostCreate& c, std::ostream* os) { *os << c.label; }

class LostCreateReply : public Matrix, public ::testing::WithParamInterface<LostCreate> {
 protected:
  // The requests from the create on, one line each, with the instance's name as NAME and each
  // operation's id as the kind of the operation.
  std::vector<std::string> RequestsFromTheCreate() const {
    std::map<std::string, std::string> kinds;
    for (const auto& [kind, id] : daemon_.StartedOperations()) kinds[id] = kind;
    std::vector<std::string> lines;
    bool from_create = false;
    for (const fake::Request& req : daemon_.Requests()) {
      from_create = from_create || (req.method == "POST" && req.path == "/1.0/instances");
      if (!from_create) continue;
      std::string line = req.method + " " + req.path + (req.query.empty() ? "" : "?" + req.query);
      for (const auto& [id, kind] : kinds) {
        for (size_t at; (at = line.find(id)) != std::string::npos;)
          line.replace(at, id.size(), kind);
      }
      lines.push_back(Anonymize(line) + (req.websocket ? " (websocket)" : ""));
    }
    return lines;
  }
};

TEST_P(LostCreateReply, IsFollowedToItsEndBeforeTheTeardown) {
  const LostCreate& c = GetParam();
  daemon_.SetOptions(fake::Options::For(c.daemon));
  Fault lost = Of(Kind::kLoseReply);
  lost.method = "POST";
  lost.path_prefix = "/1.0/instances";
  daemon_.AddFault(lost);
  daemon_.FinishOperationLate("create", 1, "/1.0/operations");
  if (c.fails) daemon_.FailOperation("create", "Failed getting remote image info: Image not found");

  const auto r = Run();
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      Normalize(r.out, daemon_.socket_path()),
      "test package \"" + Package() + "\" on image \"" + kImage + "\"\nstarting test with " +
          kImage + "\ncreating kestrune-test-NAME with images:debian/bookworm\n" +
          Tail(true, "failed to create instance: reading the reply from SOCKET: end of stream",
               false));
  EXPECT_TRUE(daemon_.Instances().empty());

  const bool events = c.daemon == fake::Flavour::kLxd;
  const std::string subscribe = "GET /1.0/events (websocket)";
  std::vector<std::string> expected = {"POST /1.0/instances"};
  if (events) expected.push_back(subscribe);
  expected.push_back("GET /1.0/operations?recursion=1");
  if (!events) expected.push_back("GET /1.0/operations/create/wait?timeout=30");
  if (events) expected.push_back(subscribe);
  expected.push_back("PUT /1.0/instances/kestrune-test-NAME/state");
  if (c.fails) {
    // Nothing was created: the stop and the delete find no instance, and the teardown asks.
    if (events) expected.push_back(subscribe);
    expected.push_back("DELETE /1.0/instances/kestrune-test-NAME");
    expected.push_back("GET /1.0/instances/kestrune-test-NAME");
  } else {
    // The instance was stopped all along: the stop fails, the delete removes it.
    if (!events) expected.push_back("GET /1.0/operations/stop/wait?timeout=30");
    if (events) expected.push_back(subscribe);
    expected.push_back("DELETE /1.0/instances/kestrune-test-NAME");
    if (!events) expected.push_back("GET /1.0/operations/delete/wait?timeout=30");
  }
  EXPECT_EQ(RequestsFromTheCreate(), expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, LostCreateReply,
                         ::testing::Values(LostCreate{"Incus", fake::Flavour::kIncus, false},
                                           LostCreate{"Lxd", fake::Flavour::kLxd, false},
                                           LostCreate{"IncusCreateFails", fake::Flavour::kIncus,
                                                      true},
                                           LostCreate{"LxdCreateFails", fake::Flavour::kLxd, true}),
                         [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------------
// Faults that need more than one injected reply.

using Faults = Matrix;

TEST_F(Faults, DaemonAbsent) {
  child::RunOptions options;
  const std::string absent = dir_ / "absent.socket";
  options.env.emplace("INCUS_SOCKET", absent);
  const auto r = Run(options);
  ExpectEnd(r, false, "failed to connect to incus: connect SOCKET: No such file or directory",
            false, absent);
  EXPECT_TRUE(daemon_.Requests().empty());
}

// A daemon that goes away once `ready` holds for the requests it has received.
class DaemonGoesAway : public Matrix {
 protected:
  DaemonGoesAway() : mortal_(std::make_unique<fake::Daemon>(dir_ / "mortal.socket")) {
    mortal_->SetExecHandler(world_.Handler());
  }

  child::RunResult RunUntil(std::function<bool(const std::vector<fake::Request>&)> ready) {
    child::RunOptions options;
    options.env.emplace("INCUS_SOCKET", socket_);
    options.timeout = std::chrono::seconds(30);
    return RunWatching(
        {"--package", Package(), "--image", kImage},
        [&](const std::vector<fake::Request>&, pid_t) {
          if (!ready(mortal_->Requests())) return false;
          mortal_.reset();
          return true;
        },
        options);
  }

  // Whether the long poll that follows the `n`th operation has arrived.
  static bool Waiting(const std::vector<fake::Request>& log, size_t n) {
    size_t waits = 0;
    for (const auto& req : log) waits += EndsWith(req.path, "/wait") ? 1 : 0;
    return waits >= n;
  }

  const std::string socket_ = dir_ / "mortal.socket";
  std::unique_ptr<fake::Daemon> mortal_;
};

TEST_F(DaemonGoesAway, DuringAnOperation) {
  // The start never finishes; the daemon stops while the tool waits for it.
  mortal_->AddFault(Aim(Of(Kind::kHang), Step::kStart, Part::kWait, "", false));
  const auto r = RunUntil([](const auto& log) { return Waiting(log, 2); });
  // Without a daemon the teardown cannot remove the container, and says so.
  ExpectEnd(r, true, "failed to start instance: reading the reply from SOCKET: end of stream",
            false, socket_, true);
}

TEST_F(DaemonGoesAway, DuringTheCommandStreams) {
  // The install runs far longer than the tool is given; the daemon stops while it runs.
  fake::ExecResult slow = fake::Exits(0, "Reading package lists...\n");
  slow.duration = std::chrono::seconds(60);
  world_.Script({{"apt-get", "install", "--yes", "kestrune"}, slow});
  const auto r = RunUntil([](const auto& log) {
    for (size_t i = 0; i < log.size(); ++i) {
      if (IsExec(log[i]) && ExecLine(log[i]) == "apt-get install --yes kestrune") {
        for (size_t j = i + 1; j < log.size(); ++j) {
          if (EndsWith(log[j].path, "/wait")) return true;
        }
      }
    }
    return false;
  });
  ExpectEnd(r, true, "reading the reply from SOCKET: end of stream", false, socket_, true);
  EXPECT_NE(r.out.find("$ apt-get install --yes kestrune\nstopping "), std::string::npos) << r.out;
}

// The probes of the detection and of the network wait, the first of each, and what precedes it.
struct ProbeCase {
  std::string label;
  std::vector<std::string> argv;
  int no;              // the exit status that says "no"
  std::string before;  // the transcript from the probe on, when the next one fails to connect
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.label; }

const std::string kNetworkProbe = "getent hosts " + fake::text::ProbeHost();

const ProbeCase kProbes[] = {
    {"Detection", {"which", "apt"}, 1, "$ which apt\n$ dnf --version\n"},
    {"NetworkWait",
     {"getent", "hosts", fake::text::ProbeHost()},
     2,
     "$ " + kNetworkProbe + "\nwaiting for network, sleeping for 1 second(s)\n$ " + kNetworkProbe +
         "\n"},
};

// A probe that could not be run or followed is no "no": it ends the step at once with its own
// failure, and nothing more is probed.
class DaemonGoesAwayDuringAProbe : public DaemonGoesAway,
                                   public ::testing::WithParamInterface<ProbeCase> {
 protected:
  static std::string Line(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& word : argv) line += (line.empty() ? "" : " ") + word;
    return line;
  }
  // How often the transcript `out` echoes the case's probe.
  static int Probes(const std::string& out) {
    const std::string echo = "$ " + Line(GetParam().argv) + "\n";
    int probes = 0;
    for (size_t at = 0; (at = out.find(echo, at)) != std::string::npos; at += echo.size()) ++probes;
    return probes;
  }
};

// The daemon stops while the probe runs.
TEST_P(DaemonGoesAwayDuringAProbe, WhileItRuns) {
  const ProbeCase& c = GetParam();
  fake::ExecResult slow = fake::Exits(0, "");
  slow.duration = std::chrono::seconds(60);
  world_.Script({c.argv, slow});
  const std::string line = Line(c.argv);
  const auto r = RunUntil([&](const auto& log) {
    for (size_t i = 0; i < log.size(); ++i) {
      if (IsExec(log[i]) && ExecLine(log[i]) == line) {
        for (size_t j = i + 1; j < log.size(); ++j) {
          if (EndsWith(log[j].path, "/wait")) return true;
        }
      }
    }
    return false;
  });
  ExpectEnd(r, true, "reading the reply from SOCKET: end of stream", false, socket_, true);
  const std::string out = Normalize(r.out, socket_);
  EXPECT_NE(out.find("\n$ " + line + "\nstopping kestrune-test-NAME\n"), std::string::npos) << out;
  EXPECT_EQ(Probes(out), 1) << out;
}

// The probe says "no", and then the daemon can no longer be reached: its socket is gone when
// the next probe is sent. The socket goes as the probe runs; operations are followed by the
// events stream, so that the tool has made all of the probe's connections by then.
TEST_P(DaemonGoesAwayDuringAProbe, BeforeTheNextProbe) {
  const ProbeCase& c = GetParam();
  mortal_->SetOptions(fake::Options::For(fake::Flavour::kLxd));
  const fake::ExecHandler world = world_.Handler();
  const std::string socket = socket_;
  mortal_->SetExecHandler([world, socket, c](const std::string& instance, const std::string& image,
                                             const std::vector<std::string>& argv) {
    if (std::vector<std::string>(argv.begin() + std::min<size_t>(4, argv.size()), argv.end()) !=
        c.argv) {
      return world(instance, image, argv);
    }
    std::error_code ignored;
    std::filesystem::rename(socket, socket + ".gone", ignored);
    return fake::Exits(c.no, "");
  });
  child::RunOptions options;
  options.env.emplace("INCUS_SOCKET", socket_);
  const auto r = Run(options);
  ExpectEnd(r, true, "failed to connect to incus: connect SOCKET: No such file or directory", false,
            socket_, true, "lxc");
  const std::string out = Normalize(r.out, socket_);
  EXPECT_NE(out.find("\n" + c.before + "stopping kestrune-test-NAME\n"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Probes, DaemonGoesAwayDuringAProbe, ::testing::ValuesIn(kProbes),
                         [](const auto& info) { return info.param.label; });

// A reply that announces a body of a terabyte is refused before anything is set aside for it.
TEST_F(Faults, HugeReplyIsRefusedBeforeItsBodyIsRead) {
  Fault huge;
  huge.method = "GET";
  huge.path_prefix = "/1.0";
  huge.kind = Kind::kRawReply;
  huge.body =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: 1099511627776\r\n\r\n{\"type\":";
  daemon_.AddFault(huge);
  const auto r = Run();
  ExpectEnd(r, false,
            "failed to connect to incus: reading the reply from SOCKET: body limit exceeded", false,
            daemon_.socket_path());
}

// A socket path longer than a Unix-domain address can hold is an ordinary connect failure.
TEST_F(Faults, SocketPathTooLong) {
  const std::string path = "/" + std::string(120, 's') + "/unix.socket";
  child::RunOptions options;
  options.env.emplace("INCUS_SOCKET", path);
  const auto r = Run(options);
  ExpectEnd(r, false, "failed to connect to incus: connect SOCKET: File name too long", false,
            path);
}

// A name that the daemon's JSON cannot carry is refused before any container is created.
TEST_F(Faults, NamesThatAreNotUtf8AreRefusedBeforeAnyContainer) {
  struct NameCase {
    std::string package, image, message;
  };
  for (const NameCase& c : std::vector<NameCase>{
           {"bad\xff.deb", kImage,
            "the package file name \"bad\\xff.deb\" cannot be sent to incus: it is not valid "
            "UTF-8"},
           {"kestrune_1.1_amd64.deb", kImage + "\xff",
            "the image name \"debian/bookworm\\xff\" cannot be sent to incus: it is not valid "
            "UTF-8"}}) {
    daemon_.ClearRequests();
    child::RunOptions options;
    options.timeout = std::chrono::seconds(30);
    const auto r = Tool({"--package", Package(c.package), "--image", c.image}, options);
    EXPECT_EQ(r.exit_status, 1) << r.out;
    EXPECT_TRUE(EndsWith(r.out, "starting test with " + c.image + "\n*** FAIL: " + c.image + "\n" +
                                    c.message + "\n"))
        << r.out;
    for (const auto& req : daemon_.Requests()) EXPECT_NE(req.method, "POST") << req.path;
  }
}

// A command whose output stream stays open after it has ended (a process left in the
// background holds it): the output is cut after a bounded time and what came is kept.
TEST_F(Faults, OutputStreamThatStaysOpenIsCutAfterTheCommandEnds) {
  fake::ExecResult lingering = fake::Exits(0, "/usr/bin/apt\n");
  lingering.out.end = fake::StreamEnd::kStaysOpen;
  world_.Script({{"which", "apt"}, lingering});
  const auto r = Run();
  ExpectEnd(r, true, "", true, daemon_.socket_path());
  EXPECT_NE(r.out.find("$ which apt\n/usr/bin/apt\n\n"), std::string::npos) << r.out;
  EXPECT_TRUE(daemon_.Instances().empty());
}

// The daemon accepts the events stream but never answers its handshake: the wait fails once the
// handshake's time limit has passed.
TEST_F(Faults, EventsHandshakeNeverAnswered) {
  fake::Options options;
  options.operation_wait = false;
  daemon_.SetOptions(options);
  daemon_.AddFault(Aim(Of(Kind::kHang), Step::kStart, Part::kEvents, "", true));
  const auto r = Run();
  ExpectEnd(r, true,
            "failed to start instance: websocket /1.0/events: no answer from the daemon in time",
            false, daemon_.socket_path());
  EXPECT_TRUE(daemon_.Instances().empty());
}

// The daemon accepts the connection of a command stream but never answers its handshake: the
// command fails once the handshake's time limit has passed.
TEST_F(Faults, StreamHandshakeNeverAnswered) {
  daemon_.AddFault(Aim(Of(Kind::kHang), Step::kService, Part::kStream, "2", false));
  const auto r = Run();
  ExpectEnd(r, true, "command stream of operation UUID: no answer from the daemon in time", false,
            daemon_.socket_path());
  EXPECT_TRUE(daemon_.Instances().empty());
}

// The daemon pings each command stream as soon as it is connected. A stream that has already
// been sent in full and dropped must still deliver its output, though the answer to the ping
// can no longer be sent: with pings and without, the transcript is the same.
TEST_F(Faults, OutputSurvivesKeepalivePings) {
  std::string transcripts[2];
  for (const bool ping : {false, true}) {
    SCOPED_TRACE(ping ? "pings" : "no pings");
    fake::Options options;
    options.keepalive_ping = ping;
    daemon_.SetOptions(options);
    const auto r = Run();
    ExpectEnd(r, true, "", true, daemon_.socket_path());
    EXPECT_NE(r.out.find("$ which apt\n/usr/bin/apt\n\n"), std::string::npos) << r.out;
    transcripts[ping] = Normalize(r.out, daemon_.socket_path());
  }
  EXPECT_EQ(transcripts[true], transcripts[false]);
}

// ---------------------------------------------------------------------------------------------
// What commands print, and how their operations end.

const std::string kBinaryOutput = std::string("a\0b\0\0c", 6) + "\xff\xfe\xc3\x28\xe2\x82 end\n";

struct OutputCase {
  std::string label;
  std::vector<std::string> argv;  // the command that gets the scripted answer
  fake::ExecResult result;
  // Passing runs: the text that the transcript must hold. Failing runs: the message.
  std::string expected;
  bool passes;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.label; }

fake::ExecResult WithReturn(fake::ExecResult::Return field) {
  fake::ExecResult result = fake::Exits(0, "done\n");
  result.return_field = field;
  return result;
}

fake::ExecResult OperationFails(const std::string& err) {
  fake::ExecResult result = fake::Exits(0, "half");
  result.operation_err = err;
  return result;
}

const std::vector<std::string> kLs = {"bash", "-c", "--", "ls -la /etc/kestrune/"};
const std::vector<std::string> kInstall = {"apt-get", "install", "--yes", "kestrune"};
const std::string kLsLine = "$ bash -c -- ls -la /etc/kestrune/\n";

class CommandOutput : public Matrix, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(CommandOutput, IsKeptByteForByte) {
  const OutputCase& c = GetParam();
  world_.Script({c.argv, c.result, 0, 1});
  const auto r = Run();
  ExpectEnd(r, true, c.passes ? "" : c.expected, c.passes, daemon_.socket_path());
  if (c.passes) {
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
  }
  EXPECT_TRUE(daemon_.Instances().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandOutput,
    ::testing::Values(
        OutputCase{"NoOutput", kLs, fake::Exits(0, ""), kLsLine + "\n$ systemctl start", true},
        OutputCase{"NoOutputFailing", kInstall, fake::Exits(100, ""), "", false},
        OutputCase{"BinaryOutput", kLs, fake::Exits(0, kBinaryOutput),
                   kLsLine + kBinaryOutput + "\n$ systemctl start", true},
        OutputCase{"BinaryOnStderr", kLs, fake::Exits(0, "", kBinaryOutput),
                   kLsLine + kBinaryOutput + "\n$ systemctl start", true},
        OutputCase{"BinaryOutputFailing", kInstall, fake::Exits(100, kBinaryOutput), kBinaryOutput,
                   false},
        OutputCase{"NoExitStatus", kInstall, WithReturn(fake::ExecResult::Return::kMissing),
                   "the command finished without an exit status", false},
        OutputCase{"TextExitStatus", kInstall, WithReturn(fake::ExecResult::Return::kText),
                   "the command's exit status is not a number", false},
        OutputCase{"OperationFails", kInstall, OperationFails("Command not found"),
                   "Command not found", false}),
    [](const auto& info) { return info.param.label; });

// 200 MB of output from one command: all of it in the transcript, in order, and the run passes.
TEST_F(Faults, HugeCommandOutput) {
  constexpr size_t kBlock = 1 << 20;
  constexpr uint64_t kBlocks = 200;
  std::string block(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>("0123456789abcdef\n"[i % 17]);
  fake::ExecResult big = fake::Exits(0, "");
  big.out.data = block;
  big.out.repeat = kBlocks;
  world_.Script({kLs, big, 0, 1});

  // This run takes a few seconds, ten times that under ThreadSanitizer, and more under load.
  const auto r = Run({}, std::chrono::minutes(4));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  const size_t start = r.out.find(kLsLine);
  ASSERT_NE(start, std::string::npos);
  size_t at = start + kLsLine.size();
  ASSERT_GE(r.out.size(), at + kBlock * kBlocks);
  for (uint64_t i = 0; i < kBlocks; ++i, at += kBlock) {
    ASSERT_EQ(r.out.compare(at, kBlock, block), 0) << "block " << i;
  }
  const std::string next = "\n$ systemctl start kestrune\n";
  EXPECT_EQ(r.out.compare(at, next.size(), next), 0);
  // Apart from the scripted output, the transcript is that of a healthy run.
  const auto healthy = Run();
  const size_t lsOutput = healthy.out.find(kLsLine) + kLsLine.size();
  const size_t normalLs = healthy.out.find(next, lsOutput) - lsOutput;
  EXPECT_EQ(r.out.size() - kBlock * kBlocks, healthy.out.size() - normalLs);
  EXPECT_TRUE(EndsWith(r.out, "*** PASS: " + kImage + "\n\n*** ALL TESTS PASS ***\n"));
}

// ---------------------------------------------------------------------------------------------
// Package files.

// A package whose name holds characters that mean something in URLs, shells or lines arrives
// whole, under /root/ and its own name.
class PackageName : public Matrix, public ::testing::WithParamInterface<std::string> {};

TEST_P(PackageName, ArrivesIntact) {
  const std::string name = GetParam();
  const std::string content = std::string("!<arch>\n\0\xff", 10) + name;
  const std::string path = Package(name, content);
  const auto r = Tool({"--package", path, "--image", kImage});
  ExpectEnd(r, true, "", true, daemon_.socket_path());

  const std::string destination = "/root/" + name;
  const std::string out = Anonymize(r.out);
  EXPECT_NE(out.find("\ncp " + path + " kestrune-test-NAME" + destination + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n$ apt-get install --yes -o Dpkg::Options::=--force-confdef -o "
                     "Dpkg::Options::=--force-confold " +
                     destination + "\n"),
            std::string::npos)
      << out;
  const auto files = daemon_.Uploads();
  ASSERT_EQ(files.count(destination), 1u)
      << "uploaded: " << (files.empty() ? "" : files.begin()->first);
  EXPECT_EQ(files.at(destination), content);
}

INSTANTIATE_TEST_SUITE_P(Packages, PackageName,
                         ::testing::Values("kestrune 1.1 amd64.deb", "kestrune_\"1.1\"_'amd64'.deb",
                                           "kestrune_1.1\n_amd64.deb",
                                           "kestrune?v=1&arch=amd64#x%41+1.deb",
                                           "%2Fetc%2Fpasswd+.deb"),
                         [](const auto& info) { return "Name" + std::to_string(info.index); });

TEST_F(Faults, PackageIsADirectory) {
  const std::string path = dir_ / "kestrune_1.1_amd64.deb";
  std::filesystem::create_directory(path);
  const auto r = Tool({"--package", path, "--image", kImage});
  ExpectEnd(r, true, "error reading " + path + ": read " + path + ": is a directory", false,
            daemon_.socket_path());
  EXPECT_NE(Anonymize(r.out).find("\ncp " + path +
                                  " kestrune-test-NAME/root/kestrune_1.1_amd64.deb\n"
                                  "stopping "),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(daemon_.Instances().empty());
}

TEST_F(Faults, PackageIsUnreadable) {
  // The test entry Unprivileged.blackbox runs this test again as an unprivileged user.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  const std::string path = Package();
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  const auto r = Tool({"--package", path, "--image", kImage});
  ExpectEnd(r, true, "error reading " + path + ": open " + path + ": permission denied", false,
            daemon_.socket_path());
  EXPECT_TRUE(daemon_.Instances().empty());
}

}  // namespace
