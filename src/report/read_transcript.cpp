/*
 * Cuts the bytes from a descriptor into lines, wherever the reads happen to split them, and hands
 * each line with its arrival time to one TranscriptParser, whose Finish() gives the result at end
 * of input.
 */
#include "read_transcript.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace report {

Result<Report> ReadTranscript(int fd, const std::string& name, bool timed) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Error::New("cannot read " + name + ": " + ErrnoText(errno));
  TranscriptParser parser(timed && !S_ISREG(st.st_mode));

  std::vector<char> buffer(64 * 1024);
  std::string partial;  // the start of a line whose newline has not arrived yet
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New("cannot read " + name + ": " + ErrnoText(errno));
    // Taken once per read, before its lines are parsed, so lines that came in one chunk share one
    // time.
    const Clock::time_point arrived = Clock::now();
    if (n == 0) {
      if (!partial.empty()) IgnoreError(parser.Line(partial, arrived));  // Finish() reports it
      return parser.Finish(arrived);
    }
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    for (size_t newline; (newline = chunk.find('\n')) != std::string_view::npos;) {
      std::string_view line = chunk.substr(0, newline + 1);
      if (!partial.empty()) {
        partial.append(line);
        line = partial;
      }
      IgnoreError(parser.Line(line, arrived));  // Finish() reports the first failure
      // Cleared only after the parser has run, since `line` may be a view into `partial`.
      partial.clear();
      chunk.remove_prefix(newline + 1);
    }
    // With reads "ab\ncd" and "ef\n", "cd" waits here and the second line becomes "cdef\n".
    partial.append(chunk);
  }
}

}  // namespace report
