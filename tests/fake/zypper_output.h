// What zypper 1.14 prints for the commands the tool runs in an openSUSE image, laid out as the
// real zypper lays it out in the offline test bed, where its rpm is Debian's (sizes fixed here).
#pragma once

#include <string>
#include <vector>

#include "dnf_output.h"

namespace fake::zypper {

using dnf::Package;

// `zypper --version`.
std::string Version();

// `zypper refresh` of the vendor's repository `repository_name`: metadata fetched anew, or
// already current; with its signing key not trusted, zypper asks about it, reads no answer and
// fails (exit status 4) with `RefreshUntrustedErr` on standard error.
std::string Refreshed(const std::string& repository_name);
std::string UpToDate(const std::string& repository_name);
// `key` is the key that the repository names; `baseurl` the repository's address.
std::string RefreshUntrustedOut(const dnf::KeyImport& key);
std::string RefreshUntrustedErr(const std::string& repository_name, const std::string& baseurl);
// `zypper refresh` without any repository (exit status 6), on standard output.
extern const char kNoRepositories[];
// `zypper refresh` of a repository whose host cannot be reached (exit status 4), on standard
// error.
std::string RefreshUnreachableOut(const std::string& repository_name);
std::string RefreshUnreachableErr(const std::string& repository_name, const std::string& baseurl,
                                  const std::string& host);

// `zypper install -y NAME...` that installs `packages` from the repository; `rpm_output` is
// what rpm prints meanwhile (Debian's rpm warns on every install).
std::string Installed(const std::vector<Package>& packages, const std::string& rpm_output);
// `zypper install -y FILE` of a newer version `to` over the installed one.
std::string Upgraded(const Package& to, const std::string& rpm_output);
// `zypper install -y FILE` of a version older than the installed one: nothing done, exit 0.
std::string Older(const Package& file);
// `zypper install -y FILE` of the version already installed: nothing done, exit 0.
std::string AlreadyInstalled(const Package& file);
// `zypper install -y NAME` of a name that no repository offers (exit status 104): standard
// output and standard error.
std::string NotFoundOut(const std::string& name);
std::string NotFoundErr(const std::string& name);
// `zypper install -y NAME...` whose package `package` needs what nothing provides (exit 4).
std::string Unresolvable(const Package& package);
// `zypper install -y` without a name (exit status 1), on standard error.
extern const char kNothingNamed[];
// `zypper COMMAND` for a command it does not know (exit status 2).
std::string UnknownCommandOut(const std::string& command);
std::string UnknownCommandErr(const std::string& command);

// What Debian's rpm prints on every install, inside zypper's output.
extern const char kRpmWarning[];

}  // namespace fake::zypper
