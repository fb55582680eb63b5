/*
 * Rewrites text one UTF-8 sequence at a time: Clean decodes a character, Allowed judges it for the
 * chosen mode, and the result is a copy, a space or the replacement character.
 */
#include "clean_text.h"

#include <cstdint>

#include "console.h"

namespace report {

namespace {

enum class Keep { kAll, kXml, kLine };

bool Allowed(uint32_t cp, Keep keep) {
  switch (keep) {
    case Keep::kAll:
      return true;
    case Keep::kXml:
      if (cp == '\t' || cp == '\n' || cp == '\r') return true;
      break;
    case Keep::kLine:
      // XML 1.0 allows DEL and the C1 controls, but a terminal may act on them.
      if (cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return false;
      break;
  }
  return cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF;
}

std::string Clean(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    uint32_t cp = 0;
    const size_t len = DecodeUtf8(text, &cp);
    if (len == 0) {
      out += kReplacement;
      // Dropping a single byte lets a valid sequence right after it still be decoded.
      text.remove_prefix(1);
      continue;
    }
    if (Allowed(cp, keep)) {
      out.append(text.substr(0, len));
    } else if (keep == Keep::kLine && (cp == '\t' || cp == '\n' || cp == '\r')) {
      out += ' ';
    } else {
      out += kReplacement;
    }
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace

std::string ValidUtf8(std::string_view text) { return Clean(text, Keep::kAll); }
std::string XmlText(std::string_view text) { return Clean(text, Keep::kXml); }
std::string TerminalLine(std::string_view text) { return Clean(text, Keep::kLine); }

}  // namespace report
