// Runs through a remote of the incus client's configuration (INCUS_REMOTE): the fake daemon behind
// its TLS listener, with certificates made by the test. A run through the remote is the local
// run, with one more GET /1.0 before the first image; each wrong setting ends the run before its
// first test with a message that names the remote and the file.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "test_certs.h"
#include "tls_front.h"

namespace {

namespace fs = std::filesystem;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class RemoteTest : public blackbox::ToolTest {
 protected:
  explicit RemoteTest(fake::Options options = {}) : ToolTest(options) {
    fs::create_directories(certs_);
    fs::create_directories(conf_);
    // "own" is made as Incus makes its own certificate: it names the host, not the address.
    made_ = certs::SelfSigned(certs_, "ca", "test CA", "DNS:test-ca", true) &&
            certs::Signed(certs_, "signed", "ca", "localhost", "DNS:localhost,IP:127.0.0.1") &&
            certs::Signed(certs_, "misnamed", "ca", "elsewhere", "DNS:elsewhere.example") &&
            certs::SelfSigned(certs_, "own", "incus-host", "DNS:incus-host") &&
            certs::SelfSigned(certs_, "other", "incus-host", "DNS:incus-host") &&
            certs::SelfSigned(certs_, "client", "ci", "DNS:ci") &&
            certs::SelfSigned(certs_, "stranger", "ci", "DNS:ci");
  }

  void SetUp() override { ASSERT_TRUE(made_) << "openssl could not make the certificates"; }

  // Serves the daemon over TLS with the server certificate `server`, trusting "client"; with
  // `refuse`, any other client is refused in the handshake.
  void Serve(const std::string& server, bool refuse = false) {
    front_ = std::make_unique<fake::TlsFront>(daemon_.socket_path(), Cert(server), Key(server),
                                              std::vector<std::string>{Cert("client")}, refuse);
    ASSERT_EQ(front_->listen_error(), "");
  }

  // Writes the configuration: remote "bed" at `addr` ("<port>" stands for the listener's), the
  // client certificate `client` with the key `key` (by default its own), the server certificate
  // `pin` pinned unless empty.
  void Configure(const std::string& addr, const std::string& client = "client",
                 const std::string& pin = "", const std::string& more = "", std::string key = "") {
    if (key.empty()) key = client;
    std::ofstream(conf_ / "config.yml")
        << "default-remote: local\nremotes:\n  local:\n    addr: unix://\n    public: false\n"
        << "  images:\n    addr: https://images.example\n    protocol: simplestreams\n"
        << "  bed:\n    addr: " << Replace(addr, "<port>", Port()) << "\n    protocol: incus\n"
        << "    auth_type: tls\n    public: false\n"
        << more << "aliases: {}\n";
    fs::copy_file(Cert(client), conf_ / "client.crt", fs::copy_options::overwrite_existing);
    fs::copy_file(Key(key), conf_ / "client.key", fs::copy_options::overwrite_existing);
    if (!pin.empty()) {
      fs::create_directories(conf_ / "servercerts");
      fs::copy_file(Cert(pin), conf_ / "servercerts/bed.crt", fs::copy_options::overwrite_existing);
    }
  }

  // The tool through remote `remote` with `env` added.
  blackbox::RunResult Remote(const std::vector<std::string>& args,
                             const std::string& remote = "bed",
                             std::map<std::string, std::optional<std::string>> env = {}) {
    blackbox::RunOptions options;
    options.env = std::move(env);
    options.env.emplace("INCUS_SOCKET", std::nullopt);
    options.env.emplace("INCUS_REMOTE", remote);
    options.env.emplace("INCUS_CONF", conf_.string());
    options.env.emplace("INCUS_PROJECT", std::nullopt);
    options.env.emplace("SSL_CERT_FILE", (certs_ / "none.crt").string());
    return Tool(args, options);
  }

  // The requests the daemon saw, as method, path and query, with the names, operation ids and
  // stream secrets of the run masked.
  std::vector<std::string> Seen() {
    static const std::regex id("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    static const std::regex secret("secret=[0-9a-f]+");
    std::vector<std::string> out;
    for (const auto& r : daemon_.Requests()) {
      const std::string seen = Anonymize(r.method + " " + r.path + "?" + r.query);
      out.push_back(std::regex_replace(std::regex_replace(seen, id, "ID"), secret, "secret=S"));
    }
    return out;
  }

  std::string Port() const { return front_ ? std::to_string(front_->port()) : "1"; }
  std::string Cert(const std::string& name) const { return certs_ / (name + ".crt"); }
  std::string Key(const std::string& name) const { return certs_ / (name + ".key"); }

  // Nothing of the key in `out`: none of its lines.
  void ExpectNoKey(const std::string& out) {
    std::ifstream key(conf_ / "client.key");
    for (std::string line; std::getline(key, line);) {
      if (line.size() > 8) {
        EXPECT_EQ(out.find(line), std::string::npos) << line;
      }
    }
  }

  const fs::path certs_ = fs::path(dir_.path()) / "certs";
  const fs::path conf_ = fs::path(dir_.path()) / "conf";
  bool made_ = false;
  std::unique_ptr<fake::TlsFront> front_;
};

struct PassCase {
  const char* name;
  const char* server;  // the server's certificate
  const char* addr;
  const char* pin;    // empty: the system's CAs decide
  bool ca_is_system;  // SSL_CERT_FILE names the test's CA
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class RemotePassTest : public RemoteTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(RemotePassTest, TheRunIsTheLocalOneWithTheRemoteAskedFirst) {
  const PassCase& c = GetParam();
  const std::string package = Package();
  const std::vector<std::string> args = {"--package", package, "--image", "debian/bookworm"};
  const blackbox::RunResult local = Tool(args);
  ASSERT_EQ(local.exit_status, 0) << local.out;
  std::vector<std::string> expected = Seen();
  expected.insert(expected.begin(), "GET /1.0?");
  daemon_.ClearRequests();

  Serve(c.server);
  Configure(c.addr, "client", c.pin);
  std::map<std::string, std::optional<std::string>> env;
  if (c.ca_is_system) env["SSL_CERT_FILE"] = Cert("ca");
  const blackbox::RunResult run = Remote(args, "bed", env);

  EXPECT_EQ(Anonymize(run.out), Anonymize(local.out));
  EXPECT_EQ(run.err, local.err);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(Seen(), expected);
  EXPECT_GT(front_->TrustedConnections(), 0);
  EXPECT_EQ(front_->UntrustedConnections(), 0);
  EXPECT_TRUE(daemon_.Instances().empty());
  ExpectNoKey(run.out + run.err);
}

INSTANTIATE_TEST_SUITE_P(
    Remotes, RemotePassTest,
    ::testing::Values(
        // The certificate names another host than the address: the pin checks the certificate.
        PassCase{"PinnedCertificate", "own", "https://127.0.0.1:<port>", "own", false},
        PassCase{"SystemCa", "signed", "https://localhost:<port>", "", true},
        PassCase{"SystemCaByAddress", "signed", "https://127.0.0.1:<port>", "", true},
        // The first address refuses; the second is the server.
        PassCase{"SecondAddress", "own", "https://127.0.0.1:1, https://127.0.0.1:<port>", "own",
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemoteTest, AnAddressWhoseCertificateIsNotThePinnedOneIsPassedOver) {
  Serve("own");
  fake::TlsFront impostor(daemon_.socket_path(), Cert("other"), Key("other"), {Cert("client")});
  ASSERT_EQ(impostor.listen_error(), "");
  Configure("https://127.0.0.1:" + std::to_string(impostor.port()) + ",https://127.0.0.1:<port>",
            "client", "own");
  const std::string package = Package();
  const blackbox::RunResult run =
      Remote({"--package", package, "--image", "debian/bookworm"}, "bed");
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_GT(impostor.TrustedConnections(), 0);  // tried first each time, and passed over
  EXPECT_GT(front_->TrustedConnections(), 0);
}

TEST_F(RemoteTest, TheProjectSettingOverridesTheRemotes) {
  Serve("own");
  Configure("https://127.0.0.1:<port>", "client", "own", "    project: staging\n");
  const std::string package = Package();
  const std::vector<std::string> args = {"--package", package, "--image", "debian/bookworm"};
  for (const auto& [setting, project] :
       std::vector<std::pair<std::optional<std::string>, std::string>>{{std::nullopt, "staging"},
                                                                       {"ci", "ci"}}) {
    daemon_.ClearRequests();
    const blackbox::RunResult run = Remote(args, "bed", {{"INCUS_PROJECT", setting}});
    EXPECT_EQ(run.exit_status, 0) << run.out;
    const auto requests = daemon_.Requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) {
      if (r.path.find("/websocket") != std::string::npos) continue;  // by the secret
      EXPECT_EQ(r.Query("project"), project) << r.method << " " << r.path << "?" << r.query;
    }
  }
}

// Without the long poll, operations are followed on the events stream, over TLS too.
class RemoteEventsTest : public RemoteTest {
 protected:
  RemoteEventsTest() : RemoteTest(WithoutLongPoll()) {}
  static fake::Options WithoutLongPoll() {
    fake::Options options;
    options.operation_wait = false;
    return options;
  }
};

TEST_F(RemoteEventsTest, OperationsAreFollowedOnTheEventsStream) {
  Serve("own");
  Configure("https://127.0.0.1:<port>", "client", "own");
  const std::string package = Package();
  const blackbox::RunResult run =
      Remote({"--package", package, "--image", "debian/bookworm"}, "bed");
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_NE(run.out.find("*** ALL TESTS PASS ***\n"), std::string::npos);
  int events = 0;
  for (const auto& r : daemon_.Requests()) {
    EXPECT_EQ(r.path.find("/wait"), std::string::npos) << r.path;
    events += r.path == "/1.0/events" && r.websocket;
  }
  EXPECT_GT(events, 0);
}

struct FailCase {
  const char* name;
  const char* server;
  const char* addr;
  const char* client;  // the client's certificate and key
  const char* pin;     // empty: none
  const char* remote;  // INCUS_REMOTE
  const char* key;     // the client's key: empty for its own
  // The line that ends the run: <conf> the configuration's directory, <port> the listener's.
  const char* message;
  int untrusted = 0;       // connections the server did not trust
  bool system_ca = false;  // SSL_CERT_FILE names the test's CA
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class RemoteFailTest : public RemoteTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(RemoteFailTest, EndsTheRunBeforeTheFirstImage) {
  const FailCase& c = GetParam();
  Serve(c.server);
  Configure(c.addr, c.client, c.pin, "", c.key);
  const std::string package = Package();
  std::map<std::string, std::optional<std::string>> env;
  if (c.system_ca) env["SSL_CERT_FILE"] = Cert("ca");
  const blackbox::RunResult run = Remote({"--package", package}, c.remote, env);

  const std::string message =
      Replace(Replace(c.message, "<conf>", conf_.string()), "<port>", Port());
  EXPECT_EQ(run.out, "test package \"" + package + "\" on all applicable images\n" +
                         "failed to connect to incus: " + message + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(daemon_.Requests().empty());
  EXPECT_EQ(front_->UntrustedConnections(), c.untrusted);
  ExpectNoKey(run.out);
}

INSTANTIATE_TEST_SUITE_P(
    Remotes, RemoteFailTest,
    ::testing::Values(
        FailCase{"UntrustedClient", "own", "https://127.0.0.1:<port>", "stranger", "own", "bed", "",
                 "remote \"bed\" does not trust the client certificate <conf>/client.crt", 1},
        FailCase{"WrongPinnedCertificate", "own", "https://127.0.0.1:<port>", "client", "other",
                 "bed", "",
                 "remote \"bed\": https://127.0.0.1:<port>: the server's certificate is not the "
                 "one in <conf>/servercerts/bed.crt"},
        // Without a pin the system's CAs decide, and none of them made Incus's own certificate.
        FailCase{"NoPinSelfSigned", "own", "https://127.0.0.1:<port>", "client", "", "bed", "",
                 "remote \"bed\": https://127.0.0.1:<port>: the server's certificate is not "
                 "trusted: self-signed certificate"},
        // A certificate of the right CA, made for another host.
        FailCase{"OtherHostsCertificate", "misnamed", "https://127.0.0.1:<port>", "client", "",
                 "bed", "",
                 "remote \"bed\": https://127.0.0.1:<port>: the server's certificate is not "
                 "trusted: IP address mismatch",
                 0, true},
        FailCase{"OtherHostsCertificateByName", "misnamed", "https://localhost:<port>", "client",
                 "", "bed", "",
                 "remote \"bed\": https://localhost:<port>: the server's certificate is not "
                 "trusted: hostname mismatch",
                 0, true},
        FailCase{"Refused", "own", "https://127.0.0.1:1", "client", "own", "bed", "",
                 "remote \"bed\": https://127.0.0.1:1: Connection refused"},
        FailCase{"UnknownRemote", "own", "https://127.0.0.1:<port>", "client", "own", "nowhere", "",
                 "remote \"nowhere\" is not in <conf>/config.yml"},
        FailCase{"OtherProtocol", "own", "https://127.0.0.1:<port>", "client", "own", "images", "",
                 "remote \"images\" in <conf>/config.yml speaks protocol \"simplestreams\", not "
                 "incus"},
        FailCase{"KeyOfAnotherCertificate", "own", "https://127.0.0.1:<port>", "client", "own",
                 "bed", "stranger",
                 "remote \"bed\": client key <conf>/client.key does not belong to the "
                 "certificate <conf>/client.crt"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemoteTest, AClientRefusedInTheHandshakeIsTold) {
  Serve("own", true);
  Configure("https://127.0.0.1:<port>", "stranger", "own");
  const std::string package = Package();
  const blackbox::RunResult run = Remote({"--package", package});
  EXPECT_EQ(run.out, "test package \"" + package + "\" on all applicable images\n" +
                         "failed to connect to incus: reading the reply from remote \"bed\": " +
                         "tlsv1 alert unknown ca (client certificate " +
                         (conf_ / "client.crt").string() + ")\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(daemon_.Requests().empty());
}

TEST_F(RemoteTest, AKeyThatIsNoKeyIsNamedNotShown) {
  Serve("own");
  Configure("https://127.0.0.1:<port>", "client", "own");
  std::ofstream(conf_ / "client.key") << "-----BEGIN PRIVATE KEY-----\nc2VjcmV0IHRleHQgb2YgdGhl\n";
  const blackbox::RunResult run = Remote({"--package", Package()});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.out.find("failed to connect to incus: remote \"bed\": client key " +
                         (conf_ / "client.key").string() + " cannot be used: "),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("c2VjcmV0"), std::string::npos) << run.out;
  EXPECT_TRUE(daemon_.Requests().empty());
}

TEST_F(RemoteTest, RemoteAndSocketTogetherEndTheRunBeforeItsFirstLine) {
  Serve("own");
  Configure("https://127.0.0.1:<port>", "client", "own");
  const blackbox::RunResult run =
      Remote({"--package", Package()}, "bed", {{"INCUS_SOCKET", daemon_.socket_path()}});
  EXPECT_EQ(run.out, "INCUS_REMOTE and INCUS_SOCKET name two daemons: set only one\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(daemon_.Requests().empty());
  EXPECT_EQ(front_->TrustedConnections(), 0);
}

// A run through the remote that is killed while its instance is started leaves it; a run on the
// local socket leaves it alone (its record names the remote), and the next run through the remote
// removes it.
TEST_F(RemoteTest, AKilledRunIsCleanedUpByTheNextRunThroughTheSameRemote) {
  Serve("own");
  Configure("https://127.0.0.1:<port>", "client", "own");
  const std::string package = Package();
  const std::vector<std::string> args = {"--package", package, "--image", "debian/bookworm"};
  // The start ends only once the operations have been listed, which only the sweep does.
  daemon_.FinishOperationLate("start", 1, "/1.0/operations");
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    using namespace std::chrono_literals;
    while (!done.load()) {
      const auto requests = daemon_.Requests();
      const pid_t pid = tool_pid_.load();
      if (pid > 0 && std::any_of(requests.begin(), requests.end(), [](const fake::Request& r) {
            return r.method == "PUT" && r.path.ends_with("/state");
          })) {
        ::kill(pid, SIGKILL);
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  const blackbox::RunResult killed = Remote(args);
  done.store(true);
  watcher.join();
  ASSERT_EQ(killed.term_signal, SIGKILL) << killed.out;
  std::vector<std::string> names;
  Anonymize(killed.out, &names);
  ASSERT_EQ(names.size(), 1u);

  const blackbox::RunResult local = Tool(args);
  EXPECT_EQ(local.exit_status, 0) << local.out;
  EXPECT_EQ(local.out.find("removing "), std::string::npos) << local.out;
  EXPECT_EQ(daemon_.Instances().count(names[0]), 1u);

  const blackbox::RunResult next = Remote(args);
  EXPECT_EQ(next.exit_status, 0) << next.out;
  const size_t second = next.out.find('\n') + 1;
  EXPECT_EQ(next.out.substr(second, next.out.find('\n', second) + 1 - second),
            "removing " + names[0] + ", left behind by an earlier run that was killed\n");
  EXPECT_TRUE(daemon_.Instances().empty());
  EXPECT_TRUE(fs::is_empty(Records()));
}

}  // namespace
