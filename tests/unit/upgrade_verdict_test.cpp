// The verdict rules on their own: the versions before and after an upgrade, and the note on a
// service that the upgrade left running as it was.
#include "upgrade_verdict.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr VersionScheme kDeb = VersionScheme::kDebian;
constexpr VersionScheme kRpm = VersionScheme::kRpm;

TEST(CheckNewerTest, OnlyANewerFileUpgrades) {
  struct Case {
    VersionScheme scheme;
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

TEST(CheckInstalledAfterTest, TheFilesVersionMustBeInstalled) {
  struct Case {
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

TEST(RestartNoteTest, TheSameRunBeforeAndAfterIsNoted) {
  const std::string note =
      "the upgrade did not restart kestrune: the version from before the upgrade was still "
      "running\n";
  struct Case {
    std::string before, after;
    bool noted;
  } cases[] = {
      {"0123abcd", "0123abcd", true},
      {"0123abcd", "4567ef01", false},
      {"", "", false},          // never started
      {"", "4567ef01", false},  // started by the upgrade
  };
  for (const Case& c : cases) {
    const auto got = RestartNote("kestrune", c.before, c.after);
    EXPECT_EQ(got.has_value(), c.noted) << c.before << " / " << c.after;
    if (got) {
      EXPECT_EQ(*got, note);
    }
  }
}

}  // namespace
