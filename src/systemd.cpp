#include "systemd.h"

#include "shell_quote.h"

std::vector<std::string> Systemctl(const std::string& verb, const std::string& service) {
  return {"systemctl", verb, service};
}

std::vector<std::string> JournalQuery(const std::string& service) {
  return {"journalctl", "--no-pager", "--unit", service};
}

std::vector<std::string> RunQuery(const std::string& service) {
  return {"systemctl", "show", "--property=InvocationID", "--value", service};
}

// systemd's restart counter survives a "systemctl restart", so the line compares two readings
// rather than trusting a zero.
std::string SettleScript(const std::string& service, int seconds) {
  const std::string unit = ShellWord(service);
  const std::string restarts = "$(systemctl show --property=NRestarts --value " + unit + ")";
  const std::string s = std::to_string(seconds);
  return "n0=" + restarts + "; sleep " + s + "; state=$(systemctl is-active " + unit +
         "); n1=" + restarts + "; echo \"" + InsideDoubleQuotes(service) +
         ": $state, restarted $((n1 - n0)) times in " + s +
         " s\"; [ \"$state\" = active ] && [ \"$n1\" = \"$n0\" ]";
}
