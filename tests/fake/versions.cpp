/*
 * Orders version strings as dpkg does and fills in query formats. CompareVersions splits both
 * versions with SplitVersion and lets the epoch decide first, then the version and last the
 * release, these two through CompareFragment. Formatted replaces the fields of a table in a
 * format, and RpmFields builds such a table under rpm's field names. No state is shared between
 * calls.
 */
#include "versions.h"

#include <cctype>
#include <cstdlib>

namespace fake {

namespace {

// dpkg's order of version strings, for the part of a version without its epoch: runs of
// non-digits compare character by character (letters before other characters, '~' before
// everything, even the end), runs of digits by their value.
int CharOrder(char c) {
  if (std::isdigit(static_cast<unsigned char>(c))) return 0;
  if (std::isalpha(static_cast<unsigned char>(c))) return c;
  if (c == '~') return -1;
  // The 256 lifts other characters above the letters: '+' becomes 43 + 256 = 299, while 'z' stays
  // at 122.
  return c ? c + 256 : 0;
}

int CompareFragment(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    int first_diff = 0;
    // Goes on while either side has a non-digit, so 1.0~rc1 against 1.0 compares '~' (-1) with the
    // end (0) and comes out older.
    while ((i < a.size() && !std::isdigit(static_cast<unsigned char>(a[i]))) ||
           (j < b.size() && !std::isdigit(static_cast<unsigned char>(b[j])))) {
      const int ac = i < a.size() ? CharOrder(a[i]) : 0;
      const int bc = j < b.size() ? CharOrder(b[j]) : 0;
      if (ac != bc) return ac - bc;
      ++i, ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    while (i < a.size() && j < b.size() && std::isdigit(static_cast<unsigned char>(a[i])) &&
           std::isdigit(static_cast<unsigned char>(b[j]))) {
      // Kept back until both runs end, because a longer run is the larger number: for 10 against 9
      // this is negative, yet the left-over 0 returns 1 below.
      if (!first_diff) first_diff = a[i] - b[j];
      ++i, ++j;
    }
    if (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i]))) return 1;
    if (j < b.size() && std::isdigit(static_cast<unsigned char>(b[j]))) return -1;
    if (first_diff) return first_diff;
  }
  return 0;
}

}  // namespace

Evr SplitVersion(const std::string& full) {
  Evr evr;
  std::string rest = full;
  if (const size_t colon = rest.find(':'); colon != std::string::npos) {
    evr.epoch = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
  }
  const size_t dash = rest.rfind('-');
  evr.version = rest.substr(0, dash);
  if (dash != std::string::npos) evr.release = rest.substr(dash + 1);
  return evr;
}

int CompareVersions(const std::string& a, const std::string& b) {
  const Evr x = SplitVersion(a), y = SplitVersion(b);
  // A missing epoch is an empty string, which atol reads as 0, so 1.0 and 0:1.0 are the same
  // version.
  const long ex = std::atol(x.epoch.c_str()), ey = std::atol(y.epoch.c_str());
  if (ex != ey) return ex < ey ? -1 : 1;
  if (int c = CompareFragment(x.version, y.version)) return c;
  return CompareFragment(x.release, y.release);
}

std::string Formatted(std::string format, const std::map<std::string, std::string>& fields) {
  for (const auto& [field, value] : fields) {
    // The search resumes behind the inserted value, so a value that contains its own field name
    // cannot loop for ever.
    for (size_t at = format.find(field); at != std::string::npos;
         at = format.find(field, at + value.size())) {
      format.replace(at, field.size(), value);
    }
  }
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '\\' && i + 1 < format.size() && format[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::map<std::string, std::string> RpmFields(const std::string& version) {
  const Evr evr = SplitVersion(version);
  return {{"%{EPOCH}", evr.epoch.empty() ? "(none)" : evr.epoch},
          {"%{VERSION}", evr.version},
          {"%{RELEASE}", evr.release}};
}

}  // namespace fake
