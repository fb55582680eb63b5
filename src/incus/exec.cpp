// Running a command in an instance.
#include <boost/algorithm/string/join.hpp>
#include <cmath>

#include "command_output.h"
#include "console.h"
#include "exec_session.h"
#include "incus.h"
#include "incus_connection.h"
#include "progress.h"

using nlohmann::json;

namespace {

// The exit status in a finished command's record.
Result<int> ExitStatus(const Operation& op) {
  // Stays null when the metadata is no object or lacks "return", so both cases end in the same
  // error.
  const json* value = nullptr;
  if (op.metadata.is_object()) {
    if (auto it = op.metadata.find("return"); it != op.metadata.end()) value = &*it;
  }
  if (!value) return Error::New("the command finished without an exit status");
  if (!value->is_number()) return Error::New("the command's exit status is not a number");
  const double status = value->get<double>();
  // The check comes before the cast because converting a double that does not fit an int is
  // undefined: 3000000000 is refused here.
  if (!std::isfinite(status) || std::fabs(status) > 2147483647.0) {
    return Error::New("the command's exit status is out of range");
  }
  return static_cast<int>(status);
}

}  // namespace

Error IncusClient::Exec(const std::string& name, const std::vector<std::string>& command,
                        const ExecOptions& options) {
  // The echo precedes the connection check, so the command line is shown even when nothing can be
  // run.
  Print("$ " + boost::algorithm::join(command, " ") + "\n");
  if (!Client) return Error::New("not connected to incus");
  return Client->Cut(execute(name, command, options));
}

Error IncusClient::execute(const std::string& name, const std::vector<std::string>& command,
                           const ExecOptions& options) {
  // With extraSeconds 30 the instance runs "/usr/bin/timeout -k 5 150" followed by the command.
  // Each element of the command stays an argument of its own, with no shell to split or expand it.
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

  // The session owns the output buffer, so it has to live until the pieces printed below, which
  // are views into that buffer, have been written.
  ExecSession session(*Client);
  auto finished = session.Run(Client->Target("/1.0/instances/" + EscapePathSegment(name) + "/exec"),
                              body, CommandLabel(command));
  if (!finished.ok()) return finished.error();

  auto status = ExitStatus(*finished);
  if (!status.ok()) return status.error();
  // The command ran and exited with a status other than 0: its output is the error.
  if (*status != 0) return Error::New(session.output().String(), ErrorKind::kExitStatus);
  // The caller's string is set only on exit status 0; every earlier return leaves it as it was.
  if (options.output) *options.output = session.output().String();
  for (std::string_view piece : session.output().Pieces()) Print(piece);
  Print("\n");
  return Error();
}
