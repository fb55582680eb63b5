// Package versions as dpkg and rpm order and print them.
#pragma once

#include <map>
#include <string>

namespace fake {

// A version as epoch, upstream version and revision (or rpm's version and release).
struct Evr {
  std::string epoch, version, release;
};
Evr SplitVersion(const std::string& full);

// Below zero when `a` is older than `b`, zero when they are the same version, above when newer.
int CompareVersions(const std::string& a, const std::string& b);

// `format` with each of `fields` ("${Version}", "%{EPOCH}", ...) replaced and each backslash-n
// turned into a newline, as dpkg-query and rpm read their query formats.
std::string Formatted(std::string format, const std::map<std::string, std::string>& fields);
// The fields of an rpm query format for `version`: no epoch shows as "(none)".
std::map<std::string, std::string> RpmFields(const std::string& version);

}  // namespace fake
