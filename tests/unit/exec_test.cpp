// Exec and Push against the fake daemon: what is sent, what is printed, what is returned.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "client_fixture.h"

using nlohmann::json;

namespace {

// Each test starts with a connected client and one running instance, "ct1", scripts what the fake
// daemon answers, then compares the printed text, the returned result and the recorded requests.
class ExecTest : public ClientFixture {
 protected:
  void SetUp() override {
    Connect();
    AddRunning("ct1");
    // Drops the requests made by the setup itself, so that tests can count their own.
    daemon_.ClearRequests();
  }

  // Makes every command behave as `result`, recording the command vectors.
  void Script(fake::ExecResult result) {
    // The result is captured by copy because the handler is called long after Script has returned.
    daemon_.SetExecHandler([this, result](const std::string&, const std::string&,
                                          const std::vector<std::string>& argv) {
      std::lock_guard lock(mu_);
      commands_.push_back(argv);
      return result;
    });
  }

  // Returns a copy taken under the lock, so the caller can walk it while the handler goes on
  // adding.
  std::vector<std::vector<std::string>> Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }

  std::mutex mu_;
  // Guarded by mu_ and never cleared: it grows across all Script calls of one test.
  std::vector<std::vector<std::string>> commands_;
};

fake::ExecResult Outcome(std::string out, std::string err, int status) {
  fake::ExecResult r;
  r.out.data = std::move(out);
  r.err.data = std::move(err);
  r.exit_code = status;
  return r;
}

// `size` bytes from an alphabet of its own (`base` to `base`+15), not periodic.
std::string Pattern(size_t size, char base, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  // The mask leaves 0 to 15: base 'a' gives 'a' to 'p' and base 'A' gives 'A' to 'P', two ranges
  // that don't overlap.
  for (auto& c : s) c = static_cast<char>(base + (gen() & 15));
  return s;
}

}  // namespace

TEST_F(ExecTest, SendsTheCommandUnderTheTimeLimit) {
  Script(Outcome("/usr/bin/apt\n", "", 0));
  std::string out = Printed([&] {
    EXPECT_FALSE(Succeeded(client_.Exec("ct1", {"which", "apt"})));
  });
  EXPECT_EQ(out, "$ which apt\n/usr/bin/apt\n\n");
  auto posts = RequestsTo("/1.0/instances/ct1/exec");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].headers.at("content-type"), "application/json");
  // Both sides are parsed, so key order and spacing don't matter. The timeout arguments end the
  // command after 120 seconds and kill it 5 seconds later if it is still there.
  EXPECT_EQ(json::parse(posts[0].body), json::parse(R"({
    "command": ["/usr/bin/timeout", "-k", "5", "120", "which", "apt"],
    "wait-for-websocket": true, "interactive": false, "environment": null, "width": 0,
    "height": 0, "record-output": false, "user": 0, "group": 0, "cwd": ""})"));
  // Four streams, addressed by secret alone.
  int streams = 0;
  for (const auto& r : daemon_.Requests()) {
    if (r.path.find("/websocket") == std::string::npos) continue;
    ++streams;
    EXPECT_TRUE(r.websocket);
    EXPECT_EQ(r.path.rfind("/1.0/operations/", 0), 0u);
    EXPECT_TRUE(r.Query("secret"));
    // Without an '&' the query has a single parameter, the secret.
    EXPECT_EQ(r.query.find('&'), std::string::npos);
  }
  EXPECT_EQ(streams, 4);
}

// The command line is printed in every case, the output and a blank line only for status 0. So
// "hi" with status 0 prints "$ echo hi", "hi" and an empty line, while "E: oops" with status 100
// prints just the command line and is handed back in the result. A nonzero status is a successful
// call; Succeeded() is what turns it into an error.
TEST_F(ExecTest, PrintsOutputOnSuccessAndReturnsItWithTheStatus) {
  struct Case {
    std::vector<std::string> command;
    fake::ExecResult result;
    std::string printed;
    int status;
    std::string output;
  } cases[] = {
      {{"true"}, Outcome("", "", 0), "$ true\n\n", 0, ""},
      {{"echo", "hi"}, Outcome("hi\n", "", 0), "$ echo hi\nhi\n\n", 0, "hi\n"},
      {{"warn"}, Outcome("", "warning: x\n", 0), "$ warn\nwarning: x\n\n", 0, "warning: x\n"},
      {{"bash", "-c", "--", "echo a b | tee f"},
       Outcome("a b\n", "", 0),
       "$ bash -c -- echo a b | tee f\na b\n\n",
       0,
       "a b\n"},
      {{}, Outcome("", "", 0), "$ \n\n", 0, ""},
      {{"false"}, Outcome("", "", 1), "$ false\n", 1, ""},
      {{"apt-get", "install"},
       Outcome("E: oops\n", "", 100),
       "$ apt-get install\n",
       100,
       "E: oops\n"},
      {{"neg"}, Outcome("x", "", -1), "$ neg\n", -1, "x"},
      {{"sleep", "200"}, Outcome("partial", "", 124), "$ sleep 200\n", 124, "partial"},
  };
  for (auto& c : cases) {
    Script(c.result);
    std::optional<Result<CommandResult>> result;
    std::string out = Printed([&] { result = client_.Exec("ct1", c.command); });
    EXPECT_EQ(out, c.printed);
    ASSERT_TRUE(result->ok()) << c.printed << result->error().message();
    EXPECT_EQ((*result)->status, c.status) << c.printed;
    EXPECT_EQ((*result)->succeeded(), c.status == 0) << c.printed;
    EXPECT_EQ((*result)->output.String(), c.output) << c.printed;
    const Error succeeded = Succeeded(*result);
    EXPECT_EQ(succeeded.message(),
              c.status == 0 ? "" : "the command exited with status " + std::to_string(c.status));
  }
  auto commands = Commands();
  ASSERT_EQ(commands.size(), std::size(cases));
  // The arguments are joined with spaces for printing only: "echo a b | tee f" must reach the
  // daemon as one element.
  EXPECT_EQ(commands[3], (std::vector<std::string>{"/usr/bin/timeout", "-k", "5", "120", "bash",
                                                   "-c", "--", "echo a b | tee f"}));
  // An empty command is still sent, as the bare timeout prefix.
  EXPECT_EQ(commands[4], (std::vector<std::string>{"/usr/bin/timeout", "-k", "5", "120"}));
}

// Unlike a nonzero exit, these leave no status to return: the operation itself failed, or its
// return value is absent or not a number. The call then yields an error instead of a result.
TEST_F(ExecTest, OperationFaultsEndTheCall) {
  using Return = fake::ExecResult::Return;
  struct Case {
    fake::ExecResult result;
    std::string error;
  } cases[3];
  cases[0].result.operation_err = "Command not found";
  cases[0].error = "Command not found";
  cases[1].result.return_field = Return::kMissing;
  cases[1].error = "the command finished without an exit status";
  cases[2].result.return_field = Return::kText;
  cases[2].error = "the command's exit status is not a number";
  for (auto& c : cases) {
    // Gives the stream something to carry, so the check below proves that it is withheld when the
    // call fails.
    c.result.out.data = "output that is never shown";
    Script(c.result);
    Error err;
    std::string out = Printed([&] { err = client_.Exec("ct1", {"x"}).error(); });
    EXPECT_EQ(out, "$ x\n");
    EXPECT_EQ(err.message(), c.error);
  }
}

// The daemon fails the operation of a command that exited 126 or 127, and keeps the status in
// its record: the command ran and exited, it was not a failure to run or follow it, and its
// output is kept.
TEST_F(ExecTest, AProgramNotFoundOrNotRunRanAndExitedWithItsStatus) {
  struct Case {
    int status;
    std::string err;
  } cases[] = {
      {127, "timeout: failed to run command 'zypper': No such file or directory\n"},
      {126, "timeout: failed to run command 'zypper': Permission denied\n"},
  };
  // Runs both cases twice, with the daemon's operation_wait option on and then off, and expects
  // the same result either way.
  for (bool events : {false, true}) {
    fake::Options options;
    options.operation_wait = !events;
    daemon_.SetOptions(options);
    Connect();
    for (const Case& c : cases) {
      fake::ExecResult outcome = Outcome("", c.err, c.status);
      // An operation error ended the call in OperationFaultsEndTheCall; here it comes with exit
      // code 126, and the status has to win.
      outcome.operation_err =
          c.status == 126 ? std::optional<std::string>("Command not executable") : std::nullopt;
      Script(outcome);
      std::optional<Result<CommandResult>> result;
      std::string out = Printed([&] { result = client_.Exec("ct1", {"zypper", "--version"}); });
      EXPECT_EQ(out, "$ zypper --version\n");
      ASSERT_TRUE(result->ok()) << "events: " << events << ": " << result->error().message();
      EXPECT_EQ((*result)->status, c.status);
      EXPECT_EQ((*result)->output.String(), c.err);
    }
  }
}

TEST_F(ExecTest, RequestAndStreamFailures) {
  Error err;
  Printed([&] { err = client_.Exec("gone", {"true"}).error(); });
  EXPECT_EQ(err.message(),
            "Failed to fetch instance \"gone\" in project \"default\": Instance not found");

  Script(Outcome("x", "", 0));
  fake::Fault refused;
  refused.websocket = true;
  // The fault hits a single stream. The exec request is still accepted, so the command line has
  // been printed by the time the call fails.
  refused.exec_stream = "1";
  refused.status = 403;
  refused.body = R"({"type":"error","error":"not authorized","error_code":403})";
  daemon_.AddFault(refused);
  std::string out = Printed([&] { err = client_.Exec("ct1", {"true"}).error(); });
  EXPECT_EQ(out, "$ true\n");
  EXPECT_EQ(err.message(), "not authorized");

  // The body is no longer a JSON error, so there is no daemon message to pass on and the error is
  // built from the URL and the status line.
  fake::Fault garbage = refused;
  garbage.status = 502;
  garbage.body = "bad gateway";
  daemon_.AddFault(garbage);
  Printed([&] { err = client_.Exec("ct1", {"true"}).error(); });
  EXPECT_EQ(err.message().rfind("Failed to fetch http://unix.socket/1.0/operations/", 0), 0u)
      << err.message();
  EXPECT_NE(err.message().find("/websocket: 502 Bad Gateway"), std::string::npos);
  // The secret travels in the query of the stream's URL, so the message may show the path but must
  // leave out the query.
  EXPECT_EQ(err.message().find("secret"), std::string::npos) << "secrets are never shown";
}

TEST_F(ExecTest, AStreamHandshakeThatIsNeverAnsweredTimesOut) {
  Script(Outcome("x", "", 0));
  fake::Fault hang;
  hang.websocket = true;
  hang.exec_stream = "2";
  // The daemon holds the handshake open without a reply, so the call returns only because the
  // client gives up waiting.
  hang.kind = fake::Fault::Kind::kHang;
  daemon_.AddFault(hang);
  Error err;
  Printed([&] { err = client_.Exec("ct1", {"true"}).error(); });
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no answer from the daemon in time"), std::string::npos)
      << err.message();
  EXPECT_EQ(err.message().find("secret"), std::string::npos);
}

TEST_F(ExecTest, EveryWayAStreamEndsKeepsWhatItCarried) {
  for (auto end : {fake::StreamEnd::kTextMessage, fake::StreamEnd::kNormalClose,
                   fake::StreamEnd::kAbruptDrop}) {
    auto result = Outcome("out\n", "err\n", 3);
    // Both streams end the same way, and neither the output nor the status may be lost, even when
    // the connection drops without a close.
    result.out.end = end;
    result.err.end = end;
    Script(result);
    std::optional<Result<CommandResult>> ran;
    Printed([&] { ran = client_.Exec("ct1", {"x"}); });
    ASSERT_TRUE(ran->ok()) << ran->error().message();
    EXPECT_EQ((*ran)->status, 3);
    const std::string output = (*ran)->output.String();
    // Nothing orders the two streams against each other, so either may come first, but neither
    // text may be split or missing.
    EXPECT_TRUE(output == "out\nerr\n" || output == "err\nout\n")
        << static_cast<int>(end) << ": " << output;
  }
}

TEST_F(ExecTest, InterleavedOutputKeepsEveryByteInOrder) {
  // 50 MB on each stream at once, each from its own alphabet, so either can be picked out of
  // the one buffer again.
  const std::string out = Pattern(50'000'000, 'a', 1);
  const std::string err = Pattern(50'000'000, 'A', 2);
  // A nonzero status keeps these 100 MB from being printed; they are checked through the result.
  Script(Outcome(out, err, 1));
  std::optional<Result<CommandResult>> result;
  Printed([&] { result = client_.Exec("ct1", {"noisy"}); });
  ASSERT_TRUE(result->ok()) << result->error().message();
  EXPECT_EQ((*result)->status, 1);
  const std::string all = (*result)->output.String();
  // Comparing sizes first catches lost or repeated bytes before the streams are separated.
  ASSERT_EQ(all.size(), out.size() + err.size());
  std::string got_out, got_err;
  got_out.reserve(out.size());
  got_err.reserve(err.size());
  // The letters of standard error, 'A' to 'P', all sort below 'a', so one comparison tells which
  // stream a byte came from. Appending keeps each stream's order.
  for (char c : all) (c >= 'a' ? got_out : got_err) += c;
  // EXPECT_TRUE on the comparison, not EXPECT_EQ, which would print both 50 MB strings on a
  // mismatch.
  EXPECT_TRUE(got_out == out);
  EXPECT_TRUE(got_err == err);
}

TEST_F(ExecTest, ASilentStreamDoesNotHoldUpTheOther) {
  // Standard error stays open and silent while 64 MB, far more than the socket buffers hold,
  // go over standard output; the command only ends once that output has been read.
  auto result = Outcome("", "", 0);
  result.out.data = std::string(1 << 20, 'o');
  // 1 MiB sent 64 times makes 67,108,864 bytes without building them all in memory on the daemon's
  // side of the script.
  result.out.repeat = 64;
  result.err.data = "done\n";
  // Standard error speaks only after standard output is through. A client that read the streams
  // one after the other, standard error first, would wait forever.
  result.err.after_other = true;
  result.exit_code = 5;
  Script(result);
  std::optional<Result<CommandResult>> ran;
  Printed([&] { ran = client_.Exec("ct1", {"x"}); });
  ASSERT_TRUE(ran->ok()) << ran->error().message();
  EXPECT_EQ((*ran)->status, 5);
  const std::string output = (*ran)->output.String();
  // The 5 extra bytes are "done" and its newline, and the next check expects them at the very end.
  EXPECT_EQ(output.size(), (64u << 20) + 5);
  EXPECT_EQ(output.substr(output.size() - 5), "done\n");
}

using PushTest = ExecTest;

TEST_F(PushTest, StreamsTheFileWithOwnerAndMode) {
  const std::string source = dir_ / "kestrune_1.1_amd64.deb";
  std::string content = Pattern(3'000'000, 'a', 7);
  // A zero byte inside the content would cut the file short wherever it was handled as a C string.
  content[100] = '\0';
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Push opens it.
  std::ofstream(source, std::ios::binary) << content;
  std::string out =
      Printed([&] { EXPECT_FALSE(client_.Push("ct1", source, "/root/kestrune_1.1_amd64.deb")); });
  EXPECT_EQ(out, "cp " + source + " ct1/root/kestrune_1.1_amd64.deb\n");
  auto posts = RequestsTo("/1.0/instances/ct1/files");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].headers.at("x-incus-uid"), "0");
  EXPECT_EQ(posts[0].headers.at("x-incus-gid"), "0");
  EXPECT_EQ(posts[0].headers.at("x-incus-mode"), "0644");
  // These three headers must be absent altogether, not merely empty.
  EXPECT_EQ(posts[0].headers.count("content-type"), 0u);
  EXPECT_EQ(posts[0].headers.count("x-incus-type"), 0u);
  EXPECT_EQ(posts[0].headers.count("x-incus-write"), 0u);
  EXPECT_TRUE(daemon_.Instances().at("ct1").files.at("/root/kestrune_1.1_amd64.deb") == content);
}

TEST_F(PushTest, DestinationsWithAwkwardCharactersArriveIntact) {
  const std::string source = dir_ / "pkg";
  std::ofstream(source) << "x";
  // Most of these characters mean something in a URL. Left unescaped, the '&' in "/root/a&b=c.deb"
  // would end the path parameter at "/root/a", and a '+' could be read as a space.
  for (const std::string name : {"a b.deb", "a?b.deb", "a&b=c.deb", "a#b.deb", "100%.deb",
                                 "a+b.deb", "caf\xc3\xa9.deb", "quote\"d.deb"}) {
    const std::string destination = "/root/" + name;
    Printed([&] { EXPECT_FALSE(client_.Push("ct1", source, destination)) << name; });
    // Requests pile up over the loop, so the last one belongs to this name.
    EXPECT_EQ(RequestsTo("/1.0/instances/ct1/files").back().Query("path"), destination);
    EXPECT_EQ(daemon_.Instances().at("ct1").files.count(destination), 1u) << name;
  }
}

// The two sources fail at different steps: the missing file can't be opened, while the directory
// opens and fails on the first read. The message names the step.
TEST_F(PushTest, AnUnreadableSourceSendsNothing) {
  struct Case {
    std::string source, error;
  } cases[] = {
      {dir_ / "missing.deb", "error reading " + (dir_ / "missing.deb") + ": open " +
                                 (dir_ / "missing.deb") + ": no such file or directory"},
      {dir_.path(), "error reading " + dir_.path() + ": read " + dir_.path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    Error err;
    std::string out = Printed([&] { err = client_.Push("ct1", c.source, "/root/x"); });
    // The copy line is printed even though the source turns out to be unreadable.
    EXPECT_EQ(out, "cp " + c.source + " ct1/root/x\n");
    EXPECT_EQ(err.message(), c.error);
    ASSERT_NE(err.cause(), nullptr);
  }
  // Checked once after both cases: a source that can't be read must not lead to a file request at
  // all.
  EXPECT_TRUE(RequestsTo("/1.0/instances/ct1/files").empty());
}

TEST_F(PushTest, TheDaemonsRefusalIsReturned) {
  const std::string source = dir_ / "pkg";
  std::ofstream(source) << "x";
  Error err;
  Printed([&] { err = client_.Push("gone", source, "/root/pkg"); });
  // The source is readable here, so the error is the daemon's own text, passed on without a
  // prefix.
  EXPECT_EQ(err.message(),
            "Failed to fetch instance \"gone\" in project \"default\": Instance not found");
}
