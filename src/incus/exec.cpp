// Running a command in an instance.
#include <boost/algorithm/string/join.hpp>
#include <chrono>
#include <cmath>

#include "command_output.h"
#include "console.h"
#include "exec_streams.h"
#include "incus.h"
#include "incus_connection.h"
#include "progress.h"

using nlohmann::json;

namespace {

// How long the output streams may go on once the command has ended, before they are cut.
constexpr std::chrono::seconds kOutputDrainLimit{10};

// The exit status in a finished command's record.
Result<int> ExitStatus(const Operation& op) {
  const json* value = nullptr;
  if (op.metadata.is_object()) {
    if (auto it = op.metadata.find("return"); it != op.metadata.end()) value = &*it;
  }
  if (!value) return Error::New("the command finished without an exit status");
  if (!value->is_number()) return Error::New("the command's exit status is not a number");
  const double status = value->get<double>();
  if (!std::isfinite(status) || std::fabs(status) > 2147483647.0) {
    return Error::New("the command's exit status is out of range");
  }
  return static_cast<int>(status);
}

}  // namespace

Error IncusClient::Exec(const std::string& name, const std::vector<std::string>& command,
                        const ExecOptions& options) {
  Print("$ " + boost::algorithm::join(command, " ") + "\n");
  if (!Client) return Error::New("not connected to incus");
  return Client->Cut(execute(name, command, options));
}

Error IncusClient::execute(const std::string& name, const std::vector<std::string>& command,
                           const ExecOptions& options) {
  std::vector<std::string> argv = {"/usr/bin/timeout", "-k", std::to_string(killTimeout),
                                   std::to_string(timeout + options.extraSeconds)};
  argv.insert(argv.end(), command.begin(), command.end());
  const json body = {
      {"command", argv},
      {"wait-for-websocket", true},
      {"interactive", false},
      {"environment", nullptr},
      {"width", 0},
      {"height", 0},
      {"record-output", false},
      {"user", 0},
      {"group", 0},
      {"cwd", ""},
  };

  // The buffer outlives the streams, whose copiers append to it until they have ended.
  BytesBuffer buffer;
  ExecStreams streams(buffer);

  auto tracker = Client->TrackOperation();
  if (!tracker.ok()) return tracker.error();
  auto reply = Client->Request(
      "POST", Client->Target("/1.0/instances/" + EscapePathSegment(name) + "/exec"), &body);
  if (!reply.ok()) return reply.error();
  auto op = DecodeOperation(*reply);
  if (!op.ok()) return op.error();
  const json fds =
      op->metadata.is_object() && op->metadata.contains("fds") ? op->metadata["fds"] : json();
  if (auto err = streams.Connect(Client->socket_path(), op->id, fds, Client->cancel())) {
    if (err.Is(ErrorKind::kInterrupted)) Client->CancelOperation(op->id);
    return err;
  }

  // The status line is cleared when the wait ends, before the output is printed.
  auto finished = (*tracker)->Wait(std::move(op).value(), CommandLabel(command));
  if (!finished.ok()) return finished.error();
  streams.WaitForEndOfData(kOutputDrainLimit);

  auto status = ExitStatus(*finished);
  if (!status.ok()) return status.error();
  if (*status != 0) return Error::New(buffer.String(), ErrorKind::kExitStatus);
  if (options.output) *options.output = buffer.String();
  for (std::string_view piece : buffer.Pieces()) Print(piece);
  Print("\n");
  return Error();
}
