// A stand-in for the Incus daemon: serves the REST API over a Unix socket, records every request,
// runs scripted commands and injects faults. Tests run it in-process; fake-incusd runs it alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake {

// One request as the daemon received it.
struct Request {
  std::string method;
  std::string path;   // the target's path, percent-decoded
  std::string query;  // the raw query string, without '?'; empty when there is none
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // file uploads: empty, see Instance::files
  uint64_t body_size = 0;
  bool websocket = false;  // an upgrade request

  // The value of query parameter `key`, percent-decoded; nullopt when absent.
  std::optional<std::string> Query(const std::string& key) const;
};

// How an output stream of a command ends.
enum class StreamEnd {
  kTextMessage,  // an empty text message, then the connection is dropped (what the daemon does)
  kNormalClose,  // a close frame with status 1000
  kAbruptDrop,   // the connection is dropped without any marker
  kStaysOpen,    // nothing: the stream stays open and silent, also after the command has ended
                 // (a process left in the background holds it)
};

// What one output stream carries: `data` sent `repeat` times, in chunks.
struct Output {
  std::string data;
  uint64_t repeat = 1;
  StreamEnd end = StreamEnd::kTextMessage;
  // The stream stays open and silent until the other output stream has ended (added): the other
  // one then ends by closing its sending side and waiting for the client to close the
  // connection, so all of its data has reached the client before this stream sends anything.
  bool after_other = false;
};

// What a command does when it runs.
struct ExecResult {
  Output out;  // standard output
  Output err;  // standard error
  int exit_code = 0;
  // How long the command runs before it exits (its output is sent at the start).
  std::chrono::milliseconds duration{0};
  // When not empty, the command also runs until the daemon's gate of this name has been opened
  // (Daemon::OpenGate).
  std::string gate;

  // Faults of the operation itself.
  std::optional<std::string> operation_err;  // the operation fails with this "err"
  enum class Return { kNumber, kMissing, kText } return_field = Return::kNumber;
};

// Decides what a command does. `instance` is the instance name, `argv` the command vector as
// received (the time-limit prefix included), `image` the alias the instance was created from.
using ExecHandler = std::function<ExecResult(const std::string& instance, const std::string& image,
                                             const std::vector<std::string>& argv)>;

// A fault applied to requests that match it, instead of handling them normally.
struct Fault {
  enum class Kind {
    kErrorReply,     // reply with `status` and the raw `body` (JSON or not)
    kCloseMidReply,  // send the status line and part of the headers, then close
    kDrop,           // close the connection without a reply
    kHang,           // never reply
    kDropLater,      // websockets (events, exec streams): accept, then drop after `after` messages
    kRawReply,       // send the raw `body` (status line and headers included), then close
    kLoseReply,      // handle the request as usual (an operation starts), then close the
                     // connection without the reply: the reply is lost on the way
  };
  std::string method;       // empty: any method
  std::string path_prefix;  // matches the start of the decoded path; empty: any path
  int skip = 0;             // let this many matching requests through first
  int times = 1;            // then apply to this many (-1: all)
  Kind kind = Kind::kErrorReply;
  unsigned status = 500;
  std::string body;
  int after = 0;
  // Narrower matches (added): only upgrade requests (true) or only plain ones (false); and only
  // the command stream of this name ("0", "1", "2", "control"), found by its secret.
  std::optional<bool> websocket;
  std::string exec_stream;
  std::string path_suffix;  // matches the end of the decoded path; empty: any
};

// The owner and mode that an upload got, from the headers the daemon reads.
struct FileAttributes {
  std::string uid = "0";
  std::string gid = "0";
  std::string mode = "0644";
  bool operator==(const FileAttributes&) const = default;
};

struct Instance {
  std::string name;
  std::string image;  // the "alias" of the creation request's source
  bool running = false;
  std::map<std::string, std::string>
      files;  // uploaded files by path (unless uploads are discarded)
  std::map<std::string, uint64_t> file_sizes;
  std::map<std::string, FileAttributes> file_attributes;
};

// The daemon the fake answers as, where Incus 6.0 and LXD 5.0 differ on the wire:
//   - the server description: "server", "server_version" and the extensions; LXD 5.0 lacks
//     "operation_wait" (see Options::For);
//   - the wait on a failed operation: Incus answers HTTP 200 with an error reply (error_code
//     500, the operation's "err" as "error"), LXD the operation record;
//   - uploads: LXD reads only X-LXD-* headers, Incus X-Incus-* and X-LXD-*; a download answers
//     with the daemon's own prefix;
//   - the error texts for a missing and for a duplicate instance;
//   - an operation's resources: LXD lists "containers" beside "instances" for a create, a
//     command and a delete; Incus lists "containers" only for a command, and with the URL of the
//     instance ("/1.0/instances/NAME"). Both add "?project=P" outside the default project.
//     Both list a project's operations grouped by status, leaving out a status with none.
enum class Flavour { kIncus, kLxd };
// "Incus" or "Lxd", as tests name their cases.
const char* Name(Flavour daemon);
void PrintTo(Flavour daemon, std::ostream* os);

struct Options {
  // The defaults of `daemon`: LXD 5.0 does not advertise "operation_wait".
  static Options For(Flavour daemon);

  Flavour daemon = Flavour::kIncus;
  bool operation_wait = true;  // advertise "operation_wait" in "api_extensions"
  bool async_operations =
      true;  // operations start as "Running"; otherwise final in the first reply
  bool discard_uploads = false;  // count upload bytes only (for large uploads)
  // When set, the daemon answers as Incus's user socket (incus-user) does for the user whose
  // project this is: every request but GET /1.0 and the command streams must carry
  // ?project=<this>, or it is refused as the user's incus-user refuses it; and a command's
  // streams are never closed by the daemon: once an output stream has sent its end (the empty
  // text message), it stays open and silent until the client closes it, and so do standard
  // input and control once the command is over.
  std::string project_required;
  // Finished operations stay queryable this long, then they are forgotten (404).
  std::chrono::milliseconds operation_retention{5000};
  // A command's streams must all be connected within this time, or its operation fails.
  std::chrono::milliseconds websocket_wait{10000};
  std::chrono::milliseconds ping_interval{10000};  // pings on the events stream
  size_t output_chunk = 128 * 1024;                // bytes per binary message of command output
  // After an operation's "Running" event, send a stale "Pending" one (LXD does so).
  bool out_of_order_events = true;
  // Ping every command stream and events stream with "keepalive" as soon as it is connected (LXD
  // does so). A client that reads the ping only after the daemon has closed a finished command's
  // stream fails to send its pong, and must still read the rest of the stream.
  bool keepalive_ping = true;
  // Every create takes this long once its reply is written (added); meanwhile its record's
  // metadata holds progress as Incus reports it, "download_progress" for the first half and
  // "create_instance_from_image_unpack_progress" for the second, renewed (with an event) every
  // `progress_interval`.
  std::chrono::milliseconds create_duration{0};
  std::chrono::milliseconds progress_interval{250};
};

class Daemon {
 public:
  // Listens on `socket_path` (replacing a stale socket file) and serves on background threads.
  explicit Daemon(std::string socket_path, Options options = {});
  ~Daemon();  // stops serving and removes the socket file
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::string& socket_path() const;
  // Why the daemon could not listen on its socket; empty when it listens (added).
  const std::string& listen_error() const;

  void SetOptions(const Options& options);
  void SetExecHandler(ExecHandler handler);  // default: every command exits 0 with no output
  void AddFault(Fault fault);
  // The operation of kind "create", "start", "stop" or "delete" fails with `err`.
  void FailOperation(const std::string& kind, const std::string& err);

  std::vector<Request> Requests() const;
  void ClearRequests();
  std::map<std::string, Instance> Instances() const;
  // The last file uploaded to each path of any instance, also of instances deleted since.
  std::map<std::string, std::string> Uploads() const;
  // The next operation of kind `kind` ("create", "start", ...) does its work and finishes only
  // once `requests` more requests (only those for `path`, when given) have reached the daemon and
  // been answered (the daemon is slow), whatever the client does meanwhile. A slow create
  // (Options::create_duration) reports its progress from the start until then.
  void FinishOperationLate(const std::string& kind, int requests, std::string path = "");
  // Every operation of kind `kind` started from now on does its work and finishes only once the
  // gate named `gate` has been opened (besides what FinishOperationLate asks); a slow create
  // reports its progress until then. An empty `gate` ends the hold for later operations.
  void HoldOperations(const std::string& kind, std::string gate);
  // Opens the gate named `gate`: what it holds goes on, and so does all it holds later.
  void OpenGate(const std::string& gate);
  // From now on the daemon answers nothing and sends nothing, as a stopped process does: its
  // connections stay open, requests are read and left unanswered, websockets fall silent and
  // answer no ping. Until the daemon is destroyed.
  void Freeze();
  // The kind ("create", "exec", ...) and id of every operation started so far, in order.
  std::vector<std::pair<std::string, std::string>> StartedOperations() const;
  void PutInstance(Instance instance);  // adds or replaces an instance, as if it had been created
  int EventListeners() const;           // events streams connected now
  int OpenConnections() const;          // client connections open now

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake
