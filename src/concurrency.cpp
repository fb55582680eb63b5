/*
 * Parses the KESTRUNE_CONCURRENCY setting, treating an unset variable like an empty one.
 */
#include "concurrency.h"

#include <cstdlib>
#include <string>

#include "console.h"

Result<int> ParseConcurrency(std::string_view value) {
  if (value.empty()) return 1;
  int n = 0;
  // At most two digits are accumulated, so n cannot overflow; "08" is refused for its leading
  // zero, "17" only by the range check.
  bool number = value.size() <= 2 && value.front() != '0';
  for (char c : value) {
    if (c < '0' || c > '9') number = false;
    if (number) n = n * 10 + (c - '0');
  }
  if (!number || n < 1 || n > kMaxConcurrency) {
    return Error::New("KESTRUNE_CONCURRENCY: " + Quote(value) + " is not a number from 1 to " +
                      std::to_string(kMaxConcurrency));
  }
  return n;
}

Result<int> ConcurrencyFromEnvironment() {
  const char* value = std::getenv("KESTRUNE_CONCURRENCY");
  return ParseConcurrency(value != nullptr ? value : "");
}
