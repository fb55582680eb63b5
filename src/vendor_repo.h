// The vendor's package repository: its host, its signing-key file, and the texts and shell lines
// that set it up in a container, each built from the build settings. Running them is the
// container's business.
#pragma once

#include <string>

namespace vendor_repo {

// The key file's name, as it is downloaded into /root (commands run there).
extern const char kKeyFile[];

// The key file's URL on the repository host.
std::string KeyUrl();

// The shell line that checks the downloaded key against the built-in digest and writes it,
// dearmored, into apt's keyring of the vendor. The digest check guards the conversion: a
// mismatch writes nothing. No pipe hides a failure of gpg: the line exits with its status.
std::string AptKeyLine();
// The shell line that writes apt's source line of the vendor, signed by that keyring, into
// `sourceFile` and shows it.
std::string AptSourceLine(const std::string& sourceFile);

// The shell line that checks the downloaded key against the built-in digest and has rpm import
// it: a mismatch imports nothing.
std::string RpmKeyImportLine();
// The repository definition for dnf, yum and zypper: six lines, each ended by a newline. Its
// `gpgkey` is the checked key file in /root.
std::string RepoDefinition();

}  // namespace vendor_repo
