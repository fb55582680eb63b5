// Texts from a transcript made fit for a report: the transcript holds whatever the commands in
// the containers printed, which need be neither UTF-8 nor free of control characters.
#pragma once

#include <string>
#include <string_view>

namespace report {

// The replacement character U+FFFD, in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// `text` as valid UTF-8: each byte that does not belong to a valid sequence becomes U+FFFD.
std::string ValidUtf8(std::string_view text);

// `text` as characters that XML 1.0 allows, in UTF-8: invalid bytes and the characters XML
// forbids (controls other than tab, newline and carriage return, U+FFFE, U+FFFF) become U+FFFD.
std::string XmlText(std::string_view text);

// `text` for one line on a terminal: as XmlText, with tabs, newlines and carriage returns too
// replaced, by spaces.
std::string TerminalLine(std::string_view text);

}  // namespace report
