// Running a command in an instance.
#include <boost/algorithm/string/join.hpp>

#include "command_output.h"
#include "console.h"
#include "exec_session.h"
#include "incus.h"
#include "incus_connection.h"
#include "progress.h"
#include "transcript_markers.h"

using nlohmann::json;

Result<CommandResult> IncusClient::Exec(const std::string& name,
                                        const std::vector<std::string>& command,
                                        const ExecOptions& options) {
  Print(transcript::CommandLine(boost::algorithm::join(command, " ")));
  if (!Client) return Error::New("not connected to incus");
  Result<CommandResult> result = execute(name, command, options);
  if (!result.ok()) return Client->Cut(result.error());
  // A command that failed while a signal came may have been ended by it: the signal is why.
  if (!result->succeeded() && Client->loop().cancelled()) return Client->loop().cancel().reason();
  return result;
}

Result<CommandResult> IncusClient::execute(const std::string& name,
                                           const std::vector<std::string>& command,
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

  ExecSession session(*Client);
  auto status = session.Run(Client->Target("/1.0/instances/" + EscapePathSegment(name) + "/exec"),
                            body, CommandLabel(command));
  if (!status.ok()) return status.error();
  CommandResult result{*status, session.TakeOutput()};
  // The output of a command that failed is for the caller to show, or not.
  if (result.succeeded()) {
    for (std::string_view piece : result.output.Pieces()) Print(piece);
    Print("\n");
  }
  return result;
}
