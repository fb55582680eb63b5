// The commands that ask systemd about the product's service, and the watch of a started service.
#pragma once

#include <string>
#include <vector>

// `systemctl VERB SERVICE`: start, restart or status.
std::vector<std::string> Systemctl(const std::string& verb, const std::string& service);
// The service's journal, without a pager.
std::vector<std::string> JournalQuery(const std::string& service);

// The command that prints the ID of the service's latest run: a new one for each start, empty
// before its first start (systemd keeps the ID of a run that has ended).
std::vector<std::string> RunQuery(const std::string& service);

// The shell command line that watches `service` for `seconds`: it prints the service's state
// and how often systemd restarted it meanwhile, and succeeds when it is active and was not
// restarted.
std::string SettleScript(const std::string& service, int seconds);
