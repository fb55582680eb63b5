/*
 * Turns request targets into decoded text and makes the ids and timestamps that go the other way.
 * Query strings and paths are split on their raw separators first and decoded piece by piece, so
 * an escaped separator stays inside its value. The random texts draw on one generator shared by
 * the whole process; the other functions keep no state.
 */
#include "fake_util.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

namespace fake {
namespace {

// Returns -1 for a character that is no hex digit, which PercentDecode takes as "not an escape".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint64_t RandomWord() {
  // The lock is needed because each draw changes the generator's state, and callers may be on
  // different threads.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return rng();
}

}  // namespace

std::string PercentDecode(const std::string& text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two characters after the '%'; a cut-off or malformed one, such as "%4" or
    // "%zz", is copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Only a literal '+' can become a space: "%2B" was decoded above and stays '+'.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(start, end - start);
    if (!item.empty()) {
      // Only the first '=' separates, so "a=b=c" gives "a" and "b=c". Repeated keys all stay, in
      // order.
      size_t eq = item.find('=');
      if (eq == std::string::npos) {
        pairs.emplace_back(PercentDecode(item, true), "");
      } else {
        pairs.emplace_back(PercentDecode(item.substr(0, eq), true),
                           PercentDecode(item.substr(eq + 1), true));
      }
    }
    start = end + 1;
  }
  return pairs;
}

std::vector<std::string> PathSegments(const std::string& raw_path) {
  std::vector<std::string> segments;
  if (raw_path.empty() || raw_path[0] != '/') return segments;
  size_t start = 1;
  while (start <= raw_path.size()) {
    size_t end = raw_path.find('/', start);
    if (end == std::string::npos) end = raw_path.size();
    segments.push_back(PercentDecode(raw_path.substr(start, end - start)));
    start = end + 1;
  }
  // A trailing slash otherwise leaves an empty last segment: "/a/" gives "a" and "".
  if (segments.size() == 1 && segments[0].empty()) segments.clear();  // "/"
  return segments;
}

std::string RandomUuid() {
  uint64_t a = RandomWord();
  uint64_t b = RandomWord();
  // Sets the version digit to 4; the next line sets the top two bits to binary 10, the UUID
  // variant.
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return text;
}

std::string RandomHex(int bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  uint64_t word = 0;
  for (int i = 0; i < bytes; ++i) {
    // One word serves eight bytes, so 10 bytes take two draws and give 20 digits.
    if (i % 8 == 0) word = RandomWord();
    unsigned byte = static_cast<unsigned>(word & 0xff);
    word >>= 8;
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
  }
  return out;
}

std::string NowText() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  // The remainder keeps only the part below one second, zero-padded to nine digits.
  long long nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() %
      1000000000LL;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
  return text;
}

}  // namespace fake
