#include "vendor_repo.h"

#include "build_settings.h"

namespace vendor_repo {

namespace {

// The vendor's package repository.
std::string Host() { return settings::kRepoHost; }

constexpr const char* kAptKeyring = "/etc/apt/trusted.gpg.d/pelkanova-archive_compat.gpg";

// The shell line that checks the downloaded key file against the built-in digest.
std::string KeyCheck() {
  return "echo '" + std::string(settings::kRepoKeySha256) + " " + kKeyFile + "' | sha256sum -c";
}

}  // namespace

const char kKeyFile[] = "pelkanova-archive_compat.key";

std::string KeyUrl() { return "https://" + Host() + "/" + kKeyFile; }

std::string AptKeyLine() {
  return KeyCheck() + " && gpg --dearmor < " + kKeyFile + " > " + kAptKeyring;
}

std::string AptSourceLine(const std::string& sourceFile) {
  return "echo 'deb [signed-by=" + std::string(kAptKeyring) + "] https://" + Host() +
         "/debian stable main' | tee " + sourceFile;
}

std::string RpmKeyImportLine() { return KeyCheck() + " && rpm --import " + kKeyFile; }

// A package signed by a key rpm lacks makes dnf fetch `gpgkey` and import what it finds there, so
// a URL on the repository host would let that host hand over any key it liked at that moment.
std::string RepoDefinition() {
  return "[pelkanova]\n"
         "name = Pelkanova Repository - Stable\n"
         "baseurl = https://" +
         Host() +
         "/stable/x86_64/main\n"
         "enabled = 1\n"
         "gpgcheck = 1\n"
         "gpgkey = file:///root/" +
         std::string(kKeyFile) + "\n";
}

}  // namespace vendor_repo
