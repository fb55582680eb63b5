// How the simulated world reads the commands it is given: argument vectors against patterns,
// shell lines against templates, and the words of `echo -e`.
#pragma once

#include <string>
#include <vector>

namespace fake {

// Matches `argv` against `pattern`: a word matches itself, "{}" any one word, and "..." as the
// last word any number of remaining words (none too). The words that "{}" and "..." matched are
// put into `captured`, in order.
bool MatchArgs(const std::vector<std::string>& pattern, const std::vector<std::string>& argv,
               std::vector<std::string>& captured);

// Matches the shell line `line` against `pattern`, in which "{1}" to "{9}" stand for any text
// (the shortest that lets the rest match), and the same text again where the same number comes
// again. The text of {n} is put into captured[n - 1].
bool MatchLine(const std::string& pattern, const std::string& line,
               std::vector<std::string>& captured);

// The text that `echo -e "QUOTED"` prints, QUOTED being what stands between the double quotes.
std::string EchoE(const std::string& quoted);

}  // namespace fake
