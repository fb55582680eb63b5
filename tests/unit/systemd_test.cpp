// The commands that ask systemd about the service, the reading of their answers, and the watch of
// a started service, run by bash against a systemctl that answers as systemd 219 or a later one.
#include "systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "world_text.h"

namespace {

using Argv = std::vector<std::string>;

TEST(SystemdTest, CommandsNameTheService) {
  EXPECT_EQ(Systemctl("start", "kestrune"), (Argv{"systemctl", "start", "kestrune"}));
  EXPECT_EQ(Systemctl("status", "a b"), (Argv{"systemctl", "status", "a b"}));
  EXPECT_EQ(JournalQuery("kestrune"), (Argv{"journalctl", "--no-pager", "--unit", "kestrune"}));
  // No --value, which systemd 219 lacks: the answer is read as KEY=value lines.
  EXPECT_EQ(RunQuery("kestrune"), (Argv{"systemctl", "show", "--property=InvocationID",
                                        "--property=ExecMainStartTimestampMonotonic",
                                        "--property=NRestarts", "kestrune"}));
}

TEST(ServiceRunTest, ReadsThePropertiesThatThisSystemdHas) {
  struct Case {
    std::string output;
    std::optional<std::string> id, start, restarts;
  } cases[] = {
      // systemd 257: all three, in the order of its bus.
      {"NRestarts=0\nExecMainStartTimestampMonotonic=5234567\n"
       "InvocationID=0123456789abcdef0123456789abcdef\n",
       "0123456789abcdef0123456789abcdef", "5234567", "0"},
      // Before the first start.
      {"NRestarts=0\nExecMainStartTimestampMonotonic=0\nInvocationID=\n", "", "0", "0"},
      // systemd 219: no InvocationID, no NRestarts.
      {"ExecMainStartTimestampMonotonic=5234567\n", std::nullopt, "5234567", std::nullopt},
      // Nothing at all, lines without "=", a last line without its newline, and a value with "=".
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"garbage\nInvocationID=a=b", "a=b", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const ServiceRun run = ParseServiceRun(c.output);
    EXPECT_EQ(run.invocationId, c.id) << c.output;
    EXPECT_EQ(run.mainStart, c.start) << c.output;
    EXPECT_EQ(run.restarts, c.restarts) << c.output;
  }
}

// The simulated world knows the watch by the line that its texts write.
TEST(SettleScriptTest, IsTheLineTheSimulatedWorldKnows) {
  EXPECT_EQ(SettleScript("kestrune", 5), fake::text::WatchScript("kestrune", "5"));
}

TEST(SettleScriptTest, QuotesTheServiceForTheShellAndTheEcho) {
  const std::string odd = SettleScript("it's $x", 1);
  EXPECT_NE(odd.find("systemctl is-active 'it'\\''s $x')"), std::string::npos) << odd;
  EXPECT_NE(odd.find("echo \"it's \\$x: $state"), std::string::npos) << odd;
  EXPECT_EQ(odd.find("--value"), std::string::npos) << odd;
}

// A systemctl for the watch: `show` prints the next of the files show1, show2 in its directory
// (and fails, saying so on standard error, where the file "fails" exists), and `is-active`
// prints the content of "state".
constexpr const char* kStub = R"SH(#!/bin/bash
d=$(dirname "$0")
case "$1" in
  show)
    n=$(( $(cat "$d/calls" 2>/dev/null || echo 0) + 1 )); echo "$n" > "$d/calls"
    if [ -f "$d/fails" ]; then echo "Failed to get properties: Unknown property" >&2; exit 1; fi
    cat "$d/show$n" ;;
  is-active) cat "$d/state"; [ "$(cat "$d/state")" = active ] ;;
  *) echo "stub: $*" >&2; exit 1 ;;
esac
)SH";

struct Watched {
  std::string out;
  int status = -1;
};

// Runs the watch of kestrune for 0 seconds with bash, the stub first in PATH.
Watched Watch(const std::string& before, const std::string& after, const std::string& state,
              bool fails = false) {
  TempDir dir("systemd-test");
  std::ofstream(dir / "systemctl") << kStub;
  chmod((dir / "systemctl").c_str(), 0755);
  std::ofstream(dir / "show1") << before;
  std::ofstream(dir / "show2") << after;
  std::ofstream(dir / "state") << state << "\n";
  if (fails) std::ofstream(dir / "fails") << "";
  std::ofstream(dir / "script") << SettleScript("kestrune", 0);
  const std::string command =
      "PATH='" + dir.path() + "':\"$PATH\" bash -c -- \"$(cat '" + (dir / "script") + "')\" 2>&1";
  Watched w;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return w;
  std::array<char, 4096> chunk{};
  while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) w.out.append(chunk.data(), n);
  const int status = pclose(pipe);
  w.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return w;
}

TEST(SettleScriptTest, SaysWhatItMeasuredOnEverySystemd) {
  const std::string modern0 = "NRestarts=1\nExecMainStartTimestampMonotonic=5000000\n";
  const std::string modern1 = "NRestarts=1\nExecMainStartTimestampMonotonic=5000000\n";
  const std::string modern3 = "NRestarts=3\nExecMainStartTimestampMonotonic=9000000\n";
  const std::string old0 = "ExecMainStartTimestampMonotonic=5000000\n";
  const std::string old1 = "ExecMainStartTimestampMonotonic=9000000\n";
  struct Case {
    std::string label, before, after, state;
    bool fails;
    std::string line;
    int status;
  } cases[] = {
      {"counted, not restarted", modern0, modern1, "active", false,
       "kestrune: active, restarted 0 times in 0 s\n", 0},
      {"counted, restarted twice", modern0, modern3, "active", false,
       "kestrune: active, restarted 2 times in 0 s\n", 1},
      {"counted, failed", modern0, modern1, "failed", false,
       "kestrune: failed, restarted 0 times in 0 s\n", 1},
      {"start time, not restarted", old0, old0, "active", false,
       "kestrune: active, not restarted in 0 s\n", 0},
      {"start time, restarted", old0, old1, "active", false, "kestrune: active, restarted in 0 s\n",
       1},
      {"start time, failed", old0, old0, "failed", false,
       "kestrune: failed, not restarted in 0 s\n", 1},
      {"show fails, says nothing", "", "", "active", true,
       "kestrune: active, not restarted in 0 s\n", 0},
  };
  for (const Case& c : cases) {
    const Watched w = Watch(c.before, c.after, c.state, c.fails);
    EXPECT_EQ(w.out, c.line) << c.label;
    EXPECT_EQ(w.status, c.status) << c.label;
  }
}

}  // namespace
