// The rules that judge an upgrade from what the package manager and systemd said: whether the
// package file is newer than the installed release, whether it is installed afterwards, and
// whether the service still runs the build from before.
#pragma once

#include <optional>
#include <string>

#include "error.h"
#include "systemd.h"
#include "version_order.h"

// Success when `fileVersion`, the package file's version of `product`, is newer than the
// installed `installed` by the order of `scheme`; otherwise why the file upgrades nothing.
Error CheckNewer(VersionScheme scheme, const std::string& product, const std::string& fileVersion,
                 const std::string& installed);

// Success when `after`, the version of `product` installed after the upgrade, is the package
// file's `fileVersion`.
Error CheckInstalledAfter(const std::string& product, const std::string& after,
                          const std::string& fileVersion);

// The note that the upgrade left `product`'s service running as it was: its run before the
// upgrade, `before`, is the one after it, `after`. The run's ID tells where systemd has one;
// otherwise the main process's start time does. nullopt when the two are different runs, when
// the service had not started before the upgrade, or when nothing tells.
std::optional<std::string> RestartNote(const std::string& product, const ServiceRun& before,
                                       const ServiceRun& after);
