// What the tool knows of each package manager, one row each: how to find it on an image, how it
// installs, how it asks for versions and how the vendor's repository and key are set up for it.
#pragma once

#include <string>
#include <vector>

#include "version_order.h"

// Where the vendor's repository is defined.
enum class RepoKind {
  kAptSource,    // a line in apt's sources, signed by a keyring of its own
  kRpmRepoFile,  // a repository file whose key is the checked key file, which rpm imports
};

struct PackageManagerInfo {
  std::string name;  // "apt", "dnf", "yum", "zypper"
  // The command that succeeds on an image with this package manager.
  std::vector<std::string> probe;
  // The install command, without the packages.
  std::vector<std::string> installHead;
  // Put between the install head and the package file when the file upgrades the installed
  // release.
  std::vector<std::string> upgradeOptions;
  // The commands that print the version of package file `file` and that of installed package
  // `package`, one line each, and the order of the versions they print.
  std::vector<std::string> (*fileVersion)(const std::string& file);
  std::vector<std::string> (*installedVersion)(const std::string& package);
  VersionScheme scheme;
  RepoKind repo;
  // The repository definition's file: apt's source list, or the repository file.
  std::string repoFile;
  // What makes the package manager read the repositories' metadata; it must succeed.
  std::vector<std::string> refresh;
  // The key set-up: the packages installed before the key is fetched (wget fetches it on apt
  // images, curl on the others).
  std::vector<std::string> keyTools;
  // Where an image may lack curl: the command that finds it, and the one that installs it when
  // it is not found. Empty where every image has it.
  std::vector<std::string> curlProbe;
  std::vector<std::string> curlInstall;
};

// The package managers in the order in which their probes are tried.
const std::vector<PackageManagerInfo>& PackageManagers();
