// The connection to a remote: each address tried in turn, a handshake that never comes bounded
// by the exchange's limit, and a cancel that ends it with the token's reason.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "daemon_address.h"
#include "loop.h"
#include "remote_config.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "unix_http.h"

namespace {

namespace asio = boost::asio;

class RemoteStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RemoteAddressOf needs the certificate and key files that Address() names, so they must exist
    // before a test asks for an address.
    ASSERT_TRUE(certs::SelfSigned(dir_.path(), "client", "ci", "DNS:ci"));
    listener_.open(asio::ip::tcp::v4());
    // Port 0 makes the kernel pick a free port; Silent() reads the chosen number back from the
    // bound socket.
    listener_.bind({asio::ip::make_address("127.0.0.1"), 0});
    // It listens but never accepts: the kernel takes the connection, and nothing ever answers.
    listener_.listen();
  }

  // Remote "r" at `ports` of 127.0.0.1, in order.
  Result<DaemonAddress> Address(const std::vector<std::string>& ports) {
    RemoteConfig config;
    config.name = "r";
    for (const std::string& port : ports) {
      // The first field is the URL that failures are reported under, the other two the host and
      // port.
      config.addresses.push_back({"https://127.0.0.1:" + port, "127.0.0.1", port});
    }
    config.client_cert = dir_ / "client.crt";
    config.client_key = dir_ / "client.key";
    return RemoteAddressOf(config);
  }

  std::string Silent() const { return std::to_string(listener_.local_endpoint().port()); }

  TempDir dir_;
  asio::io_context ioc_;
  // Must stay declared after ioc_: members are destroyed in reverse order, so the acceptor goes
  // before the context it was built on.
  asio::ip::tcp::acceptor listener_{ioc_};
  HttpRequest get_{"GET", "/1.0", {}, ""};
};

TEST_F(RemoteStreamTest, EachAddressIsTriedAndEachFailureTold) {
  // Nothing may listen on ports 1 and 2 of the machine, as the test expects both connections to be
  // refused.
  auto address = Address({"1", "2"});
  ASSERT_TRUE(address.ok()) << address.error().message();
  Loop loop;
  auto reply = RoundTrip(loop, *address, get_, std::chrono::seconds(5));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(),
            "remote \"r\": https://127.0.0.1:1: Connection refused; https://127.0.0.1:2: "
            "Connection refused");
  // With no connection made, the request can't have reached the remote, and the kind has to say
  // so.
  EXPECT_TRUE(reply.error().Is(ErrorKind::kNotSent));
}

TEST_F(RemoteStreamTest, AHandshakeThatNeverComesEndsAtTheLimit) {
  auto address = Address({Silent()});
  ASSERT_TRUE(address.ok()) << address.error().message();
  Loop loop;
  // The kernel completes the TCP connect from the listen backlog, so the failure lands in the TLS
  // handshake and the one second limit ends it.
  auto reply = RoundTrip(loop, *address, get_, std::chrono::seconds(1));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(),
            "remote \"r\": https://127.0.0.1:" + Silent() + ": TLS handshake: no answer in time");
}

TEST_F(RemoteStreamTest, ACancelEndsTheHandshakeWithTheTokensReason) {
  auto address = Address({Silent()});
  ASSERT_TRUE(address.ok()) << address.error().message();
  CancelToken token;
  Loop loop(token);
  // asio::post queues the handler without running it here, so the cancel happens once the loop's
  // context runs.
  asio::post(loop.context(), [&] { token.Cancel(Error::New("stop", ErrorKind::kInterrupted)); });
  // No time limit is given, so the cancel alone has to end the exchange.
  auto reply = RoundTrip(loop, *address, get_, std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "stop");
  EXPECT_TRUE(reply.error().Is(ErrorKind::kInterrupted));
}

TEST_F(RemoteStreamTest, AKeyWithAPassphraseIsRefusedNotAskedFor) {
  ASSERT_TRUE(certs::Run("openssl ec -in '" + (dir_ / "client.key") +
                         "' -aes256 -passout pass:x -out '" + (dir_ / "locked.key") + "'"));
  RemoteConfig config;
  config.name = "r";
  config.addresses.push_back({"https://127.0.0.1:1", "127.0.0.1", "1"});
  config.client_cert = dir_ / "client.crt";
  config.client_key = dir_ / "locked.key";
  auto address = RemoteAddressOf(config);
  ASSERT_FALSE(address.ok());
  // rfind with position 0 returns 0 only if the message starts with this prefix; what follows it
  // is left open.
  EXPECT_EQ(address.error().message().rfind(
                "remote \"r\": client key " + (dir_ / "locked.key") + " cannot be used: ", 0),
            0u)
      << address.error().message();
}

}  // namespace
