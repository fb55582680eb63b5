// The vendor's repository as the container's commands set it up: the texts and shell lines, each
// from the build settings.
#include "vendor_repo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_settings.h"
#include "world_text.h"

namespace {

const std::string kHost = settings::kRepoHost;
const std::string kDigest = settings::kRepoKeySha256;

TEST(VendorRepo, KeyUrlIsTheKeyFileOnTheRepositoryHost) {
  EXPECT_EQ(vendor_repo::KeyUrl(), "https://" + kHost + "/pelkanova-archive_compat.key");
  EXPECT_EQ(std::string(vendor_repo::kKeyFile), "pelkanova-archive_compat.key");
}

// The simulated world answers the key line it knows: the tool must send that one.
TEST(VendorRepo, AptKeyLineIsTheOneTheWorldAnswers) {
  EXPECT_EQ(vendor_repo::AptKeyLine(), fake::text::AptKeyLine(kDigest));
}

// The digest check comes first and guards the rest; gpg's write into the keyring is the last
// command, with no pipe after it, so the line exits with gpg's status.
TEST(VendorRepo, AptKeyLineEndsWithTheFailureOfGpg) {
  const std::string line = vendor_repo::AptKeyLine();
  const std::string check = "echo '" + kDigest + " pelkanova-archive_compat.key' | sha256sum -c";
  ASSERT_EQ(line.rfind(check + " && ", 0), 0u) << line;
  const std::string rest = line.substr(check.size() + 4);
  EXPECT_EQ(rest,
            "gpg --dearmor < pelkanova-archive_compat.key > "
            "/etc/apt/trusted.gpg.d/pelkanova-archive_compat.gpg");
  EXPECT_EQ(rest.find_first_of("|;&"), std::string::npos) << rest;
}

TEST(VendorRepo, AptSourceLineIsSignedByTheVendorsKeyring) {
  EXPECT_EQ(vendor_repo::AptSourceLine("/etc/apt/sources.list.d/x.list"),
            "echo 'deb [signed-by=/etc/apt/trusted.gpg.d/pelkanova-archive_compat.gpg] https://" +
                kHost + "/debian stable main' | tee /etc/apt/sources.list.d/x.list");
}

// rpm imports the key only after the same digest check.
TEST(VendorRepo, RpmKeyImportLineIsGuardedByTheDigest) {
  EXPECT_EQ(vendor_repo::RpmKeyImportLine(),
            "echo '" + kDigest +
                " pelkanova-archive_compat.key' | sha256sum -c && rpm --import "
                "pelkanova-archive_compat.key");
}

// Six lines, each ended by a newline; the key is the checked file in /root, never a URL on the
// repository host.
TEST(VendorRepo, RepoDefinitionIsSixLinesWithTheCheckedKey) {
  const std::vector<std::string> lines = {
      "[pelkanova]",
      "name = Pelkanova Repository - Stable",
      "baseurl = https://" + kHost + "/stable/x86_64/main",
      "enabled = 1",
      "gpgcheck = 1",
      "gpgkey = file:///root/pelkanova-archive_compat.key",
  };
  std::string expected;
  for (const std::string& line : lines) expected += line + "\n";
  EXPECT_EQ(vendor_repo::RepoDefinition(), expected);
}

}  // namespace
