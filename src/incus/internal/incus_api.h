// The Incus REST API's wire formats: reply objects, operation records, event messages, and the
// percent-encoding of path segments and query values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "unix_http.h"

struct Operation {
  std::string id;
  int64_t status_code = 0;  // 200 or more: finished
  std::string err;          // non-empty when it failed
  nlohmann::json metadata;  // operation-specific results

  bool finished() const { return status_code >= 200; }
};

// The URL by which a request's target is named in messages.
std::string RequestUrl(const std::string& target);

// Applies the reply rules: returns the reply's "metadata" (null when absent), or the request's
// failure: the decoding error when the status is 200, else "Failed to fetch URL: STATUS", or the
// daemon's "error" text (its status's reason phrase when empty).
Result<nlohmann::json> DecodeReply(const std::string& url, const HttpResponse& response);

// Why a WebSocket upgrade on `url` failed when the daemon answered with an ordinary reply: the
// reply's error by the rules above, or, for a reply that is no error, that `what` was refused.
Error RefusedUpgrade(const std::string& url, const std::string& what, const HttpResponse& response);

// An operation record from a reply's or an event's "metadata".
Result<Operation> DecodeOperation(const nlohmann::json& record);

// The operation record carried by an event message, or nullopt for any other message.
std::optional<Operation> DecodeOperationEvent(std::string_view message);

std::string EscapePathSegment(std::string_view text);
std::string EscapeQueryValue(std::string_view text);
