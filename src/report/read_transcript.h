// Reading a transcript from a file descriptor as it arrives.
#pragma once

#include <string>

#include "error.h"
#include "transcript.h"

namespace report {

// Reads the transcript on `fd` (named `name` in errors) to its end and parses it. With `timed`,
// the images' times are measured as the lines arrive, unless `fd` is a regular file: its lines
// all arrive at once, so it has no times. A text that is not a transcript is still read to its end,
// so that a writer on a pipe is not cut off.
Result<Report> ReadTranscript(int fd, const std::string& name, bool timed = true);

}  // namespace report
