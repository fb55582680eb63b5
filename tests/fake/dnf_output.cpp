// What dnf 4.14 prints in the offline test bed's RPM images, for the commands the tool runs there.
#include "dnf_output.h"

#include <cstdio>

namespace fake::dnf {

namespace {

// Builds dnf's console output as plain strings from fixed text and padded columns, with no state
// kept between calls. The three transaction texts share Table for everything up to the summary and
// Step for the numbered progress lines. Install adds the downloads and an optional key import,
// while Upgrade and Downgrade both pass through Replace with their own set of words. Sizes, speeds
// and times are constants, so equal arguments give equal text.
const char kRule[] =
    "================================================================================\n";

// `text` padded with spaces to `width` columns (never cut).
std::string Pad(const std::string& text, size_t width) {
  // A text that fills its column or overflows it still gets one space, so neighbouring columns
  // never touch: 19 characters in a 19-wide column become 20 and push the rest of the row right by
  // one. The comparison also keeps the unsigned subtraction from wrapping.
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// The words of one kind of transaction: "Installing:", "Install  1 Package", "Installed:".
struct Action {
  // `heading` opens the package rows, `summary` precedes the count, `step` labels the progress
  // line and `done` heads the closing list. Table appends the count straight to `summary`, so
  // those words carry their own trailing spaces.
  std::string heading, summary, step, done;
};
const Action kInstall = {"Installing:", "Install  ", "Installing", "Installed:"};
const Action kUpgrade = {"Upgrading:", "Upgrade  ", "Upgrading", "Upgraded:"};
const Action kDowngrade = {"Downgrading:", "Downgrade  ", "Downgrading", "Downgraded:"};

// The opening shared by the three transactions, from the resolver's line to the summary with its
// blank line. An empty list still yields the headings, with no rows and a count of "0 Packages".
std::string Table(const std::vector<Package>& packages, const Action& action) {
  // The first literal is made a std::string because two character arrays can't be joined with +;
  // everything after it then appends to that string.
  std::string out = std::string("Dependencies resolved.\n") + kRule +
                    " Package            Architecture     Version          Repository           "
                    "Size\n" +
                    kRule + action.heading + "\n";
  for (const Package& p : packages) {
    // The widths 19, 17 and 17 are those of the first three headings above, so a change to one
    // needs the same change in the other. The size is the same for every package.
    out += " " + Pad(p.name, 19) + Pad(p.arch, 17) + Pad(p.version, 17) + Pad(p.repository, 19) +
           "7.4 k\n";
  }
  const std::string count = std::to_string(packages.size());
  // The singular is for exactly one package: one gives "Install  1 Package", two give "Install  2
  // Packages".
  return out + "\nTransaction Summary\n" + kRule + action.summary + count +
         (packages.size() == 1 ? " Package\n\n" : " Packages\n\n");
}

// A key's URL as dnf writes it: a local file as its path.
std::string Source(const std::string& url) {
  const std::string local = "file://";
  return url.starts_with(local) ? url.substr(local.size()) : url;
}

// One progress line: the label in 17 columns, a colon, the package in 53 columns, then "n/total".
// The trailing space before the newline is part of the line.
std::string Step(const std::string& what, const std::string& nevra, int n, int total) {
  // Pad won't do for the label, because it adds a space to a text that fills its column. "Running
  // scriptlet" has exactly 17 characters and must be followed directly by the colon, while
  // "Installing" has 10 and gets 7 spaces. The test for 17 also stops a longer label from wrapping
  // the unsigned difference.
  return "  " + what + std::string(what.size() < 17 ? 17 - what.size() : 0, ' ') + ": " +
         Pad(nevra, 53) + std::to_string(n) + "/" + std::to_string(total) + " \n";
}

}  // namespace

// `version` already holds the release, so "foo", "1.2-3" and "x86_64" give "foo-1.2-3.x86_64".
std::string Package::Nevra() const { return name + "-" + version + "." + arch; }

// A const at namespace scope is private to its source file unless declared extern before, so it is
// the declaration in the header that makes this one visible to other files.
const char kVersion[] = "4.14.0\n";

namespace dnf5 {
// In a namespace of its own, so that it can share its name with dnf 4's constant. This text names
// the program before its version, where dnf 4 prints the bare number.
const char kVersion[] =
    "dnf5 version 5.2.16.0\ndnf5 plugin API version 2.0\nlibdnf5 version 5.2.16.0\nlibdnf5 plugin "
    "API version 2.1\n";
const char kMissingCommand[] =
    "Missing command. Add \"--help\" for more information about the arguments.\n";
// The command goes in as given, with no escaping: "version" yields `Unknown argument "version" for
// command "dnf5".` and the pointer to the help.
std::string UnknownCommandErr(const std::string& command) {
  return "Unknown argument \"" + command +
         "\" for command \"dnf5\". Add \"--help\" for more information about the arguments.\n";
}
// The hint that accompanies UnknownCommandErr's message: "version" yields 'dnf5-command(version)'.
// The single quotes belong to the text, since a shell would otherwise interpret the parentheses.
std::string UnknownCommandOut(const std::string& command) {
  return "It could be a command provided by a plugin, try: dnf install 'dnf5-command(" + command +
         ")'\n";
}
}  // namespace dnf5

// The literals are joined into one string at compile time, so a line break exists only where a
// piece ends in \n. Long lines, such as that of autoremove, span two pieces, and only the second
// has the newline.
std::string Usage() {
  return "usage: dnf [options] COMMAND\n"
         "\n"
         "List of Main Commands:\n"
         "\n"
         "alias                     List or create command aliases\n"
         "autoremove                remove all unneeded packages that were originally installed as "
         "dependencies\n"
         "check                     check for problems in the packagedb\n"
         "check-update              check for available package upgrades\n"
         "clean                     remove cached data\n"
         "deplist                   [deprecated, use repoquery --deplist] List package's "
         "dependencies and what packages provide them\n"
         "distro-sync               synchronize installed packages to the latest available "
         "versions\n"
         "downgrade                 Downgrade a package\n"
         "group                     display, or use, the groups information\n"
         "help                      display a helpful usage message\n"
         "history                   display, or use, the transaction history\n"
         "info                      display details about a package or group of packages\n"
         "install                   install a package or packages on your system\n"
         "list                      list a package or groups of packages\n"
         "makecache                 generate the metadata cache\n"
         "mark                      mark or unmark installed packages as installed by user.\n"
         "module                    Interact with Modules.\n"
         "provides                  find what package provides the given value\n"
         "reinstall                 reinstall a package\n"
         "remove                    remove a package or packages from your system\n"
         "repolist                  display the configured software repositories\n"
         "repoquery                 search for packages matching keyword\n"
         "repository-packages       run commands on top of all packages in given repository\n"
         "search                    search package details for the given string\n"
         "shell                     run an interactive DNF shell\n"
         "swap                      run an interactive DNF mod for remove and install one package\n"
         "updateinfo                display advisories about packages\n"
         "upgrade                   upgrade a package or packages on your system\n"
         "upgrade-minimal           upgrade, but only 'newest' package match which fixes a problem "
         "that affects your system\n"
         "\n"
         "General DNF options:\n"
         "  -c [config file], --config [config file]\n"
         "                        config file location\n"
         "  -q, --quiet           quiet operation\n"
         "  -v, --verbose         verbose operation\n"
         "  --version             show DNF version and exit\n"
         "  --installroot [path]  set install root\n"
         "  --nodocs              do not install documentations\n"
         "  --noplugins           disable all plugins\n"
         "  --enableplugin [plugin]\n"
         "                        enable plugins by name\n"
         "  --disableplugin [plugin]\n"
         "                        disable plugins by name\n"
         "  --releasever RELEASEVER\n"
         "                        override the value of $releasever in config and repo\n"
         "                        files\n"
         "  --setopt SETOPTS      set arbitrary config and repo options\n"
         "  --skip-broken         resolve depsolve problems by skipping packages\n"
         "  -h, --help, --help-cmd\n"
         "                        show command help\n"
         "  --allowerasing        allow erasing of installed packages to resolve\n"
         "                        dependencies\n"
         "  -b, --best            try the best available package versions in\n"
         "                        transactions.\n"
         "  --nobest              do not limit the transaction to the best candidate\n"
         "  -C, --cacheonly       run entirely from system cache, don't update cache\n"
         "  -R [minutes], --randomwait [minutes]\n"
         "                        maximum command wait time\n"
         "  -d [debug level], --debuglevel [debug level]\n"
         "                        debugging output level\n"
         "  --debugsolver         dumps detailed solving results into files\n"
         "  --showduplicates      show duplicates, in repos, in list/search commands\n"
         "  -e ERRORLEVEL, --errorlevel ERRORLEVEL\n"
         "                        error output level\n"
         "  --obsoletes           enables dnf's obsoletes processing logic for upgrade\n"
         "                        or display capabilities that the package obsoletes for\n"
         "                        info, list and repoquery\n"
         "  --rpmverbosity [debug level name]\n"
         "                        debugging output level for rpm\n"
         "  -y, --assumeyes       automatically answer yes for all questions\n"
         "  --assumeno            automatically answer no for all questions\n"
         "  --enablerepo [repo]   Temporarily enable repositories for the purpose of the\n"
         "                        current dnf command. Accepts an id, a comma-separated\n"
         "                        list of ids, or a glob of ids. This option can be\n"
         "                        specified multiple times.\n"
         "  --disablerepo [repo]  Temporarily disable active repositories for the\n"
         "                        purpose of the current dnf command. Accepts an id, a\n"
         "                        comma-separated list of ids, or a glob of ids. This\n"
         "                        option can be specified multiple times, but is\n"
         "                        mutually exclusive with `--repo`.\n"
         "  --repo [repo], --repoid [repo]\n"
         "                        enable just specific repositories by an id or a glob,\n"
         "                        can be specified multiple times\n"
         "  --enable              enable repos with config-manager command\n"
         "                        (automatically saves)\n"
         "  --disable             disable repos with config-manager command\n"
         "                        (automatically saves)\n"
         "  -x [package], --exclude [package], --excludepkgs [package]\n"
         "                        exclude packages by name or glob\n"
         "  --disableexcludes [repo], --disableexcludepkgs [repo]\n"
         "                        disable excludepkgs\n"
         "  --repofrompath [repo,path]\n"
         "                        label and path to an additional repository to use\n"
         "                        (same path as in a baseurl), can be specified multiple\n"
         "                        times.\n"
         "  --noautoremove        disable removal of dependencies that are no longer\n"
         "                        used\n"
         "  --nogpgcheck          disable gpg signature checking (if RPM policy allows)\n"
         "  --color COLOR         control whether color is used\n"
         "  --refresh             set metadata as expired before running the command\n"
         "  -4                    resolve to IPv4 addresses only\n"
         "  -6                    resolve to IPv6 addresses only\n"
         "  --destdir DESTDIR, --downloaddir DESTDIR\n"
         "                        set directory to copy packages to\n"
         "  --downloadonly        only download packages\n"
         "  --comment COMMENT     add a comment to transaction\n"
         "  --bugfix              Include bugfix relevant packages, in updates\n"
         "  --enhancement         Include enhancement relevant packages, in updates\n"
         "  --newpackage          Include newpackage relevant packages, in updates\n"
         "  --security            Include security relevant packages, in updates\n"
         "  --advisory ADVISORY, --advisories ADVISORY\n"
         "                        Include packages needed to fix the given advisory, in\n"
         "                        updates\n"
         "  --bz BUGZILLA, --bzs BUGZILLA\n"
         "                        Include packages needed to fix the given BZ, in\n"
         "                        updates\n"
         "  --cve CVES, --cves CVES\n"
         "                        Include packages needed to fix the given CVE, in\n"
         "                        updates\n"
         "  --sec-severity {Critical,Important,Moderate,Low}, --secseverity "
         "{Critical,Important,Moderate,Low}\n"
         "                        Include security relevant packages matching the\n"
         "                        severity, in updates\n"
         "  --forcearch ARCH      Force the use of an architecture\n";
}

// Also used by Install for the line that shows a key being fetched, so a change here alters both
// outputs. A name of 48 characters or more pushes the figures to the right.
std::string RepositoryFetched(const std::string& repository_name) {
  return Pad(repository_name, 48) + "4.0 kB/s | 1.0 kB     00:00    \n";
}

// A fixed age and date rather than the clock's, so the text can be compared as a whole. Replace
// puts it in front of its transaction; Install doesn't.
std::string MetadataAge() {
  return "Last metadata expiration check: 0:00:02 ago on Tue May 14 10:21:07 2024.\n";
}

// Follows dnf's order: resolved table, downloads, key import, checks, then the numbered steps and
// the closing list. It starts at "Dependencies resolved." with no metadata line, so a caller who
// wants one puts RepositoryFetched or MetadataAge in front.
std::string Install(const std::vector<Package>& packages, const std::optional<KeyImport>& key) {
  std::string out = Table(packages, kInstall) +
                    "Total download size: 7.4 k\nInstalled size: 729  \n" +
                    "Downloading Packages:\n";
  // One line for each package, all with the same figures. The totals before and after are
  // constants too and don't grow with the number of packages.
  for (const Package& p : packages) {
    out += Pad(p.Nevra() + ".rpm", 49) + "84 kB/s | 7.4 kB     00:00    \n";
  }
  // The literal can be joined with + because Pad returns a std::string. "Total" uses the same 49
  // columns as the package files, which keeps the speeds aligned.
  out += "--------------------------------------------------------------------------------\n" +
         Pad("Total", 49) + "80 kB/s | 7.4 kB     00:00     \n";
  // The import stands between the downloads and the transaction check, because dnf verifies
  // signatures once it has the packages. Without a key the text runs straight on from the total.
  if (key) {
    // The "0x" is added here, so `id` must come without it. Source shortens a local key's URL to
    // its path.
    out += RepositoryFetched(key->repository_name) + "Importing GPG key 0x" + key->id +
           ":\n Userid     : \"" + key->user_id + "\"\n Fingerprint: " + key->fingerprint +
           "\n From       : " + Source(key->url) + "\nKey imported successfully\n";
  }
  // "Preparing" names no package and counts as 1/1 on its own, outside the numbering of the
  // packages that follow.
  out +=
      "Running transaction check\nTransaction check succeeded.\nRunning transaction test\n"
      "Transaction test succeeded.\nRunning transaction\n" +
      Step("Preparing", "", 1, 1);
  const int total = static_cast<int>(packages.size());
  for (int i = 0; i < total; ++i) {
    // Both lines of a package carry the same number, so two packages give 1/2, 1/2, 2/2, 2/2.
    out += Step("Installing", packages[i].Nevra(), i + 1, total) +
           Step("Running scriptlet", packages[i].Nevra(), i + 1, total);
  }
  // Verification is a second pass that starts again at 1 once every package is installed; merging
  // it into the loop above would interleave the lines.
  for (int i = 0; i < total; ++i) out += Step("Verifying", packages[i].Nevra(), i + 1, total);
  out += "\nInstalled:\n";
  // Two spaces and 78 columns make a line of 80 for a name shorter than 78; the padding stays in
  // the output as trailing spaces.
  for (const Package& p : packages) out += "  " + Pad(p.Nevra(), 78) + "\n";
  return out + "\nComplete!\n";
}

namespace {

// The transaction that replaces the installed `from` by the local file `to`.
std::string Replace(const Action& action, const Package& to, const Package& from,
                    const std::string& scriptlet) {
  // The steps count to 2 because putting in the new package and cleaning up the old one are one
  // step each, though the table lists just `to`. `scriptlet` is inserted as it is after its
  // progress line, so a text that isn't empty must end in a newline, or the "Cleanup" line would
  // run on from it.
  std::string out = MetadataAge() + Table({to}, action) + "Total size: 7.4 k\n" +
                    "Downloading Packages:\nRunning transaction check\n"
                    "Transaction check succeeded.\nRunning transaction test\n"
                    "Transaction test succeeded.\nRunning transaction\n" +
                    Step("Preparing", "", 1, 1) + Step(action.step, to.Nevra(), 1, 2) +
                    Step("Running scriptlet", to.Nevra(), 1, 2) + scriptlet +
                    Step("Cleanup", from.Nevra(), 2, 2) + Step("Verifying", to.Nevra(), 1, 2) +
                    Step("Verifying", from.Nevra(), 2, 2);
  return out + "\n" + action.done + "\n  " + Pad(to.Nevra(), 78) + "\n\nComplete!\n";
}

}  // namespace

// The new package comes first and the installed one second. The versions aren't compared, so it is
// the caller who chooses between this and Downgrade.
std::string Upgrade(const Package& to, const Package& from, const std::string& scriptlet) {
  return Replace(kUpgrade, to, from, scriptlet);
}

// Differs from Upgrade only in the words of kDowngrade: the steps, their numbers and the place of
// the scriptlet's output are the same.
std::string Downgrade(const Package& to, const Package& from, const std::string& scriptlet) {
  return Replace(kDowngrade, to, from, scriptlet);
}

}  // namespace fake::dnf
