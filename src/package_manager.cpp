#include "package_manager.h"

namespace {

// In the formats "\\n" is a backslash and an "n", which dpkg-query and rpm turn into a newline.
const std::string kRpmFormat = "%{EPOCH}:%{VERSION}-%{RELEASE}\\n";

std::vector<std::string> DebFileVersion(const std::string& file) {
  return {"dpkg-deb", "--field", file, "Version"};
}
std::vector<std::string> DebInstalledVersion(const std::string& package) {
  return {"dpkg-query", "--show", "--showformat", "${Version}\\n", package};
}
std::vector<std::string> RpmFileVersion(const std::string& file) {
  return {"rpm", "--query", "--package", "--queryformat", kRpmFormat, file};
}
std::vector<std::string> RpmInstalledVersion(const std::string& package) {
  return {"rpm", "--query", "--queryformat", kRpmFormat, package};
}

const char* const kYumRepoFile = "/etc/yum.repos.d/pelkanova.repo";

}  // namespace

// dnf 4 and dnf5 (Fedora 41 and later, where yum is dnf5 too) both answer `dnf --version`; dnf5
// fails a `dnf` without a command, and has no `version` command for `yum version`, which yum 3
// answers. openSUSE's images carry `which` but may lack curl, whose library zypper uses.
//
// On apt images dpkg is told to keep a configuration file that was changed locally (the service
// check writes one) and to put the maintainer's new version next to it, as an unattended upgrade
// does; otherwise it would ask, and with no terminal to answer the upgrade would fail. rpm keeps
// such a file without asking, so dnf, yum and zypper need nothing.
const std::vector<PackageManagerInfo>& PackageManagers() {
  static const std::vector<PackageManagerInfo> rows = {
      {.name = "apt",
       .probe = {"which", "apt"},
       .installHead = {"apt-get", "install", "--yes"},
       .upgradeOptions = {"-o", "Dpkg::Options::=--force-confdef", "-o",
                          "Dpkg::Options::=--force-confold"},
       .fileVersion = DebFileVersion,
       .installedVersion = DebInstalledVersion,
       .scheme = VersionScheme::kDebian,
       .repo = RepoKind::kAptSource,
       .repoFile = "/etc/apt/sources.list.d/pelkanova.list",
       .refresh = {"apt-get", "update"},
       .keyTools = {"ca-certificates", "gpg", "wget"},
       .curlProbe = {},
       .curlInstall = {}},
      {.name = "dnf",
       .probe = {"dnf", "--version"},
       .installHead = {"dnf", "install", "-y"},
       .upgradeOptions = {},
       .fileVersion = RpmFileVersion,
       .installedVersion = RpmInstalledVersion,
       .scheme = VersionScheme::kRpm,
       .repo = RepoKind::kRpmRepoFile,
       .repoFile = kYumRepoFile,
       .refresh = {"bash", "-c", "dnf check-update || true"},
       .keyTools = {},
       .curlProbe = {},
       .curlInstall = {}},
      {.name = "yum",
       .probe = {"yum", "version"},
       .installHead = {"yum", "install", "-y"},
       .upgradeOptions = {},
       .fileVersion = RpmFileVersion,
       .installedVersion = RpmInstalledVersion,
       .scheme = VersionScheme::kRpm,
       .repo = RepoKind::kRpmRepoFile,
       .repoFile = kYumRepoFile,
       .refresh = {"bash", "-c", "yum check-update || true"},
       .keyTools = {},
       .curlProbe = {},
       .curlInstall = {}},
      {.name = "zypper",
       .probe = {"zypper", "--version"},
       .installHead = {"zypper", "install", "-y"},
       .upgradeOptions = {},
       .fileVersion = RpmFileVersion,
       .installedVersion = RpmInstalledVersion,
       .scheme = VersionScheme::kRpm,
       .repo = RepoKind::kRpmRepoFile,
       .repoFile = "/etc/zypp/repos.d/pelkanova.repo",
       .refresh = {"zypper", "refresh"},
       .keyTools = {},
       .curlProbe = {"which", "curl"},
       .curlInstall = {"zypper", "--non-interactive", "install", "curl"}},
  };
  return rows;
}
