/*
 * Feeds fixed statuses and JSON texts to the decoders and escapers, so no server is needed.
 * DecodeReply turns a status and body into a result or an error message. DecodeOperation does the
 * same for one parsed operation record, and DecodeOperationEvent looks for such a record in an
 * event's text, giving a false value when it finds none.
 */
#include "incus_api.h"

#include <gtest/gtest.h>

namespace {

HttpResponse Reply(unsigned status, std::string body) {
  return HttpResponse{status, ReasonPhrase(status), std::move(body)};
}

}  // namespace

TEST(DecodeReplyTest, FollowsTheReplyRules) {
  const std::string url = "http://unix.socket/1.0/instances";
  // A non-empty "error" in a JSON object is used as it stands. An empty or missing one falls back
  // to the reason phrase, so 403 gives "Forbidden", while 520 gives "HTTP status 520". A failed
  // reply whose body is not a JSON object, such as [1], names the URL and status instead.
  struct Case {
    unsigned status;
    std::string body;
    std::string error;  // empty: success
  } cases[] = {
      {200, R"({"type":"sync","metadata":{"a":1}})", ""},
      {202, R"({"type":"async","metadata":{"id":"x"}})", ""},
      {200, R"({"metadata":null})", ""},
      {404, R"({"type":"error","error":"Instance not found","error_code":404})", "Instance not found"},
      {500, R"({"type":"error","error":""})", "Internal Server Error"},
      {403, R"({"type":"error"})", "Forbidden"},
      {520, R"({"type":"error"})", "HTTP status 520"},
      {404, "404 page not found\n", "Failed to fetch http://unix.socket/1.0/instances: 404 Not Found"},
      {502, "", "Failed to fetch http://unix.socket/1.0/instances: 502 Bad Gateway"},
      {500, "[1]", "Failed to fetch http://unix.socket/1.0/instances: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    auto result = DecodeReply(url, Reply(c.status, c.body));
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.body << ": " << result.error().message();
    } else {
      EXPECT_EQ(result.error().message(), c.error) << c.body;
    }
  }
}

TEST(DecodeReplyTest, DecodingErrorsUnderStatus200NameTheUrl) {
  for (const std::string body : {"", "not json", "[1,2]", "\"text\"", R"({"type":7})"}) {
    auto result = DecodeReply("http://unix.socket/1.0", Reply(200, body));
    ASSERT_FALSE(result.ok()) << body;
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // detail after it free.
    EXPECT_EQ(result.error().message().rfind("invalid reply to http://unix.socket/1.0: ", 0), 0u)
        << result.error().message();
  }
}

TEST(DecodeOperationTest, ReadsRecordsAndRejectsWrongShapes) {
  auto op = DecodeOperation(nlohmann::json::parse(
      R"({"id":"abc","status_code":200,"err":"","metadata":{"return":3}})"));
  ASSERT_TRUE(op.ok());
  EXPECT_EQ(op->id, "abc");
  EXPECT_TRUE(op->finished());
  EXPECT_EQ(op->metadata["return"], 3);

  // Status 103 counts as unfinished, and an absent err reads as empty.
  auto running = DecodeOperation(nlohmann::json::parse(R"({"id":"abc","status_code":103})"));
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->finished());
  EXPECT_TRUE(running->err.empty());

  // The id must be a non-empty string and status_code a number; err may be absent but not a
  // number.
  for (const char* bad : {R"(null)", R"([])", R"({"status_code":200})",
                          R"({"id":"","status_code":200})", R"({"id":"a","status_code":"200"})",
                          R"({"id":"a"})", R"({"id":"a","status_code":200,"err":5})",
                          R"({"id":7,"status_code":200})"}) {
    auto result = DecodeOperation(nlohmann::json::parse(bad));
    ASSERT_FALSE(result.ok()) << bad;
    EXPECT_EQ(result.error().message().rfind("invalid operation record: ", 0), 0u);
  }
}

TEST(DecodeOperationEventTest, TakesOnlyOperationEvents) {
  EXPECT_TRUE(DecodeOperationEvent(
      R"({"type":"operation","metadata":{"id":"a","status_code":200,"err":""}})"));
  EXPECT_FALSE(DecodeOperationEvent(R"({"type":"logging","metadata":{"id":"a","status_code":200}})"));
  // A record without an id is dropped, just like text that isn't JSON.
  EXPECT_FALSE(DecodeOperationEvent(R"({"type":"operation","metadata":{"status_code":200}})"));
  EXPECT_FALSE(DecodeOperationEvent("not json"));
  EXPECT_FALSE(DecodeOperationEvent(""));
}

TEST(EscapeTest, EncodesEverythingButUnreservedCharacters) {
  EXPECT_EQ(EscapeQueryValue("/root/a b?c&d#e%f+g.deb"),
            "%2Froot%2Fa%20b%3Fc%26d%23e%25f%2Bg.deb");
  EXPECT_EQ(EscapePathSegment("kestrune-test-1a2b3c4d"), "kestrune-test-1a2b3c4d");
  EXPECT_EQ(EscapePathSegment("a/b"), "a%2Fb");
  // Bytes are encoded as unsigned values with two digits, so 0x0A keeps its leading zero.
  EXPECT_EQ(EscapeQueryValue("\xff\n"), "%FF%0A");
}
