// The order of package versions as the package managers themselves decide which of two versions
// is newer: dpkg's for Debian packages, rpm's for RPM packages. Any text is a version here: the
// tool compares what dpkg and rpm print, and never refuses a string.
#pragma once

#include <string_view>

enum class VersionScheme {
  // [epoch:]upstream[-revision]: the epoch a number (0 when absent), the revision after the last
  // '-'. In upstream and revision, '~' sorts before everything, even the end.
  kDebian,
  // [epoch:]version-release, as rpm's "%{EPOCH}:%{VERSION}-%{RELEASE}" prints it: an epoch of
  // "(none)" or none at all is 0. '~' sorts before everything, '^' after the end but before
  // anything else.
  kRpm,
};

// Below zero when `a` is older than `b`, zero when both are the same version, above zero when
// `a` is newer.
int CompareVersions(VersionScheme scheme, std::string_view a, std::string_view b);
