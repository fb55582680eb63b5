// The commands that ask systemd about the product's service, what they print, and the watch of a
// started service. Every systemd from 219 on answers the same commands: properties are asked for
// with --property and read from KEY=value lines (219 has no --value), and one that this systemd
// does not have is simply missing from the answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

// `systemctl VERB SERVICE`: start, restart or status.
std::vector<std::string> Systemctl(const std::string& verb, const std::string& service);
// The service's journal, without a pager.
std::vector<std::string> JournalQuery(const std::string& service);

// The command that prints what tells one run of the service from the next, as KEY=value lines.
std::vector<std::string> RunQuery(const std::string& service);

// What RunQuery printed. Each field is missing where this systemd does not have the property.
struct ServiceRun {
  // The ID of the latest run (systemd 232 and later): a new one for each start, also for a restart
  // by systemd; empty before the first start. systemd keeps the ID of a run that has ended.
  std::optional<std::string> invocationId;
  // When the main process last started, in microseconds of the monotonic clock: it changes at
  // every start of the main process; "0" before the first one.
  std::optional<std::string> mainStart;
  // How often systemd restarted the service (systemd 235 and later).
  std::optional<std::string> restarts;
};
ServiceRun ParseServiceRun(const std::string& output);

// The shell command line that watches `service` for `seconds`: it prints the service's state and
// whether systemd restarted it meanwhile (how often, where systemd counts), and succeeds when it
// is active and was not restarted.
std::string SettleScript(const std::string& service, int seconds);
