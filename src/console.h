// The console: everything the tool reports goes to standard output, written at once.
#pragma once

#include <string>
#include <string_view>

// Writes `text` to standard output and flushes it.
void Print(std::string_view text);

// `text` in double quotes, with a backslash before '"' and '\', and with control characters,
// invalid UTF-8 and other non-printable characters as backslash escapes. Printable characters,
// also those outside ASCII, are kept.
std::string Quote(std::string_view text);
