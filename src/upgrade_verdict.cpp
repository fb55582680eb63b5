/*
 * Turns version strings and records of service runs into verdicts on an upgrade. An empty Error or
 * nullopt means there is nothing to report; otherwise the result carries the text for the user.
 * The functions share no state: CompareVersions supplies the order of versions, and the restart
 * note rests on comparing two runs.
 */
#include "upgrade_verdict.h"

Error CheckNewer(VersionScheme scheme, const std::string& product, const std::string& fileVersion,
                 const std::string& installed) {
  const int newer = CompareVersions(scheme, fileVersion, installed);
  if (newer == 0) {
    return Error::New("the package file holds " + product + " " + fileVersion +
                      ", the version already installed: nothing would be upgraded");
  }
  if (newer < 0) {
    return Error::New("the package file holds " + product + " " + fileVersion +
                      ", older than the installed " + installed +
                      ": that would be a downgrade, not an upgrade");
  }
  return Error();
}

Error CheckInstalledAfter(const std::string& product, const std::string& after,
                          const std::string& fileVersion) {
  // Compared as plain text, not by CompareVersions: "1.0" and "1.00", equal in that order, differ
  // here.
  if (after == fileVersion) return Error();
  return Error::New("after the upgrade " + product + " " + after +
                    " is installed, not the package file's " + fileVersion);
}

namespace {

// Whether `before` and `after` name the same run that had started: nullopt when they do not tell.
std::optional<bool> SameRun(const ServiceRun& before, const ServiceRun& after) {
  // Two IDs settle it, even empty ones: start times are then not consulted.
  if (before.invocationId && after.invocationId) {
    return !before.invocationId->empty() && *before.invocationId == *after.invocationId;
  }
  if (before.mainStart && after.mainStart) {
    const std::string& start = *before.mainStart;
    return !start.empty() && start != "0" && start == *after.mainStart;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RestartNote(const std::string& product, const ServiceRun& before,
                                       const ServiceRun& after) {
  // Comparing with true lets both false and nullopt give no note.
  if (SameRun(before, after) != true) return std::nullopt;
  return "the upgrade did not restart " + product +
         ": the version from before the upgrade was still running\n";
}
