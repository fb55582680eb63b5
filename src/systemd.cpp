#include "systemd.h"

#include <string_view>

#include "shell_quote.h"

namespace {

// The properties that RunQuery asks for, and those that the watch reads.
constexpr std::string_view kInvocationId = "InvocationID";
constexpr std::string_view kMainStart = "ExecMainStartTimestampMonotonic";
constexpr std::string_view kRestarts = "NRestarts";

std::string Property(std::string_view name) { return "--property=" + std::string(name); }

}  // namespace

std::vector<std::string> Systemctl(const std::string& verb, const std::string& service) {
  return {"systemctl", verb, service};
}

std::vector<std::string> JournalQuery(const std::string& service) {
  return {"journalctl", "--no-pager", "--unit", service};
}

std::vector<std::string> RunQuery(const std::string& service) {
  return {"systemctl",         "show", Property(kInvocationId), Property(kMainStart),
          Property(kRestarts), service};
}

ServiceRun ParseServiceRun(const std::string& output) {
  ServiceRun run;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + at, end - at);
    at = end + 1;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const std::string value(line.substr(equals + 1));
    if (key == kInvocationId) run.invocationId = value;
    if (key == kMainStart) run.mainStart = value;
    if (key == kRestarts) run.restarts = value;
  }
  return run;
}

// Two readings, before and after the sleep. systemd's restart counter survives a "systemctl
// restart", so the line compares them rather than trusting a zero. Where systemd has no counter
// (before 235), the main process's start time tells whether it started again. Nothing that
// systemctl says about a property it lacks reaches the transcript.
std::string SettleScript(const std::string& service, int seconds) {
  const std::string unit = ShellWord(service);
  const std::string name = InsideDoubleQuotes(service);
  const std::string s = std::to_string(seconds);
  const std::string counted = "sed -n 's/^" + std::string(kRestarts) + "=//p'";
  return "r() { systemctl show " + Property(kRestarts) + " " + Property(kMainStart) + " " + unit +
         " 2>/dev/null; }; s0=$(r); sleep " + s + "; state=$(systemctl is-active " + unit +
         "); s1=$(r); n0=$(" + counted + " <<< \"$s0\"); n1=$(" + counted +
         " <<< \"$s1\"); if [ -n \"$n0\" ]; then echo \"" + name +
         ": $state, restarted $((n1 - n0)) times in " + s +
         " s\"; [ \"$state\" = active ] && [ \"$n1\" = \"$n0\" ]; elif [ \"$s1\" = \"$s0\" ]; then "
         "echo \"" +
         name + ": $state, not restarted in " + s + " s\"; [ \"$state\" = active ]; else echo \"" +
         name + ": $state, restarted in " + s + " s\"; false; fi";
}
