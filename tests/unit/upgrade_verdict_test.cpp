// The verdict rules on their own: the versions before and after an upgrade, and the note on a
// service that the upgrade left running as it was.
#include "upgrade_verdict.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr VersionScheme kDeb = VersionScheme::kDebian;
constexpr VersionScheme kRpm = VersionScheme::kRpm;

// Versions are compared by the scheme's order, not as text: "1:0.9-1" upgrades "1.0-1" because
// epoch 1 beats the missing epoch, which counts as 0, and "0:1.0-1" equals "(none):1.0-1" although
// the strings differ. The messages still print both versions exactly as given.
TEST(CheckNewerTest, OnlyANewerFileUpgrades) {
  struct Case {
    VersionScheme scheme;
    // An empty error stands for success, where message() has to be empty too.
    std::string file, installed, error;
  } cases[] = {
      {kDeb, "1.1-1", "1.0-1", ""},
      {kDeb, "1:0.9-1", "1.0-1", ""},
      {kDeb, "1.0-1", "1.0-1",
       "the package file holds kestrune 1.0-1, the version already installed: nothing would be "
       "upgraded"},
      {kDeb, "1.0~rc1-1", "1.0-1",
       "the package file holds kestrune 1.0~rc1-1, older than the installed 1.0-1: that would be "
       "a downgrade, not an upgrade"},
      {kRpm, "(none):1.1-1", "(none):1.0-1", ""},
      {kRpm, "0:1.0-1", "(none):1.0-1",
       "the package file holds kestrune 0:1.0-1, the version already installed: nothing would be "
       "upgraded"},
      {kRpm, "(none):0.9-1", "(none):1.0-1",
       "the package file holds kestrune (none):0.9-1, older than the installed (none):1.0-1: "
       "that would be a downgrade, not an upgrade"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckNewer(c.scheme, "kestrune", c.file, c.installed).message(), c.error)
        << c.file << " over " << c.installed;
  }
}

// No scheme is passed here, unlike in CheckNewer. An empty version is an error like any other
// mismatch, and it goes into the message as it is, which leaves the two spaces after the name.
TEST(CheckInstalledAfterTest, TheFilesVersionMustBeInstalled) {
  struct Case {
    // The installed version comes first and the file's second, the reverse of CheckNewer. Both are
    // strings, so a swap would compile and only turn the message round.
    std::string after, file, error;
  } cases[] = {
      {"1.1-1", "1.1-1", ""},
      {"1.0-1", "1.1-1",
       "after the upgrade kestrune 1.0-1 is installed, not the package file's 1.1-1"},
      {"", "1.1-1", "after the upgrade kestrune  is installed, not the package file's 1.1-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckInstalledAfter("kestrune", c.after, c.file).message(), c.error) << c.after;
  }
}

// Two equal readings are not enough for a note: they must also show a run that had started. An
// empty ID or a start time of "0" means no start, so old("0") twice gives none, while
// old("5000000") twice does.
TEST(RestartNoteTest, TheSameRunBeforeAndAfterIsNoted) {
  const std::string note =
      "the upgrade did not restart kestrune: the version from before the upgrade was still "
      "running\n";
  const std::string id1 = "0123456789abcdef0123456789abcdef";
  const std::string id2 = "fedcba9876543210fedcba9876543210";
  // A reading with all three properties. The restart count stays "0" throughout, so only the ID
  // and the start time can decide a case.
  auto modern = [](std::string id, std::string start) {
    return ServiceRun{.invocationId = id, .mainStart = start, .restarts = "0"};
  };
  // The two properties that systemd 219 lacks are nullopt, not empty strings: an empty ID would
  // mean that systemd has the property but the service has not run.
  auto old = [](std::string start) {
    return ServiceRun{.invocationId = std::nullopt, .mainStart = start, .restarts = std::nullopt};
  };
  struct Case {
    std::string label;
    ServiceRun before, after;
    bool noted;
  } cases[] = {
      {"the same run", modern(id1, "5000000"), modern(id1, "5000000"), true},
      {"another run", modern(id1, "5000000"), modern(id2, "9000000"), false},
      {"never started", modern("", "0"), modern("", "0"), false},
      {"started by the upgrade", modern("", "0"), modern(id1, "9000000"), false},
      // The ID decides where systemd has one, even where the start time says otherwise.
      {"the same ID, another start time", modern(id1, "5000000"), modern(id1, "9000000"), true},
      {"219: the same start time", old("5000000"), old("5000000"), true},
      {"219: another start time", old("5000000"), old("9000000"), false},
      {"219: never started", old("0"), old("0"), false},
      {"219: started by the upgrade", old("0"), old("9000000"), false},
      {"nothing tells", ServiceRun{}, ServiceRun{}, false},
      {"only one reading tells", old("5000000"), ServiceRun{}, false},
  };
  for (const Case& c : cases) {
    const auto got = RestartNote("kestrune", c.before, c.after);
    EXPECT_EQ(got.has_value(), c.noted) << c.label;
    // has_value is only an EXPECT, so the test goes on after a mismatch, and the text may be read
    // only where there is a note.
    if (got) {
      EXPECT_EQ(*got, note);
    }
  }
}

}  // namespace
