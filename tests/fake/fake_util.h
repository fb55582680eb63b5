// Small helpers of the fake daemon: URL decoding, identifiers and timestamps.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace fake {

// Percent-decodes `text`; with `plus_is_space`, '+' becomes a blank (query values).
std::string PercentDecode(const std::string& text, bool plus_is_space = false);

// The raw "key=value" pairs of a query string, decoded.
std::vector<std::pair<std::string, std::string>> ParseQuery(const std::string& query);

// The segments of a raw path ("/1.0/instances/a%2Fb" gives "1.0", "instances", "a/b").
std::vector<std::string> PathSegments(const std::string& raw_path);

// A random identifier in the form of a version-4 UUID.
std::string RandomUuid();
// `bytes` random bytes as lower-case hex.
std::string RandomHex(int bytes);

// The current time in RFC 3339 form with nanoseconds, in UTC.
std::string NowText();

}  // namespace fake
