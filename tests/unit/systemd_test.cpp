// The commands that ask systemd about the service, and the watch of a started service.
#include "systemd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Argv = std::vector<std::string>;

TEST(SystemdTest, CommandsNameTheService) {
  EXPECT_EQ(Systemctl("start", "kestrune"), (Argv{"systemctl", "start", "kestrune"}));
  EXPECT_EQ(Systemctl("status", "a b"), (Argv{"systemctl", "status", "a b"}));
  EXPECT_EQ(JournalQuery("kestrune"), (Argv{"journalctl", "--no-pager", "--unit", "kestrune"}));
  EXPECT_EQ(RunQuery("kestrune"),
            (Argv{"systemctl", "show", "--property=InvocationID", "--value", "kestrune"}));
}

TEST(SettleScriptTest, QuotesTheServiceForTheShellAndTheEcho) {
  EXPECT_EQ(SettleScript("kestrune", 5),
            "n0=$(systemctl show --property=NRestarts --value kestrune); sleep 5; "
            "state=$(systemctl is-active kestrune); "
            "n1=$(systemctl show --property=NRestarts --value kestrune); "
            "echo \"kestrune: $state, restarted $((n1 - n0)) times in 5 s\"; "
            "[ \"$state\" = active ] && [ \"$n1\" = \"$n0\" ]");
  const std::string odd = SettleScript("it's $x", 1);
  EXPECT_NE(odd.find("systemctl is-active 'it'\\''s $x')"), std::string::npos) << odd;
  EXPECT_NE(odd.find("echo \"it's \\$x: $state"), std::string::npos) << odd;
}

}  // namespace
