// What zypper 1.14 prints in the offline test bed's openSUSE image, for the commands the tool
// runs there.
#include "zypper_output.h"

#include <cctype>

namespace fake::zypper {

namespace {

// Opens the output of the package commands below. The array ends with a newline, so whatever
// follows starts on a fresh line.
const char kLoading[] = "Loading repository data...\nReading installed packages...\n";
const char kResolving[] = "Resolving package dependencies...\n";
// Includes the answer "y" after the prompt, as the dialogue is recorded with its reply. Installed
// and Upgraded both put it before the downloads.
const char kContinue[] = "Continue? [y/n/v/...? shows all options] (y): y\n";

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// A fingerprint as zypper groups it: eight hexadecimal digits to a group.
std::string Grouped(const std::string& fingerprint) {
  // Spaces are removed first, so the input may be grouped in any way. "ABCD 1234 EF56" becomes
  // "ABCD1234EF56" and then "ABCD1234 EF56"; a last group of fewer than eight digits stays short.
  std::string digits;
  for (char c : fingerprint) {
    if (c != ' ') digits += c;
  }
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 8) out += (i ? " " : "") + digits.substr(i, 8);
  return out;
}

// A key's URL as zypper writes it: a local file as "file:/PATH".
std::string Source(const std::string& url) {
  const std::string local = "file://";
  return url.starts_with(local) ? "file:" + url.substr(local.size()) : url;
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values other than EOF, so a char that may be signed is
  // converted to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The common end of both refresh failures, which differ only in `history`. That text is placed
// between "History:" and the closing entry, so it has to consist of whole lines with their
// newlines.
std::string Invalid(const std::string& repository_name, const std::string& baseurl,
                    const std::string& history) {
  return "Repository " + Quoted(repository_name) + " is invalid.\n[pelkanova|" + baseurl +
         "] Valid metadata not found at specified URL\nHistory:\n" + history +
         " - Can't provide /repodata/repomd.xml\n\n"
         "Please check if the URIs defined for this repository are pointing to a valid "
         "repository.\nSkipping repository " +
         Quoted(repository_name) +
         " because of the above error.\nCould not refresh the repositories because of errors.\n";
}

// `n` counts from 1, as in "(1/2)". The sizes are constants and do not depend on the package.
std::string Retrieving(const Package& p, int n, int total) {
  return "Retrieving package " + p.Nevra() + " (" + std::to_string(n) + "/" +
         std::to_string(total) + "),   7.4 KiB (  729   B unpacked)\n";
}

}  // namespace

const char kRpmWarning[] =
    "rpm: RPM should not be used directly install RPM packages, use Alien instead!\n"
    "rpm: However assuming you know what you are doing...\n";
const char kNoRepositories[] =
    "No repositories defined. Operating only with the installed resolvables. Nothing to "
    "refresh.\n";
const char kNothingNamed[] = "Too few arguments.\nAt least one package name is required.\n";

std::string Version() { return "zypper 1.14.42\n"; }

// The text for a refresh that downloads metadata and builds the cache; UpToDate is for one that
// finds nothing new. Both end with the same closing sentence.
std::string Refreshed(const std::string& repository_name) {
  return "Retrieving repository " + Quoted(repository_name) +
         " metadata [..done]\nBuilding repository " + Quoted(repository_name) +
         " cache [....done]\nAll repositories have been refreshed.\n";
}

std::string UpToDate(const std::string& repository_name) {
  return "Repository " + Quoted(repository_name) +
         " is up to date.\nAll repositories have been refreshed.\n";
}

// The bracket opened in the first line stays open while the key is shown and is closed by "error]"
// after the prompt, so the whole text is one progress line that was interrupted. The key id
// appears as given in the search lines but in lower case in the rpm name. RefreshUntrustedErr is
// the matching standard error.
std::string RefreshUntrustedOut(const dnf::KeyImport& key) {
  const std::string look = "Looking for gpg key ID " + key.id;
  return "Retrieving repository " + Quoted(key.repository_name) + " metadata [.\n" + look +
         " in cache /var/cache/zypp/pubkeys.\n" + look + " in repository " + key.repository_name +
         ".\n  gpgkey=" + Source(key.url) +
         "\n\nNew repository or package signing key received:\n\n"
         "  Repository:       " +
         key.repository_name + "\n  Key Name:         " + key.user_id +
         "\n  Key Fingerprint:  " + Grouped(key.fingerprint) +
         "\n  Key Created:      Tue May 14 10:21:07 2024\n"
         "  Key Expires:      (does not expire)\n"
         "  Rpm Name:         gpg-pubkey-" +
         Lower(key.id) +
         "-6643bc13\n\n\n"
         "Do you want to reject the key, or trust always? [r/a/?] (r): error]\n";
}

// Explains why the prompt of RefreshUntrustedOut got no answer: the input had ended. The same
// reason is passed to Invalid as the history entry.
std::string RefreshUntrustedErr(const std::string& repository_name, const std::string& baseurl) {
  return "Cannot read input: bad stream or EOF.\n"
         "If you run zypper without a terminal, use '--non-interactive' global\n"
         "option to make zypper use default answers to prompts.\n" +
         Invalid(repository_name, baseurl, " - Cannot read input. Bad stream or EOF.\n");
}

// No key prompt comes between, so the progress bracket opens and closes on one line, unlike in
// RefreshUntrustedOut.
std::string RefreshUnreachableOut(const std::string& repository_name) {
  return "Retrieving repository " + Quoted(repository_name) + " metadata [.error]\n";
}

std::string RefreshUnreachableErr(const std::string& repository_name, const std::string& baseurl,
                                  const std::string& host) {
  // The history entry spans several lines and ends with an empty one, which separates it from the
  // closing entry that Invalid adds.
  return Invalid(repository_name, baseurl,
                 " - Download (curl) error for '" + baseurl +
                     "/repodata/repomd.xml':\nError code: Connection failed\n"
                     "Error message: Could not resolve host: " +
                     host + "\n\n");
}

// Wording depends on the count. One package gives "The following NEW package is" and "1 new
// package"; two give "The following 2 NEW packages are" and "2 new packages". Zero takes the
// plural form and leaves the list and both loops empty. The sizes are fixed whatever the count.
std::string Installed(const std::vector<Package>& packages, const std::string& rpm_output) {
  const size_t n = packages.size();
  const std::string count = std::to_string(n);
  std::string out = kLoading + std::string(kResolving) + "\nThe following " +
                    (n == 1 ? "NEW package is" : count + " NEW packages are") +
                    " going to be installed:\n ";
  for (const Package& p : packages) out += " " + p.name;
  out += "\n\n" + count + (n == 1 ? " new package" : " new packages") +
         " to install.\nOverall download size: 7.4 KiB. Already cached: 0 B. After the "
         "operation, additional 729.0 B will be used.\n" +
         kContinue;
  // All downloads are printed before the first installation, because the check for file conflicts
  // stands between the two phases. That is why the packages are walked twice.
  for (size_t i = 0; i < n; ++i) {
    out += Retrieving(packages[i], static_cast<int>(i + 1), static_cast<int>(n)) +
           "Retrieving: " + packages[i].Nevra() + ".rpm [.done]\n";
  }
  out += "\nChecking for file conflicts: [....done]\n";
  for (size_t i = 0; i < n; ++i) {
    out += "(" + std::to_string(i + 1) + "/" + count + ") Installing: " + packages[i].Nevra() +
           " [.......done]\n";
  }
  // `rpm_output` goes in verbatim, and the two newlines are added even when it is empty.
  return out + "Additional rpm output:\n" + rpm_output + "\n\n";
}

// Covers exactly one package, so the counts are literals and the wording is singular. `to` is the
// new version; the old one is not named. The ending has an extra line with a single space that
// Installed does not print, which matters when texts are compared exactly.
std::string Upgraded(const Package& to, const std::string& rpm_output) {
  return kLoading + std::string(kResolving) +
         "\nThe following package is going to be upgraded:\n  " + to.name +
         "\n\n1 package to upgrade.\nOverall download size: 7.4 KiB. Already cached: 0 B. No "
         "additional space will be used or freed after the operation.\n" +
         kContinue + Retrieving(to, 1, 1) + "\nChecking for file conflicts: [....done]\n" +
         "(1/1) Installing: " + to.Nevra() + " [........done]\nAdditional rpm output:\n" +
         rpm_output + "\n\n \n";
}

// Nothing is installed here, so there is no prompt and no download. The notice stands between
// loading and resolving, as in AlreadyInstalled.
std::string Older(const Package& file) {
  return kLoading +
         ("The selected package " + Quoted(file.Nevra()) +
          " from repository 'Plain RPM files cache' has lower version than the "
          "installed one. Use 'zypper install --oldpackage " +
          file.Nevra() + "' to force installation of the package.\n") +
         kResolving + "Nothing to do.\n";
}

std::string AlreadyInstalled(const Package& file) {
  return kLoading + ("Package " + Quoted(file.Nevra()) + " is already installed.\n") + kResolving +
         "Nothing to do.\n";
}

// Only the first half of the failure; the verdict that no provider was found is in NotFoundErr.
// Both need the same `name`.
std::string NotFoundOut(const std::string& name) {
  return kLoading + Quoted(name) + " not found in package names. Trying capabilities.\n";
}

std::string NotFoundErr(const std::string& name) {
  return "No provider of " + Quoted(name) + " found.\n";
}

// The dialogue ends with the answer "c", which cancels, so no installation lines follow. The
// missing library is a fixed name, and only the package varies.
std::string Unresolvable(const Package& package) {
  const std::string nevra = package.Nevra();
  return kLoading + std::string(kResolving) +
         "\nProblem: nothing provides 'libsystemd.so.0()(64bit)' needed by the to be installed " +
         nevra + "\n Solution 1: do not install " + nevra + "\n Solution 2: break " + nevra +
         " by ignoring some of its dependencies\n\n"
         "Choose from above solutions by number or cancel [1/2/c/d/?] (c): c\n";
}

// The advice goes to standard output and the complaint itself, UnknownCommandErr, to standard
// error. For a command foo it suggests the packages 'zypper-foo' and 'zypper-foo-plugin'.
std::string UnknownCommandOut(const std::string& command) {
  return "Type 'zypper help' to get a list of global options and commands.\n\nIn case " +
         Quoted(command) +
         " is not a typo it's probably not a built-in command, but provided as a subcommand or "
         "plug-in (see 'zypper help subcommand').\nIn this case a specific package providing "
         "the subcommand needs to be installed first. Those packages are often named "
         "'zypper-" +
         command + "' or 'zypper-" + command + "-plugin'.\n";
}

std::string UnknownCommandErr(const std::string& command) {
  return "Unknown command " + Quoted(command) + "\n";
}

}  // namespace fake::zypper
