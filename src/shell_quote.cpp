/*
 * Builds bash command lines and escapes text for a bare word, the inside of double quotes, or an
 * `echo -e` string.
 */
#include "shell_quote.h"

#include <cctype>
#include <string_view>
#include <utility>

std::vector<std::string> Shell(std::string script) {
  return {"bash", "-c", "--", std::move(script)};
}

std::string ShellWord(const std::string& word) {
  // An empty word is not plain, so it becomes '' and still counts as an argument.
  bool plain = !word.empty();
  for (unsigned char c : word) {
    plain = plain &&
            (std::isalnum(c) ||
             std::string_view("@%+=:,./_-").find(static_cast<char>(c)) != std::string_view::npos);
  }
  if (plain) return word;
  std::string out = "'";
  // Single quotes allow no escapes, so each quote closes the string, adds \' and reopens it: it's
  // becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string InsideDoubleQuotes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("$`\"\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string QuoteForEcho(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}
