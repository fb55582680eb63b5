/*
 * Compares commands with patterns and undoes the quoting of echo words, keeping no state between
 * calls. Argument vectors are compared word by word in one pass, while shell lines need a
 * recursive search that backtracks over the length of each numbered capture. Both matchers reset
 * the caller's captures first, and a failed match can leave partial ones behind, so they mean
 * something only after true.
 */
#include "command_match.h"

#include <algorithm>

namespace fake {

bool MatchArgs(const std::vector<std::string>& pattern, const std::vector<std::string>& argv,
               std::vector<std::string>& captured) {
  captured.clear();
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Anywhere but last, "..." is an ordinary word that matches itself.
    if (pattern[i] == "..." && i + 1 == pattern.size()) {
      captured.insert(captured.end(), argv.begin() + static_cast<long>(std::min(i, argv.size())),
                      argv.end());
      return argv.size() >= i;
    }
    if (i >= argv.size()) return false;
    if (pattern[i] == "{}") {
      captured.push_back(argv[i]);
    } else if (pattern[i] != argv[i]) {
      return false;
    }
  }
  return pattern.size() == argv.size();
}

namespace {

bool IsCapture(const std::string& pattern, size_t at) {
  return at + 2 < pattern.size() && pattern[at] == '{' && pattern[at + 1] >= '1' &&
         pattern[at + 1] <= '9' && pattern[at + 2] == '}';
}

bool MatchFrom(const std::string& pattern, size_t p, const std::string& line, size_t l,
               std::vector<std::string>& captured, std::vector<bool>& bound) {
  while (p < pattern.size() && !IsCapture(pattern, p)) {
    if (l >= line.size() || pattern[p] != line[l]) return false;
    ++p, ++l;
  }
  if (p == pattern.size()) return l == line.size();
  const size_t n = static_cast<size_t>(pattern[p + 1] - '1');
  if (bound[n]) {
    if (line.compare(l, captured[n].size(), captured[n]) != 0) return false;
    return MatchFrom(pattern, p + 3, line, l + captured[n].size(), captured, bound);
  }
  bound[n] = true;
  // Tries the shortest text first: "{1} {2}" on "a b c" rejects "" for {1}, then settles on "a"
  // and "b c".
  for (size_t end = l; end <= line.size(); ++end) {
    captured[n] = line.substr(l, end - l);
    if (MatchFrom(pattern, p + 3, line, end, captured, bound)) return true;
  }
  // Unbinds the number so that a caller trying a longer earlier capture can choose this one
  // afresh.
  bound[n] = false;
  return false;
}

}  // namespace

bool MatchLine(const std::string& pattern, const std::string& line,
               std::vector<std::string>& captured) {
  captured.assign(9, "");
  std::vector<bool> bound(9, false);
  return MatchFrom(pattern, 0, line, 0, captured, bound);
}

std::string EchoE(const std::string& quoted) {
  // What the shell makes of the double-quoted word...
  std::string word;
  for (size_t i = 0; i < quoted.size(); ++i) {
    // Other backslashes stay for the second pass, so \n and \\n both end up as a newline.
    if (quoted[i] == '\\' && i + 1 < quoted.size() &&
        std::string("$`\"\\\n").find(quoted[i + 1]) != std::string::npos) {
      word += quoted[++i];
    } else {
      word += quoted[i];
    }
  }
  // ...and what echo -e makes of its escapes.
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\\' || i + 1 == word.size()) {
      out += word[i];
      continue;
    }
    switch (word[++i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      // \c ends the output at once, without the final newline too.
      case 'c':
        return out;
      default:
        out += '\\', out += word[i];
    }
  }
  return out + "\n";
}

}  // namespace fake
