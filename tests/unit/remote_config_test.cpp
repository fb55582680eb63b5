// The remotes of the incus client's configuration: what is read from config.yml and the files
// beside it, and how each wrong setting is told.
#include "remote_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "temp_dir.h"

namespace {

// Replaces each occurrence from left to right and goes on searching behind the inserted text, so a
// replacement that contains the searched text is not replaced again: "a" to "aa" in "aba" gives
// "aabaa". The searched text must not be empty, since an empty one is found at every position and
// the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One row of the table below. The defaults describe a complete setup without a pinned certificate,
// so a case names only what differs. Designated initializers must follow the order of the members
// here. A null error means that the read must succeed.
struct ConfigCase {
  const char* name;
  const char* config;  // config.yml; nullptr: none
  const char* remote;
  // Empty leaves the choice to the remote's own project setting; any other text wins over it.
  const char* project = "";  // INCUS_PROJECT
  bool cert = true;          // client.crt exists
  bool key = true;           // client.key exists
  bool pinned = false;       // servercerts/REMOTE.crt exists
  // Success: the addresses (host port, space-separated, in order) and the project.
  std::vector<std::string> addresses = {};
  // Stays empty when neither the caller nor the remote names a project, as for "plain".
  const char* want_project = "";
  // Failure: the message, <dir> standing for the configuration's directory.
  const char* error = nullptr;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// its messages instead of the bytes of the struct.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

// Most remotes here exist for one kind of case. "cluster" mixes a comma with and without a space
// after it, and has an IPv6 host in brackets; "plain" leaves out protocol, port and project;
// "nested" gives a YAML list where a text is wanted.
const char* const kRemotes = R"(default-remote: local
remotes:
  images:
    addr: https://images.example
    protocol: simplestreams
    public: true
  local:
    addr: unix://
    public: false
  one:
    addr: https://203.0.113.5:8443
    auth_type: tls
    project: staging
    protocol: incus
    public: false
  plain:
    addr: https://incus.example
  cluster:
    addr: https://m1.example:8443, https://[2001:db8::2]:9443,https://m3.example
    protocol: incus
  wrongport:
    addr: https://incus.example:99999
  nested:
    addr: [https://incus.example]
aliases: {}
)";

// Holds no state and only carries the parameter. The instantiated suite is called
// Cases/RemoteConfigTest, so the plain TEST with the same suite name further down does not clash
// with it.
class RemoteConfigTest : public ::testing::TestWithParam<ConfigCase> {};

// Builds a configuration directory from the case, reads the remote from it, and then checks either
// the exact message or every field of the result.
TEST_P(RemoteConfigTest, ReadsTheRemoteOrSaysWhatIsWrong) {
  const ConfigCase& c = GetParam();
  TempDir dir;
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // on disk before ReadRemoteConfig opens them.
  if (c.config) std::ofstream(dir / "config.yml") << c.config;
  if (c.cert) std::ofstream(dir / "client.crt") << "certificate\n";
  if (c.key) std::ofstream(dir / "client.key") << "secret key\n";
  if (c.pinned) {
    // The directory has to come first, since an ofstream creates a file but not the directory
    // above it.
    std::filesystem::create_directory(dir / "servercerts");
    std::ofstream(dir / ("servercerts/" + std::string(c.remote) + ".crt")) << "server\n";
  }
  auto remote = ReadRemoteConfig(dir.path(), c.remote, c.project);
  if (c.error) {
    // ASSERT, because the lines below read error(), which has a meaning only for a failed result.
    ASSERT_FALSE(remote.ok());
    // The temporary directory's path is known only at run time, so the table writes <dir> and the
    // real path is put in here.
    EXPECT_EQ(remote.error().message(), Replace(c.error, "<dir>", dir.path()));
    // The key file written above holds the word "secret", so a message that quoted its content
    // would be caught.
    EXPECT_EQ(remote.error().message().find("secret"), std::string::npos);
    return;
  }
  ASSERT_TRUE(remote.ok()) << remote.error().message();
  std::vector<std::string> addresses;
  for (const auto& a : remote->addresses) addresses.push_back(a.host + " " + a.port);
  EXPECT_EQ(addresses, c.addresses);
  EXPECT_EQ(remote->project, c.want_project);
  EXPECT_EQ(remote->name, c.remote);
  EXPECT_EQ(remote->config_file, dir / "config.yml");
  EXPECT_EQ(remote->client_cert, dir / "client.crt");
  EXPECT_EQ(remote->client_key, dir / "client.key");
  // Without a file for this remote in servercerts the path must be empty, not the path of a file
  // that does not exist.
  EXPECT_EQ(remote->server_cert,
            c.pinned ? dir / ("servercerts/" + std::string(c.remote) + ".crt") : "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteConfigTest,
    ::testing::Values(
        ConfigCase{.name = "OneAddress",
                   .config = kRemotes,
                   .remote = "one",
                   .addresses = {"203.0.113.5 8443"},
                   .want_project = "staging"},
        ConfigCase{.name = "ProjectSettingWins",
                   .config = kRemotes,
                   .remote = "one",
                   .project = "ci",
                   .addresses = {"203.0.113.5 8443"},
                   .want_project = "ci"},
        ConfigCase{.name = "PinnedCertificate",
                   .config = kRemotes,
                   .remote = "one",
                   .pinned = true,
                   .addresses = {"203.0.113.5 8443"},
                   .want_project = "staging"},
        ConfigCase{.name = "NoProtocolNoPortNoProject",
                   .config = kRemotes,
                   .remote = "plain",
                   .addresses = {"incus.example 8443"}},
        ConfigCase{.name = "SeveralAddressesInOrder",
                   .config = kRemotes,
                   .remote = "cluster",
                   .addresses = {"m1.example 8443", "2001:db8::2 9443", "m3.example 8443"}},
        ConfigCase{.name = "UnknownRemote",
                   .config = kRemotes,
                   .remote = "nowhere",
                   .error = "remote \"nowhere\" is not in <dir>/config.yml"},
        ConfigCase{.name = "OtherProtocol",
                   .config = kRemotes,
                   .remote = "images",
                   .error = "remote \"images\" in <dir>/config.yml speaks protocol "
                            "\"simplestreams\", not incus"},
        ConfigCase{.name = "LocalSocketRemote",
                   .config = kRemotes,
                   .remote = "local",
                   .error = "remote \"local\" in <dir>/config.yml: address \"unix://\" is not an "
                            "https:// address"},
        ConfigCase{.name = "BadPort",
                   .config = kRemotes,
                   .remote = "wrongport",
                   .error = "remote \"wrongport\" in <dir>/config.yml: address "
                            "\"https://incus.example:99999\" has no valid port"},
        ConfigCase{.name = "AddressNotText",
                   .config = kRemotes,
                   .remote = "nested",
                   .error = "remote \"nested\" in <dir>/config.yml: \"addr\" is not a text"},
        ConfigCase{.name = "NoAddress",
                   .config = "remotes:\n  bare:\n    protocol: incus\n",
                   .remote = "bare",
                   .error = "remote \"bare\" in <dir>/config.yml has no address"},
        ConfigCase{.name = "NoConfigFile",
                   .config = nullptr,
                   .remote = "one",
                   .error = "remote \"one\": reading <dir>/config.yml: no such file or directory"},
        ConfigCase{
            .name = "NotYaml",
            .config = "remotes: [unclosed\n",
            .remote = "one",
            .error = "remote \"one\": <dir>/config.yml is not valid YAML: end of sequence flow "
                     "not found (line 2)"},
        ConfigCase{.name = "NoClientCertificate",
                   .config = kRemotes,
                   .remote = "one",
                   .cert = false,
                   .error = "remote \"one\": client certificate <dir>/client.crt: no such file or "
                            "directory"},
        ConfigCase{.name = "NoClientKey",
                   .config = kRemotes,
                   .remote = "one",
                   .key = false,
                   .error = "remote \"one\": client key <dir>/client.key: no such file or "
                            "directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// The table can only leave the key file out; here it exists but may not be read, which must give a
// different reason.
TEST(RemoteConfigTest, AnUnreadableKeyIsNamedNotShown) {
  // Root is not held back by the mode bits, so the read would succeed and the test would fail for
  // no good reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  std::ofstream(dir / "config.yml") << kRemotes;
  std::ofstream(dir / "client.crt") << "certificate\n";
  std::ofstream(dir / "client.key") << "secret key\n";
  ::chmod((dir / "client.key").c_str(), 0);
  auto remote = ReadRemoteConfig(dir.path(), "one", "");
  ASSERT_FALSE(remote.ok());
  // The slash binds tighter than the plus, so the path is built first and then joined into the
  // message.
  EXPECT_EQ(remote.error().message(),
            "remote \"one\": client key " + dir / "client.key" + ": permission denied");
}

// Walks through the settings in one temporary home: no remote asked for, the default place under
// HOME, and then INCUS_CONF naming another directory.
TEST(RemoteFromEnvironmentTest, FollowsTheSettings) {
  TempDir home;
  std::filesystem::create_directories(home / ".config/incus");
  std::ofstream(home / ".config/incus/config.yml") << kRemotes;
  std::ofstream(home / ".config/incus/client.crt") << "certificate\n";
  std::ofstream(home / ".config/incus/client.key") << "key\n";
  {
    // No remote in the environment is a success with an empty optional, not an error. The block
    // ends this object's life before the same variable is set again below.
    ScopedEnv remote("INCUS_REMOTE", nullptr);
    auto none = RemoteFromEnvironment();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }
  ScopedEnv remote("INCUS_REMOTE", "one");
  ScopedEnv conf("INCUS_CONF", nullptr);
  // An empty INCUS_PROJECT counts as not set, which is why "staging" from the file is expected
  // below.
  ScopedEnv project("INCUS_PROJECT", "");
  // Points the default configuration path into the temporary directory, so the configuration of
  // whoever runs the tests plays no part.
  ScopedEnv h("HOME", home.path().c_str());
  auto found = RemoteFromEnvironment();
  ASSERT_TRUE(found.ok()) << found.error().message();
  // There are two layers to pass: the result may be an error, and a good result may still hold no
  // remote.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->config_file, home / ".config/incus/config.yml");
  EXPECT_EQ((*found)->project, "staging");
  // INCUS_CONF wins over HOME and names the configuration directory itself, with no .config/incus
  // added. The directory is never created, so the message must show the new path.
  ScopedEnv other("INCUS_CONF", (home / "elsewhere").c_str());
  auto missing = RemoteFromEnvironment();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "remote \"one\": reading " + home / "elsewhere" +
                                           "/config.yml: no such file or directory");
}

TEST(CheckDaemonSettingsTest, RemoteAndSocketExcludeEachOther) {
  struct Case {
    const char* remote;
    const char* socket;
    bool fails;
  };
  // Only two non-empty values conflict. An empty setting counts as absent, just like a null one.
  for (const Case& c : {Case{"one", "/run/incus.socket", true}, Case{"one", "", false},
                        Case{"", "/run/incus.socket", false}, Case{nullptr, nullptr, false}}) {
    // Declared inside the loop, so the settings of one case end before those of the next are made.
    ScopedEnv remote("INCUS_REMOTE", c.remote);
    ScopedEnv socket("INCUS_SOCKET", c.socket);
    Error err = CheckDaemonSettings();
    EXPECT_EQ(err.failed(), c.fails)
        << (c.remote ? c.remote : "-") << " " << (c.socket ? c.socket : "-");
    if (c.fails) {
      EXPECT_EQ(err.message(), "INCUS_REMOTE and INCUS_SOCKET name two daemons: set only one");
    }
  }
}

}  // namespace
