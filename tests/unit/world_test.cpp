// The simulated world's answers where images differ: dnf5's command line (Fedora 41 and later),
// systemd 219's systemctl (CentOS 7, Amazon Linux 2) and an openSUSE system without curl, as
// the test bed's stand-ins answer.
#include "world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnf_output.h"
#include "world_text.h"

namespace {

using Argv = std::vector<std::string>;

// Puts the time limit in front of the command, as the handler gets it: TERM after 120 s, and KILL
// 5 s later if the command is still there. The status that comes back is the inner command's own,
// such as 127 for a missing program.
fake::ExecResult RunIn(const fake::ExecHandler& handler, const std::string& instance,
                       const std::string& image, const Argv& command) {
  Argv argv = {"/usr/bin/timeout", "-k", "5", "120"};
  argv.insert(argv.end(), command.begin(), command.end());
  return handler(instance, image, argv);
}

TEST(WorldTest, ImagesAnswerAsTheirReleasesDo) {
  const std::string missing =
      "Missing command. Add \"--help\" for more information about the arguments.\n";
  // CentOS 7 leaves out the two properties it does not know and still exits with 0, so the status
  // cannot tell that something is missing. Debian answers in another order than asked, NRestarts
  // first, so a reader must go by the key and not by the line's position.
  const Argv show = {"systemctl",
                     "show",
                     "--property=InvocationID",
                     "--property=ExecMainStartTimestampMonotonic",
                     "--property=NRestarts",
                     "kestrune"};
  struct Case {
    std::string image;
    Argv command;
    int status;
    std::string out, err;
  } cases[] = {
      {"fedora/44", {"dnf"}, 2, "", missing},
      {"fedora/44", {"dnf", "--version"}, 0, fake::dnf::dnf5::kVersion, ""},
      {"fedora/44",
       {"yum", "version"},
       2,
       fake::dnf::dnf5::UnknownCommandOut("version"),
       fake::dnf::dnf5::UnknownCommandErr("version")},
      {"fedora/39", {"dnf", "--version"}, 0, fake::dnf::kVersion, ""},
      {"fedora/39", {"dnf"}, 0, fake::dnf::Usage(), ""},
      {"centos/7", {"dnf", "--version"}, 127, "", "bash: dnf: command not found\n"},
      {"centos/7",
       {"systemctl", "show", "--property=InvocationID", "--value", "kestrune"},
       1,
       "",
       "systemctl: unrecognized option '--value'\n"},
      // Before the product is installed, the unit has no start: its start time is 0.
      {"centos/7", show, 0, "ExecMainStartTimestampMonotonic=0\n", ""},
      {"debian/bookworm", show, 0,
       "NRestarts=0\nExecMainStartTimestampMonotonic=0\nInvocationID=\n", ""},
      {"debian/bookworm",
       {"systemctl", "show", "--property=NRestarts", "--value", "kestrune"},
       0,
       "0\n",
       ""},
      {"opensuse/16.0", {"which", "curl"}, 0, "/usr/bin/curl\n", ""},
      {"opensuse/16.0/nocurl", {"which", "curl"}, 1, "", ""},
      {"opensuse/16.0/nocurl",
       {"curl", "--fail", "--silent", "--show-error", "--location", "--remote-name",
        fake::text::KeyUrl()},
       127,
       "",
       "bash: curl: command not found\n"},
  };
  for (const Case& c : cases) {
    // A new world for each case, so nothing installed or started in one row reaches the next. The
    // show rows need this, as they expect a service that has never started.
    const fake::World world;
    const fake::ExecResult r = RunIn(world.Handler(), "ct", c.image, c.command);
    // back() needs at least one word in the command, which each row has. For the rows with a bare
    // dnf the label simply says it twice.
    const std::string what = c.image + ": " + c.command[0] + " " + c.command.back();
    EXPECT_EQ(r.exit_code, c.status) << what;
    EXPECT_EQ(r.out.data, c.out) << what;
    EXPECT_EQ(r.err.data, c.err) << what;
  }
}

// Each start of the service's main process, also systemd's own restart, changes its start time;
// systemd 219 shows nothing else that would tell.
TEST(WorldTest, TheMainProcessStartTimeFollowsEveryStart) {
  fake::World world;
  // Set before the install and the start, this makes the service come up normally and restart only
  // later, during the watch.
  world.SetBehaviour({.service = fake::Service::kRestartedLater});
  // The file goes into "ct", the instance that every command below names, and has to be there
  // before the install.
  world.PutFile("ct", "/etc/yum.repos.d/pelkanova.repo", "[pelkanova]\n");  // the vendor's
  const fake::ExecHandler handler = world.Handler();
  const Argv show = {"systemctl", "show", "--property=ExecMainStartTimestampMonotonic", "kestrune"};
  // An ASSERT, because the steps below mean nothing without the package. The install does not
  // start the service: the next reading is still 0.
  ASSERT_EQ(RunIn(handler, "ct", "centos/7", {"yum", "install", "-y", "kestrune"}).exit_code, 0);
  EXPECT_EQ(RunIn(handler, "ct", "centos/7", show).out.data, "ExecMainStartTimestampMonotonic=0\n");
  ASSERT_EQ(RunIn(handler, "ct", "centos/7", {"systemctl", "start", "kestrune"}).exit_code, 0);
  const std::string started = RunIn(handler, "ct", "centos/7", show).out.data;
  EXPECT_EQ(started, "ExecMainStartTimestampMonotonic=" + fake::text::MainStart(1) + "\n");
  // A watch of 3 s sees systemd restart the service once.
  const fake::ExecResult watch =
      world.Handler()("ct", "centos/7",
                      {"/usr/bin/timeout", "-k", "5", "123", "bash", "-c", "--",
                       fake::text::WatchScript("kestrune", "3")});
  // The service is active at the end, yet the watch fails, because one restart is enough for
  // status 1. The watch went to the handler directly since its limit is 123 s, where RunIn would
  // put 120.
  EXPECT_EQ(watch.exit_code, 1);
  // Without NRestarts the watch can only compare the start times before and after, so the report
  // says that the service restarted but not how often.
  EXPECT_EQ(watch.out.data, fake::text::WatchReportUncounted("kestrune", "active", true, 3));
  // The watch ran through a second handler, but this reading uses the first one and must see the
  // second start: handlers of one world share its state.
  EXPECT_EQ(RunIn(handler, "ct", "centos/7", show).out.data,
            "ExecMainStartTimestampMonotonic=" + fake::text::MainStart(2) + "\n");
}

}  // namespace
