#include "version_order.h"

#include <cctype>
#include <string_view>

namespace {

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

int Sign(int n) { return (n > 0) - (n < 0); }

// Two runs of digits by their value, however long: leading zeros dropped, then the longer run is
// the larger number, and runs of one length compare digit by digit.
int CompareNumbers(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

// The leading run of characters of `text` that `take` accepts, removed from `text`.
template <class Take>
std::string_view TakeWhile(std::string_view& text, Take take) {
  size_t n = 0;
  while (n < text.size() && take(text[n])) ++n;
  std::string_view run = text.substr(0, n);
  text.remove_prefix(n);
  return run;
}

// An epoch: a number; any other text counts as 0.
std::string_view EpochDigits(std::string_view epoch) {
  for (char c : epoch) {
    if (!IsDigit(c)) return {};
  }
  return epoch;
}

struct Parts {
  std::string_view epoch, version, release;
};

// Epoch up to the first ':', release after the last '-' of the rest.
Parts Split(std::string_view full) {
  Parts parts;
  if (const size_t colon = full.find(':'); colon != std::string_view::npos) {
    parts.epoch = full.substr(0, colon);
    full.remove_prefix(colon + 1);
  }
  if (const size_t dash = full.rfind('-'); dash != std::string_view::npos) {
    parts.release = full.substr(dash + 1);
    full = full.substr(0, dash);
  }
  parts.version = full;
  return parts;
}

// ---- dpkg ----

// The weight of a character in a non-digit run: '~' first, then the end of the run, then letters
// in ASCII order, then every other character in ASCII order.
int DebianWeight(std::string_view run, size_t at) {
  if (at >= run.size()) return 0;
  const char c = run[at];
  if (c == '~') return -1;
  if (IsAlpha(c)) return static_cast<unsigned char>(c);
  return static_cast<unsigned char>(c) + 256;
}

// Alternating runs of non-digits and of digits, compared pairwise: the non-digit runs by their
// characters' weights, the digit runs by value (an absent run counts as empty, or 0).
int CompareDebianPart(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    const std::string_view a_text = TakeWhile(a, [](char c) { return !IsDigit(c); });
    const std::string_view b_text = TakeWhile(b, [](char c) { return !IsDigit(c); });
    for (size_t i = 0; i < a_text.size() || i < b_text.size(); ++i) {
      const int wa = DebianWeight(a_text, i), wb = DebianWeight(b_text, i);
      if (wa != wb) return wa < wb ? -1 : 1;
    }
    if (int c = CompareNumbers(TakeWhile(a, IsDigit), TakeWhile(b, IsDigit))) return c;
  }
  return 0;
}

// ---- rpm ----

bool IsRpmSeparator(char c) { return !IsDigit(c) && !IsAlpha(c) && c != '~' && c != '^'; }

// rpm's segments: maximal runs of digits or of letters, any other character only a separator,
// except '~' and '^'. A numeric segment is newer than an alphabetic one; when one side runs out
// of segments, the other is newer.
int CompareRpmPart(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    TakeWhile(a, IsRpmSeparator);
    TakeWhile(b, IsRpmSeparator);
    const bool a_tilde = !a.empty() && a.front() == '~';
    const bool b_tilde = !b.empty() && b.front() == '~';
    if (a_tilde || b_tilde) {
      if (!a_tilde) return 1;
      if (!b_tilde) return -1;
      a.remove_prefix(1), b.remove_prefix(1);
      continue;
    }
    const bool a_caret = !a.empty() && a.front() == '^';
    const bool b_caret = !b.empty() && b.front() == '^';
    if (a_caret || b_caret) {
      if (a.empty()) return -1;
      if (b.empty()) return 1;
      if (!a_caret) return 1;
      if (!b_caret) return -1;
      a.remove_prefix(1), b.remove_prefix(1);
      continue;
    }
    if (a.empty() || b.empty()) break;
    const bool numeric = IsDigit(a.front());
    const auto kind = numeric ? IsDigit : IsAlpha;
    const std::string_view a_seg = TakeWhile(a, kind);
    const std::string_view b_seg = TakeWhile(b, kind);
    if (b_seg.empty()) return numeric ? 1 : -1;  // the segments are of different kinds
    const int c = numeric ? CompareNumbers(a_seg, b_seg) : Sign(a_seg.compare(b_seg));
    if (c != 0) return c;
  }
  if (a.empty() && b.empty()) return 0;
  return a.empty() ? -1 : 1;
}

}  // namespace

int CompareVersions(VersionScheme scheme, std::string_view a, std::string_view b) {
  const Parts x = Split(a), y = Split(b);
  if (int c = CompareNumbers(EpochDigits(x.epoch), EpochDigits(y.epoch))) return c;
  const auto part = scheme == VersionScheme::kDebian ? CompareDebianPart : CompareRpmPart;
  if (int c = part(x.version, y.version)) return c;
  return part(x.release, y.release);
}
