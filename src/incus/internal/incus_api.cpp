/*
 * Turns the daemon's HTTP replies and event messages into JSON values, operation records or
 * errors, and percent-encodes text for request targets. DecodeReply judges a whole reply and hands
 * back its metadata, which DecodeOperation then checks field by field; DecodeOperationEvent goes
 * from raw message to record in one call. Nothing here keeps state between calls, so the order of
 * calls is free.
 */
#include "incus_api.h"

#include <boost/algorithm/hex.hpp>
#include <cmath>
#include <iterator>

using nlohmann::json;

namespace {

// Parses `text` as JSON; on failure stores the parser's message.
std::optional<json> ParseJson(std::string_view text, std::string* message) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = what.find("] "); what.starts_with("[json.") && pos != std::string::npos) {
      // For "[json.x] bad", `pos` is 7, the index of the bracket; erasing 9 characters takes the
      // space too and leaves "bad".
      what.erase(0, pos + 2);
    }
    *message = what;
    return std::nullopt;
  }
}

// `cause` is used for status 200 alone. With another status the body is often not the daemon's
// JSON, so the status says more: "502 Bad Gateway".
Error DecodingError(const std::string& url, const HttpResponse& response,
                    const std::string& cause) {
  if (response.status == 200) return Error::New("invalid reply to " + url + ": " + cause);
  std::string status = std::to_string(response.status);
  if (!response.reason.empty()) status += " " + response.reason;
  return Error::New("Failed to fetch " + url + ": " + status);
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string RequestUrl(const std::string& target) { return "http://unix.socket" + target; }

// The body's "type" decides between success and failure, not the HTTP status: a 404 whose JSON
// object has no "type" still yields its metadata.
Result<json> DecodeReply(const std::string& url, const HttpResponse& response) {
  std::string cause;
  auto reply = ParseJson(response.body, &cause);
  if (!reply) return DecodingError(url, response, cause);
  if (!reply->is_object()) return DecodingError(url, response, "the reply is not a JSON object");
  auto type = reply->find("type");
  if (type != reply->end() && !type->is_string()) {
    return DecodingError(url, response, "\"type\" is not a text");
  }
  if (type != reply->end() && *type == "error") {
    auto text = reply->find("error");
    // An "error" that is missing, empty or not a string falls through to the reason phrase, then
    // to the bare status number, so the message is not blank.
    if (text != reply->end() && text->is_string() && !text->get<std::string>().empty()) {
      return Error::New(text->get<std::string>(), ErrorKind::kDaemon);
    }
    if (!response.reason.empty()) return Error::New(response.reason, ErrorKind::kDaemon);
    return Error::New("HTTP status " + std::to_string(response.status), ErrorKind::kDaemon);
  }
  auto metadata = reply->find("metadata");
  if (metadata == reply->end()) return json();
  return std::move(*metadata);
}

Error RefusedUpgrade(const std::string& url, const std::string& what,
                     const HttpResponse& response) {
  auto reply = DecodeReply(url, response);
  // A reply that decodes well is still a failure here, because an upgrade was wanted.
  if (!reply.ok()) return reply.error();
  return Error::New("the daemon refused " + what + " (HTTP status " +
                    std::to_string(response.status) + ")");
}

Result<Operation> DecodeOperation(const json& record) {
  auto invalid = [](const std::string& why) {
    return Error::New("invalid operation record: " + why);
  };
  if (!record.is_object()) return invalid("not a JSON object");
  Operation op;
  auto id = record.find("id");
  if (id == record.end() || !id->is_string() || id->get<std::string>().empty()) {
    return invalid("no \"id\"");
  }
  op.id = id->get<std::string>();
  auto code = record.find("status_code");
  if (code == record.end() || !code->is_number()) return invalid("no numeric \"status_code\"");
  if (code->is_number_float()) {
    const double value = code->get<double>();
    // Converting a double outside the int64_t range is undefined, so the value is bounded before
    // the cast. The cast cuts fractions: 199.9 becomes 199, which is not finished.
    if (!std::isfinite(value) || std::fabs(value) > 1e15)
      return invalid("\"status_code\" out of range");
    op.status_code = static_cast<int64_t>(value);
  } else if (code->is_number_unsigned() && code->get<uint64_t>() > INT64_MAX) {
    // Clamping keeps a huge code positive, and so finished; a plain conversion could turn it
    // negative.
    op.status_code = INT64_MAX;
  } else {
    op.status_code = code->get<int64_t>();
  }
  auto err = record.find("err");
  // A null "err" counts as absent and leaves op.err empty, which means no failure.
  if (err != record.end() && !err->is_null()) {
    if (!err->is_string()) return invalid("\"err\" is not a text");
    op.err = err->get<std::string>();
  }
  auto metadata = record.find("metadata");
  if (metadata != record.end()) op.metadata = *metadata;
  return op;
}

// Bad JSON and malformed records give nullopt as well, so a caller cannot tell them from events of
// other types.
std::optional<Operation> DecodeOperationEvent(std::string_view message) {
  std::string ignored;
  auto event = ParseJson(message, &ignored);
  if (!event || !event->is_object()) return std::nullopt;
  auto type = event->find("type");
  if (type == event->end() || *type != "operation") return std::nullopt;
  auto metadata = event->find("metadata");
  if (metadata == event->end()) return std::nullopt;
  auto op = DecodeOperation(*metadata);
  if (!op.ok()) return std::nullopt;
  return std::move(op).value();
}

std::string EscapePathSegment(std::string_view text) { return EscapeQueryValue(text); }

std::string EscapeQueryValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char& c : text) {
    if (IsUnreserved(static_cast<unsigned char>(c))) {
      out += c;
    } else {
      out += '%';
      // Writes two uppercase digits for each byte: a space becomes %20, a slash %2F, and a
      // two-byte UTF-8 character two such groups.
      boost::algorithm::hex(&c, &c + 1, std::back_inserter(out));
    }
  }
  return out;
}
