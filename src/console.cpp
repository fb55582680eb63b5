/*
 * Routes printed text to a sink or standard output, and renders arbitrary bytes as quoted text.
 * Print looks at the calling thread's sink without a lock, then at the process-wide one under
 * sink_mutex, and falls back to WriteStdout. Quote walks its input with DecodeUtf8 and picks an
 * escape for what IsPrintable rejects.
 */
#include "console.h"

#include <boost/algorithm/hex.hpp>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <utility>

namespace {

std::mutex sink_mutex;
ScopedConsoleSink* current_sink = nullptr;  // guarded by sink_mutex
thread_local ThreadConsoleSink* thread_sink = nullptr;

}  // namespace

ScopedConsoleSink::ScopedConsoleSink(std::function<void(std::string_view)> sink)
    : sink_(std::move(sink)) {
  const std::lock_guard<std::mutex> lock(sink_mutex);
  previous_ = current_sink;
  current_sink = this;
}

// Puts back the sink that was current at construction, so nested sinks must be destroyed in
// reverse order.
ScopedConsoleSink::~ScopedConsoleSink() {
  const std::lock_guard<std::mutex> lock(sink_mutex);
  current_sink = previous_;
}

ThreadConsoleSink::ThreadConsoleSink(std::function<void(std::string_view)> sink)
    : sink_(std::move(sink)) {
  thread_sink = this;
}

// Clears the pointer of the thread running the destructor; destroyed on another thread, the sink
// would leave its maker's pointer dangling.
ThreadConsoleSink::~ThreadConsoleSink() { thread_sink = nullptr; }

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Print(std::string_view text) {
  if (thread_sink != nullptr) {
    thread_sink->sink_(text);
    return;
  }
  // Held through the sink call or the write, so output from several threads does not interleave. A
  // process-wide sink must not call Print without a thread sink in place: the mutex is not
  // recursive.
  const std::lock_guard<std::mutex> lock(sink_mutex);
  if (current_sink != nullptr) {
    current_sink->sink_(text);
    return;
  }
  WriteStdout(text);
}

size_t DecodeUtf8(std::string_view s, uint32_t* out) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len;
  uint32_t cp;
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, which would otherwise run past the end of the
  // view.
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and gives (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by sequence length, the smallest code point that needs it: C0 80 decodes to 0, below
  // 0x80, and is refused as overlong.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

namespace {

// Whether a code point at or above U+0080 prints as a visible character: letters, marks,
// numbers, punctuation and symbols do; controls, separators other than the ASCII space,
// format characters, private-use code points and non-characters do not.
bool IsPrintable(uint32_t cp) {
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x80, 0xA0},     {0xAD, 0xAD},     {0x600, 0x605},     {0x61C, 0x61C},      {0x6DD, 0x6DD},
      {0x70F, 0x70F},   {0x1680, 0x1680}, {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
      {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},   {0xD800, 0xF8FF},    {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Matches the last two code points of every plane, such as U+1FFFE and U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  for (const auto& r : kHidden) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  return true;
}

// `prefix` and the last `digits` hexadecimal digits of `value`.
void AppendHex(std::string* out, const char* prefix, uint32_t value, int digits) {
  // High byte first, so the low digits end the string: 0x1B becomes "0000001b", and two digits
  // keep "1b".
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
      static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  std::string hex;
  boost::algorithm::hex_lower(std::begin(bytes), std::end(bytes), std::back_inserter(hex));
  *out += prefix;
  *out += hex.substr(hex.size() - static_cast<size_t>(digits));
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    uint32_t cp = 0;
    const size_t len = DecodeUtf8(text, &cp);
    // Only one byte is consumed, so a valid character right after a bad byte is still decoded.
    if (len == 0) {
      AppendHex(&out, "\\x", static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          AppendHex(&out, "\\x", cp, 2);
        } else if (cp < 0x80 || IsPrintable(cp)) {
          out.append(text.substr(0, len));
        } else if (cp < 0x10000) {
          AppendHex(&out, "\\u", cp, 4);
        } else {
          AppendHex(&out, "\\U", cp, 8);
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}
