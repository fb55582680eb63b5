// IncusClient against the fake daemon over a real Unix socket: the requests it sends, both ways
// of following an operation, and what reaches the caller when the daemon or the transport fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "client_fixture.h"

using nlohmann::json;

namespace {

using IncusClientTest = ClientFixture;

}  // namespace

TEST_F(IncusClientTest, ConnectFetchesTheServerDescription) {
  Connect();
  auto requests = daemon_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/1.0");
  EXPECT_EQ(requests[0].query, "");
  // at() throws when the header is missing, so this line checks both that a host header was sent
  // and that it isn't blank. The two headers that must be absent are looked up with count()
  // instead, which can't throw.
  EXPECT_FALSE(requests[0].headers.at("host").empty());
  EXPECT_EQ(requests[0].headers.count("user-agent"), 0u);
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
}

TEST_F(IncusClientTest, CreateSendsTheInstanceDefinition) {
  Connect();
  // An Error is true when it holds a failure, so EXPECT_FALSE around a client call means that the
  // call succeeded. Printed() returns the console text written meanwhile.
  std::string out =
      Printed([&] { EXPECT_FALSE(client_.Create("ct1", "images", "debian/bookworm")); });
  EXPECT_EQ(out, "creating ct1 with images:debian/bookworm\n");
  auto posts = RequestsTo("/1.0/instances");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].headers.at("content-type"), "application/json");
  // Both sides are parsed before they are compared, so key order and white space don't matter. The
  // set of keys does: a null or empty member such as "config" has to be sent, since a missing key
  // is not equal to null.
  EXPECT_EQ(json::parse(posts[0].body), json::parse(R"({
    "architecture": "", "config": null, "devices": null, "ephemeral": false, "profiles": null,
    "stateful": false, "description": "", "name": "ct1", "instance_type": "", "type": "",
    "source": {"type": "image", "certificate": "", "alias": "debian/bookworm",
               "server": "https://images.linuxcontainers.org", "protocol": "simplestreams",
               "mode": "pull", "allow_inconsistent": false}})"));
  EXPECT_EQ(daemon_.Instances().count("ct1"), 1u);
  // A connected client does not connect again.
  EXPECT_EQ(RequestsTo("/1.0").size() - RequestsTo("/1.0/").size(), 1u);
}

TEST_F(IncusClientTest, CreateMapsRemotesAndLeavesOutAnEmptyAlias) {
  struct Case {
    std::string remote, server;
  } cases[] = {{"ubuntu", "https://cloud-images.ubuntu.com/releases"},
               {"ubuntu-daily", "https://cloud-images.ubuntu.com/daily"}};
  int n = 0;
  for (const auto& c : cases) {
    // A name of its own for each case, ct0 and then ct1, keeps the second create from meeting the
    // first one's instance.
    const std::string name = "ct" + std::to_string(n++);
    // Nothing has called Connect() here; the first Create makes the connection itself.
    Printed([&] { EXPECT_FALSE(client_.Create(name, c.remote, "")); });
    // Requests pile up over the loop, so the newest one belongs to this case.
    json body = json::parse(RequestsTo("/1.0/instances").back().body);
    EXPECT_EQ(body["source"]["server"], c.server);
    // contains() tells a key that was left out from one sent as an empty string, which the daemon
    // could take for an alias.
    EXPECT_FALSE(body["source"].contains("alias"));
  }
}

TEST_F(IncusClientTest, CreateWithAnUnknownRemoteSendsNothing) {
  Connect();
  Error err;
  std::string out = Printed([&] { err = client_.Create("ct1", "foo", "debian/bookworm"); });
  // The progress line comes before the remote is looked up, so it is printed even though the
  // create then fails.
  EXPECT_EQ(out, "creating ct1 with foo:debian/bookworm\n");
  EXPECT_EQ(err.message(), "unknown remote: foo");
  EXPECT_TRUE(RequestsTo("/1.0/instances").empty());
}

TEST_F(IncusClientTest, CreateConnectsFirstAndReturnsTheConnectFailure) {
  ScopedEnv env("INCUS_SOCKET", (dir_ / "absent.socket").c_str());
  // The remote "foo" is unknown too. That the error names the socket, and not the remote, shows
  // that the connection is attempted first.
  Error err;
  std::string out = Printed([&] { err = client_.Create("ct1", "foo", "a"); });
  EXPECT_EQ(out, "creating ct1 with foo:a\n");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(dir_ / "absent.socket"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("No such file or directory"), std::string::npos) << err.message();
}

TEST_F(IncusClientTest, StateChangesAndDeletion) {
  Connect();
  AddRunning("ct1");
  // Drops what has been recorded up to here, so that the counts below cover just the four calls
  // that follow.
  daemon_.ClearRequests();
  std::string out = Printed([&] {
    EXPECT_FALSE(client_.Stop("ct1"));
    EXPECT_FALSE(client_.Start("ct1"));
    // The second stop is needed: the daemon refuses to delete an instance that is running.
    EXPECT_FALSE(client_.Stop("ct1"));
    EXPECT_FALSE(client_.Delete("ct1"));
  });
  EXPECT_EQ(out, "stopping ct1\nstarting ct1\nstopping ct1\ndeleting ct1\n");
  auto puts = RequestsTo("/1.0/instances/ct1/state");
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(json::parse(puts[0].body),
            json::parse(R"({"action":"stop","timeout":10,"force":true,"stateful":false})"));
  EXPECT_EQ(json::parse(puts[1].body),
            json::parse(R"({"action":"start","timeout":-1,"force":false,"stateful":false})"));
  // The delete is the last of the four calls, so its request is the newest one for this instance,
  // whatever else the path matches.
  auto deletes = RequestsTo("/1.0/instances/ct1");
  EXPECT_EQ(deletes.back().method, "DELETE");
  EXPECT_TRUE(deletes.back().body.empty());
  EXPECT_TRUE(daemon_.Instances().empty());
}

TEST_F(IncusClientTest, OperationErrorsAreTheErrText) {
  Connect();
  AddRunning("ct1");
  // Makes the stop fail as an operation, after the request itself was accepted; the text given
  // here must reach the caller word for word.
  daemon_.FailOperation("stop", "Stopping the instance failed: timed out");
  Error err;
  Printed([&] { err = client_.Stop("ct1"); });
  EXPECT_EQ(err.message(), "Stopping the instance failed: timed out");
  // The daemon's own refusals pass through unchanged.
  Printed([&] { err = client_.Delete("ct1"); });
  // The failed stop has left ct1 running, which is why the delete is refused here.
  EXPECT_EQ(err.message(), "Instance is running");
  Printed([&] { err = client_.Start("nope"); });
  EXPECT_EQ(err.message(),
            "Failed to fetch instance \"nope\" in project \"default\": Instance not found");
}

TEST_F(IncusClientTest, OperationsFinalInTheFirstReplyNeedNoWait) {
  auto options = fake::Options();
  options.async_operations = false;
  daemon_.SetOptions(options);
  Connect();
  Printed([&] { EXPECT_FALSE(client_.Create("ct1", "images", "debian/bookworm")); });
  // No request went to the operations path, so the client took the final state from the reply to
  // the create and asked no further.
  EXPECT_TRUE(RequestsTo("/1.0/operations").empty());
  daemon_.FailOperation("start", "boom");
  Error err;
  Printed([&] { err = client_.Start("ct1"); });
  // A failure that is already final in the first reply must be reported as well, not taken for
  // success because there was nothing to wait for.
  EXPECT_EQ(err.message(), "boom");
}

// Unlike Create, these calls don't connect by themselves. Each prints its progress line first and
// then returns the same error, so the output is complete although no request is sent.
TEST_F(IncusClientTest, NothingCrashesWithoutAConnection) {
  std::string out = Printed([&] {
    EXPECT_EQ(client_.Start("ct").message(), "not connected to incus");
    EXPECT_EQ(client_.Stop("ct").message(), "not connected to incus");
    EXPECT_EQ(client_.Delete("ct").message(), "not connected to incus");
    EXPECT_EQ(client_.Push("ct", "/etc/hostname", "/root/x").message(), "not connected to incus");
    EXPECT_EQ(client_.Exec("ct", {"true"}).error().message(), "not connected to incus");
  });
  EXPECT_EQ(out, "starting ct\nstopping ct\ndeleting ct\ncp /etc/hostname ct/root/x\n$ true\n");
  EXPECT_TRUE(daemon_.Requests().empty());
}

TEST_F(IncusClientTest, ASecondConnectReplacesTheConnection) {
  Connect();
  fake::Daemon other(dir_ / "other.socket");
  // The new value must be set before the second Connect(), which picks its socket from the
  // environment.
  ScopedEnv env("INCUS_SOCKET", other.socket_path().c_str());
  Connect();
  // The instance exists in the first daemon only. The "not found" below therefore shows that the
  // stop went to the second one.
  AddRunning("ct1");
  Printed([&] {
    EXPECT_EQ(client_.Stop("ct1").message(),
              "Failed to fetch instance \"ct1\" in project \"default\": Instance not found");
  });
  // The two requests are the fetch made by Connect() and the refused stop.
  EXPECT_EQ(other.Requests().size(), 2u);
}

// Both ways of following an operation: the long poll, and the events stream subscribed before
// the request that creates the operation.
class OperationWaitTest : public ClientFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // Runs before the base class is built, which works because GetParam() and OptionsFor() are both
  // static and touch no member of the unfinished object.
  OperationWaitTest() : ClientFixture(OptionsFor(GetParam())) {}
  static fake::Options OptionsFor(bool long_poll) {
    fake::Options options;
    options.operation_wait = long_poll;
    return options;
  }
};

TEST_P(OperationWaitTest, FollowsEveryOperationToItsEnd) {
  const bool long_poll = GetParam();
  Connect();
  Printed([&] {
    EXPECT_FALSE(client_.Create("ct1", "images", "debian/bookworm"));
    EXPECT_FALSE(client_.Start("ct1"));
    // Succeeded() reads like an Error here: false stands for a command that ran and ended well.
    EXPECT_FALSE(Succeeded(client_.Exec("ct1", {"true"})));
    EXPECT_FALSE(client_.Stop("ct1"));
    EXPECT_FALSE(client_.Delete("ct1"));
  });
  EXPECT_TRUE(daemon_.Instances().empty());
  auto requests = daemon_.Requests();
  int waits = 0, subscriptions = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    // The length check keeps the subtraction from wrapping: "/1.0" has 4 characters, so size() - 5
    // would become a huge offset and substr() would throw.
    if (r.path.size() > 5 && r.path.substr(r.path.size() - 5) == "/wait") {
      ++waits;
      // Half the silence limit (60 s by default): a daemon at work answers, and is asked again.
      EXPECT_EQ(r.query, "timeout=30");
    }
    if (r.path == "/1.0/events") {
      ++subscriptions;
      EXPECT_TRUE(r.websocket);
      EXPECT_EQ(r.query, "");
      // The subscription comes before the request that creates the operation.
      ASSERT_LT(i + 1, requests.size());
      // Only the very next request will do: an operation created before the subscription could
      // finish unseen. The assertion above keeps i + 1 within the list.
      EXPECT_TRUE(requests[i + 1].method == "POST" || requests[i + 1].method == "PUT" ||
                  requests[i + 1].method == "DELETE")
          << requests[i + 1].method << " " << requests[i + 1].path;
    }
  }
  // Create, start, exec, stop and delete make one operation each, so the way in use must appear
  // exactly five times and the other not at all.
  EXPECT_EQ(waits, long_poll ? 5 : 0);
  EXPECT_EQ(subscriptions, long_poll ? 0 : 5);
}

TEST_P(OperationWaitTest, AFailedOperationIsItsErrText) {
  Connect();
  daemon_.FailOperation("create", "Failed getting remote image info: not found");
  Error err;
  Printed([&] { err = client_.Create("ct1", "images", "nope/1"); });
  EXPECT_EQ(err.message(), "Failed getting remote image info: not found");
}

// Bool() runs each test with false and with true; the lambda turns the value into a readable
// suffix, which must be unique and hold only characters allowed in a test name.
INSTANTIATE_TEST_SUITE_P(LongPollAndEvents, OperationWaitTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LongPoll" : "Events"; });

TEST_F(IncusClientTest, EventStreamFailuresEndTheWait) {
  auto options = fake::Options();
  // Without the long poll the client has to follow operations through the events stream, where
  // both faults below strike.
  options.operation_wait = false;
  daemon_.SetOptions(options);
  Connect();
  fake::Fault refused;
  refused.path_prefix = "/1.0/events";
  refused.status = 403;
  refused.body = R"({"type":"error","error":"not authorized","error_code":403})";
  daemon_.AddFault(refused);
  Error err;
  Printed([&] { err = client_.Create("ct1", "images", "debian/bookworm"); });
  EXPECT_EQ(err.message(), "not authorized");
  // The subscription comes before the create, so when it is refused the create is never sent and
  // no instance is left behind.
  EXPECT_TRUE(RequestsTo("/1.0/instances").empty());

  fake::Fault dropped;
  dropped.path_prefix = "/1.0/events";
  dropped.kind = fake::Fault::Kind::kDropLater;
  dropped.after = 0;
  daemon_.AddFault(dropped);
  Printed([&] { err = client_.Create("ct2", "images", "debian/bookworm"); });
  // rfind() with position 0 matches only at the start, so this tests a prefix and leaves the
  // transport's own wording after the colon open.
  EXPECT_EQ(err.message().rfind("the events stream ended before the operation finished: ", 0), 0u)
      << err.message();
}

// What a request's failure looks like to the caller, for each kind of bad reply.
TEST_F(IncusClientTest, BadRepliesBecomeClearErrors) {
  Connect();
  using Kind = fake::Fault::Kind;
  // The rows go from the daemon's own error text to poorer sources: an empty text falls back to
  // the status phrase, a body that isn't JSON to the URL and status. Then come successful statuses
  // with an unusable body or operation record, and last connections that break before a whole
  // reply.
  struct Case {
    Kind kind;
    unsigned status;
    std::string body;
    std::string error;  // the whole message, or its start when it ends in '*'
  } cases[] = {
      {Kind::kErrorReply, 400,
       R"({"type":"error","error":"Invalid instance name","error_code":400})",
       "Invalid instance name"},
      {Kind::kErrorReply, 500, R"({"type":"error","error":""})", "Internal Server Error"},
      {Kind::kErrorReply, 500, "oops",
       "Failed to fetch http://unix.socket/1.0/instances: 500 Internal Server Error"},
      {Kind::kErrorReply, 404, "",
       "Failed to fetch http://unix.socket/1.0/instances: 404 Not Found"},
      {Kind::kErrorReply, 200, "<html>", "invalid reply to http://unix.socket/1.0/instances: *"},
      {Kind::kErrorReply, 202, R"({"type":"async","metadata":null})",
       "invalid operation record: not a JSON object"},
      {Kind::kErrorReply, 202, R"({"type":"async"})",
       "invalid operation record: not a JSON object"},
      {Kind::kErrorReply, 202, R"({"type":"async","metadata":{"status_code":103}})",
       "invalid operation record: no \"id\""},
      {Kind::kErrorReply, 202, R"({"type":"async","metadata":{"id":"x","status_code":"Running"}})",
       "invalid operation record: no numeric \"status_code\""},
      {Kind::kCloseMidReply, 0, "", "reading the reply from *"},
      {Kind::kDrop, 0, "", "reading the reply from *"},
  };
  for (const auto& c : cases) {
    fake::Fault fault;
    // Limited to the POST, so that the fault can't be used up by another request under the same
    // path.
    fault.method = "POST";
    fault.path_prefix = "/1.0/instances";
    fault.kind = c.kind;
    fault.status = c.status;
    fault.body = c.body;
    daemon_.AddFault(fault);
    Error err;
    Printed([&] { err = client_.Create("ct1", "images", "debian/bookworm"); });
    ASSERT_TRUE(err) << c.body;
    // back() needs a non-empty string, so every row must give an expected error. For "reading the
    // reply from *" the star is cut off and the 23 characters before it must start the message.
    if (c.error.back() == '*') {
      EXPECT_EQ(err.message().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
  }
}

TEST(IncusClientSocketTest, TheDaemonAbsentFailsTheConnect) {
  TempDir dir;
  ScopedEnv socket_env("INCUS_SOCKET", nullptr);
  ScopedEnv dir_env("INCUS_DIR", dir.path().c_str());
  IncusClient client;
  Error err = client.Connect();
  ASSERT_TRUE(err);
  // With no INCUS_SOCKET the path is built from INCUS_DIR, and the error names the plain
  // unix.socket although the user socket is absent too.
  EXPECT_EQ(err.message(), "connect " + (dir / "unix.socket") + ": No such file or directory");
  EXPECT_EQ(client.Client, nullptr);
}

TEST(IncusClientSocketTest, EnvironmentChoosesTheSocketAndProject) {
  TempDir dir;
  ::mkdir((dir / "incus").c_str(), 0755);
  fake::Daemon daemon(dir / "incus/unix.socket");
  {
    // INCUS_DIR, lexically cleaned; an empty INCUS_SOCKET counts as unset.
    ScopedEnv socket_env("INCUS_SOCKET", "");
    // Cleans to the "incus" directory made above. "sub" doesn't exist, so the path works only if
    // "sub/.." is removed as text; the kernel would fail to resolve it.
    ScopedEnv dir_env("INCUS_DIR", (dir.path() + "//incus/./sub/../").c_str());
    IncusClient client;
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ(daemon.Requests().back().query, "");
  }
  {
    // INCUS_SOCKET wins over INCUS_DIR.
    fake::Daemon other(dir / "other.socket");
    ScopedEnv socket_env("INCUS_SOCKET", other.socket_path().c_str());
    // INCUS_DIR still leads to a live daemon, so a successful Connect() alone would prove nothing;
    // the request counted at the other daemon does.
    ScopedEnv dir_env("INCUS_DIR", (dir / "incus").c_str());
    IncusClient client;
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ(other.Requests().size(), 1u);
  }
}

TEST(IncusClientSocketTest, TheUserSocketBringsTheUserProjectToEveryRequest) {
  TempDir dir;
  const std::string project = "user-" + std::to_string(::geteuid());
  fake::Options options;
  options.operation_wait = false;  // the events stream carries the project too
  options.project_required = project;
  // Only the user socket exists in this directory, so the client has to fall back to it, and with
  // it to a project named after the effective user, such as "user-1000" for uid 1000.
  fake::Daemon daemon(dir / "unix.socket.user", options);
  ScopedEnv socket_env("INCUS_SOCKET", nullptr);
  ScopedEnv dir_env("INCUS_DIR", dir.path().c_str());
  IncusClient client;
  {
    const ScopedConsoleSink quiet([](std::string_view) {});
    EXPECT_FALSE(client.Connect());
    EXPECT_FALSE(client.Create("ct1", "images", "debian/bookworm"));
    EXPECT_FALSE(client.Start("ct1"));
    EXPECT_FALSE(Succeeded(client.Exec("ct1", {"true"})));
  }
  int streams = 0;
  for (const auto& r : daemon.Requests()) {
    // The streams of an exec are the exception and carry no project. The events stream has no
    // "/websocket" in its path, so it goes to the other branch and must carry one.
    if (r.path.find("/websocket") != std::string::npos) {
      ++streams;
      EXPECT_FALSE(r.Query("project")) << r.path << "?" << r.query;
    } else {
      EXPECT_EQ(r.Query("project"), project) << r.method << " " << r.path;
    }
  }
  // All four belong to the single Exec. Counting them makes sure that the branch for streams was
  // really taken.
  EXPECT_EQ(streams, 4);
}

// A create whose reply was lost goes on in the daemon; the wait for the instance's operations
// finds it in the user's project (its URL carries the project) and follows it to its end, by the
// long poll and by the events stream. Without a running operation it asks once and is done.
TEST(IncusClientSocketTest, AwaitOperationsFollowsTheCreateInTheUserProject) {
  for (const bool long_poll : {true, false}) {
    SCOPED_TRACE(long_poll ? "long poll" : "events");
    TempDir dir;
    const std::string project = "user-" + std::to_string(::geteuid());
    fake::Options options;
    options.operation_wait = long_poll;
    options.project_required = project;
    fake::Daemon daemon(dir / "unix.socket.user", options);
    fake::Fault lost;
    lost.method = "POST";
    lost.path_prefix = "/1.0/instances";
    lost.kind = fake::Fault::Kind::kLoseReply;
    daemon.AddFault(lost);
    daemon.FinishOperationLate("create", 1, "/1.0/operations");
    ScopedEnv socket_env("INCUS_SOCKET", nullptr);
    ScopedEnv dir_env("INCUS_DIR", dir.path().c_str());
    IncusClient client;
    const ScopedConsoleSink quiet([](std::string_view) {});
    ASSERT_FALSE(client.Connect());
    // The create must look failed to the client, since its reply was lost, while its operation is
    // still open in the daemon: no instance exists yet on the next line.
    ASSERT_TRUE(client.Create("ct1", "images", "debian/bookworm"));
    EXPECT_TRUE(daemon.Instances().empty());

    EXPECT_FALSE(client.AwaitOperations("ct1"));
    // The instance is there now, so AwaitOperations returned only after the create had finished.
    EXPECT_EQ(daemon.Instances().count("ct1"), 1u);
    int lists = 0, waits = 0;
    for (const auto& r : daemon.Requests()) {
      // An exact comparison, so that a wait, whose path is longer, isn't counted as a list too.
      lists += r.path == "/1.0/operations" ? 1 : 0;
      waits += r.path.size() > 5 && r.path.compare(r.path.size() - 5, 5, "/wait") == 0 ? 1 : 0;
      EXPECT_EQ(r.Query("project"), project) << r.method << " " << r.path;
    }
    EXPECT_EQ(lists, 1);
    EXPECT_EQ(waits, long_poll ? 1 : 0);

    // Nothing runs on the instance any more: one question, no wait.
    daemon.ClearRequests();
    EXPECT_FALSE(client.AwaitOperations("ct1"));
    std::vector<std::string> plain;
    for (const auto& r : daemon.Requests()) {
      // Leaves out websocket requests, so that one expectation serves both passes, with or without
      // an events stream.
      if (!r.websocket) plain.push_back(r.method + " " + r.path + "?" + r.query);
    }
    EXPECT_EQ(plain,
              std::vector<std::string>{"GET /1.0/operations?recursion=1&project=" + project});
  }
}
