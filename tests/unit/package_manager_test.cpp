// The table of package managers: the order of the probes and what each row holds.
#include "package_manager.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using Argv = std::vector<std::string>;

// Looks a row up by name for both tests. A missing name is recorded as a failure but does not stop
// the test: the caller gets an empty row, and its comparisons go on against that. On a match the
// reference points into what PackageManagers() hands out, so the table must outlive the call.
const PackageManagerInfo& Row(const std::string& name) {
  for (const PackageManagerInfo& row : PackageManagers()) {
    if (row.name == name) return row;
  }
  // Static because the function returns a reference to it; a plain local would be gone by the time
  // the caller reads it.
  static const PackageManagerInfo none{};
  ADD_FAILURE() << "no row " << name;
  return none;
}

TEST(PackageManagersTest, ProbesRunInTheirOrder) {
  std::vector<std::string> names;
  for (const PackageManagerInfo& row : PackageManagers()) names.push_back(row.name);
  // Comparing the whole list fixes the order and the number of rows at once, so a row added,
  // dropped or moved fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"apt", "dnf", "yum", "zypper"}));
  // The probes differ in form: apt is looked for with which, the others are asked for their own
  // version, and yum takes that word without dashes.
  EXPECT_EQ(Row("apt").probe, (Argv{"which", "apt"}));
  EXPECT_EQ(Row("dnf").probe, (Argv{"dnf", "--version"}));
  EXPECT_EQ(Row("yum").probe, (Argv{"yum", "version"}));
  EXPECT_EQ(Row("zypper").probe, (Argv{"zypper", "--version"}));
}

TEST(PackageManagersTest, EachRowInstallsQueriesAndSetsUpTheRepositoryItsWay) {
  // The literal ends in a backslash and an n, two characters that rpm itself turns into a line
  // break. Epoch 1, version 2.3 and release 4 would print as 1:2.3-4.
  const std::string rpmFormat = "%{EPOCH}:%{VERSION}-%{RELEASE}\\n";
  // An empty list in a case is still compared: the row must hold an empty list too.
  struct Case {
    std::string name;
    Argv head, upgrade, fileQuery, installedQuery;
    VersionScheme scheme;
    RepoKind repo;
    std::string repoFile;
    // dnf and yum refresh through bash because check-update exits with 100 when updates are
    // waiting, and "|| true" turns that into success.
    Argv refresh, keyTools, curlProbe, curlInstall;
  } cases[] = {
      {"apt",
       {"apt-get", "install", "--yes"},
       {"-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold"},
       {"dpkg-deb", "--field", "/root/file", "Version"},
       {"dpkg-query", "--show", "--showformat", "${Version}\\n", "kestrune"},
       VersionScheme::kDebian,
       RepoKind::kAptSource,
       "/etc/apt/sources.list.d/pelkanova.list",
       {"apt-get", "update"},
       {"ca-certificates", "gpg", "wget"},
       {},
       {}},
      {"dnf",
       {"dnf", "install", "-y"},
       {},
       {"rpm", "--query", "--package", "--queryformat", rpmFormat, "/root/file"},
       {"rpm", "--query", "--queryformat", rpmFormat, "kestrune"},
       VersionScheme::kRpm,
       RepoKind::kRpmRepoFile,
       "/etc/yum.repos.d/pelkanova.repo",
       {"bash", "-c", "dnf check-update || true"},
       {},
       {},
       {}},
      {"yum",
       {"yum", "install", "-y"},
       {},
       {"rpm", "--query", "--package", "--queryformat", rpmFormat, "/root/file"},
       {"rpm", "--query", "--queryformat", rpmFormat, "kestrune"},
       VersionScheme::kRpm,
       RepoKind::kRpmRepoFile,
       "/etc/yum.repos.d/pelkanova.repo",
       {"bash", "-c", "yum check-update || true"},
       {},
       {},
       {}},
      {"zypper",
       {"zypper", "install", "-y"},
       {},
       {"rpm", "--query", "--package", "--queryformat", rpmFormat, "/root/file"},
       {"rpm", "--query", "--queryformat", rpmFormat, "kestrune"},
       VersionScheme::kRpm,
       RepoKind::kRpmRepoFile,
       "/etc/zypp/repos.d/pelkanova.repo",
       {"zypper", "refresh"},
       {},
       {"which", "curl"},
       {"zypper", "--non-interactive", "install", "curl"}},
  };
  for (const Case& c : cases) {
    // Each field has its own EXPECT with the row's name added, so one run shows every mismatch and
    // which manager it belongs to.
    const PackageManagerInfo& row = Row(c.name);
    EXPECT_EQ(row.installHead, c.head) << c.name;
    EXPECT_EQ(row.upgradeOptions, c.upgrade) << c.name;
    EXPECT_EQ(row.fileVersion("/root/file"), c.fileQuery) << c.name;
    EXPECT_EQ(row.installedVersion("kestrune"), c.installedQuery) << c.name;
    EXPECT_EQ(row.scheme, c.scheme) << c.name;
    EXPECT_EQ(row.repo, c.repo) << c.name;
    EXPECT_EQ(row.repoFile, c.repoFile) << c.name;
    EXPECT_EQ(row.refresh, c.refresh) << c.name;
    EXPECT_EQ(row.keyTools, c.keyTools) << c.name;
    EXPECT_EQ(row.curlProbe, c.curlProbe) << c.name;
    EXPECT_EQ(row.curlInstall, c.curlInstall) << c.name;
  }
}

}  // namespace
