// Writing command lines for the shell in a container: a script as a command, and the quoting of
// words and texts inside such a script.
#pragma once

#include <string>
#include <vector>

// ["bash", "-c", "--", script]: a shell command line run in the container.
std::vector<std::string> Shell(std::string script);

// `word` as one word of a shell command line: as it is when it holds only characters that the
// shell takes literally, otherwise single-quoted.
std::string ShellWord(const std::string& word);

// `text` for the inside of a double-quoted shell word: a backslash before '$', '`', '"' and '\\'.
std::string InsideDoubleQuotes(const std::string& text);

// `text` as a double-quoted string for `echo -e`: a backslash before '"' and '\', and each
// newline written as backslash and "n". Inside double quotes the shell keeps the backslash-n
// pairs, and `echo -e` turns them back into newlines.
std::string QuoteForEcho(const std::string& text);
