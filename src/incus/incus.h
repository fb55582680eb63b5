// Access to the Incus daemon, over its local Unix socket or a remote's HTTPS address: instances,
// file upload and commands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cancel.h"
#include "command_result.h"
#include "error.h"

class Connection;

// What a caller of Exec may add to the common way of running a command.
struct ExecOptions {
  // Seconds added to the time limit, for a command that waits that long on purpose.
  int extraSeconds = 0;
};

// Where a daemon is found: its local socket, or a remote and its addresses; and the project the
// tool works in (empty: the default).
struct DaemonPlace {
  std::string socket;                  // empty for a remote
  std::string remote;                  // the remote's name; empty for the local socket
  std::vector<std::string> addresses;  // the remote's, as its configuration writes them
  std::string project;
  bool operator==(const DaemonPlace&) const = default;
};

class IncusClient {
 public:
  IncusClient();
  ~IncusClient();
  IncusClient(IncusClient&&) noexcept;
  IncusClient& operator=(IncusClient&&) noexcept;

  // The connection to the daemon; empty until Connect succeeds.
  std::unique_ptr<Connection> Client;

  // Every wait of this client, now and after a later Connect, ends when `cancel` is cancelled.
  void SetCancel(CancelToken cancel);

  // Finds the daemon (the remote INCUS_REMOTE names; else the socket of INCUS_SOCKET, INCUS_DIR)
  // and fetches the server description. A remote must trust this client.
  Error Connect();
  // Fails when the settings name two daemons: INCUS_REMOTE and INCUS_SOCKET both set.
  static Error CheckSettings();
  // With INCUS_REMOTE set, connects once (the configuration read, TLS set up, the server asked
  // whether it trusts this client) and lets the connection go; without it, does nothing.
  Error CheckRemote();
  // The daemon and project that Connect chooses, found without asking the daemon.
  static Result<DaemonPlace> Place();
  // The command line that removes instance `name` by hand: the daemon's own client (lxc for LXD,
  // as the server description says; incus otherwise and before Connect), with the project where
  // there is one, and the instance named on its remote where there is one.
  std::string ForceDeleteCommand(const std::string& name) const;
  // Creates instance `name` from image `alias` on `remote` ("images", "ubuntu", "ubuntu-daily").
  Error Create(const std::string& name, const std::string& remote, const std::string& alias);
  Error Start(const std::string& name);
  // A forced stop with a 10 second time-out.
  Error Stop(const std::string& name);
  Error Delete(const std::string& name);
  // Whether the daemon has just answered nothing for the silence limit: the latest request or
  // wait on it ended so, and nothing has been answered since.
  bool WentSilent() const;
  // Whether instance `name` exists; asks the daemon and prints nothing.
  Result<bool> Exists(const std::string& name);
  // A forced stop and a delete of instance `name` that print nothing; the delete's result.
  Error Remove(const std::string& name);
  // Waits for the daemon's work on instance `name`: asks for the project's operations and
  // follows one that runs and names the instance to its end. Prints nothing. Fails only when the
  // daemon cannot be asked or a signal cuts the wait short; how the operation ended does not
  // matter.
  Error AwaitOperations(const std::string& name);
  // Uploads local file `source` to `destination` in instance `name` (owner 0:0, mode 0644).
  Error Push(const std::string& name, const std::string& source, const std::string& destination);
  // Runs `command` in instance `name` under the time limit and echoes it. A command that ran
  // gives its exit status and its output, which is printed on exit status 0 only. An error means
  // that the command could not be run or followed to its end.
  Result<CommandResult> Exec(const std::string& name, const std::vector<std::string>& command,
                             const ExecOptions& options = {});

 private:
  Result<CommandResult> execute(const std::string& name, const std::vector<std::string>& command,
                                const ExecOptions& options);

  CancelToken cancel_;
};
