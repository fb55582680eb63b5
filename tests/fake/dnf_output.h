// What dnf 4.14 prints for the commands the tool runs in an RPM image, laid out as the real dnf
// lays it out in the offline test bed (its sizes, speeds and times are fixed here).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fake::dnf {

struct Package {
  std::string name;
  std::string version;  // "VERSION-RELEASE"
  std::string arch;
  std::string repository;  // a repository id, or "@commandline" for a local file
  std::string Nevra() const;
};

// The import of a repository's key at the first install with `gpgcheck = 1`.
struct KeyImport {
  std::string repository_name;  // the repository's "name", whose key is fetched
  std::string id;               // the key's short id, eight hexadecimal digits
  std::string user_id;
  std::string fingerprint;
  std::string url;  // the repository's `gpgkey`
};

// `dnf` alone: its usage, with exit status 0.
std::string Usage();
// `dnf --version` of dnf 4.
extern const char kVersion[];

// dnf5's command line (Fedora 41 and later, where `yum` is dnf5 too), where it differs.
namespace dnf5 {
extern const char kVersion[];         // `dnf --version`
extern const char kMissingCommand[];  // `dnf` alone, on standard error with exit status 2
// An unknown command, such as `yum version`, with exit status 2.
std::string UnknownCommandErr(const std::string& command);
std::string UnknownCommandOut(const std::string& command);
}  // namespace dnf5
// The line of a repository whose metadata is downloaded (as by `dnf check-update`).
std::string RepositoryFetched(const std::string& repository_name);
// The note on the age of the cached metadata that an install from a local file starts with.
std::string MetadataAge();
// `dnf install -y NAME...` from a repository.
std::string Install(const std::vector<Package>& packages, const std::optional<KeyImport>& key);
// `dnf install -y FILE` of a newer version of the installed `from`; `scriptlet` is what the new
// package's scriptlet prints (dnf goes on whatever it returns).
std::string Upgrade(const Package& to, const Package& from, const std::string& scriptlet = "");
// `dnf install -y FILE` of an older version than the installed `from`: dnf downgrades to it.
std::string Downgrade(const Package& to, const Package& from, const std::string& scriptlet = "");

}  // namespace fake::dnf
