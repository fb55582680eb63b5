// What a transcript of kestrune-upgrade-test says: the package, each image's verdict, message,
// log and time, and the run's outcome. The transcript is read line by line as it arrives, so
// that each image's time can be taken from the arrival of its first and its verdict line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace report {

using Clock = std::chrono::steady_clock;

enum class Verdict {
  kPass,
  kFail,
  kError,  // the run was interrupted, or the transcript ends before the image's verdict
};

// "PASS", "FAIL" or "ERROR".
std::string_view VerdictName(Verdict verdict);

struct ImageResult {
  std::string image;
  Verdict verdict = Verdict::kError;
  // For a failure, the error's message (the text after the FAIL line, without the newlines at its
  // end); for an error, what went wrong; empty for a pass.
  std::string message;
  // The image's section, from its "starting test with" line to its verdict line, as read.
  std::string log;
  // From the arrival of the section's first line to that of its verdict (or of the end of the
  // input, when the verdict never came); unset when the transcript was read without times.
  std::optional<double> seconds;
};

struct Report {
  // The package file as the header line names it.
  std::string package;
  std::vector<ImageResult> images;
  // kPass when the transcript ends in the final "all pass" line, kFail when an image failed,
  // kError when the run was interrupted or the transcript is cut short.
  Verdict result = Verdict::kError;
  // Why the result is kError; empty otherwise.
  std::string problem;
  bool timed = false;  // whether the images' times were measured
};

// The exit status that goes with a report's result: 0, 1 or 2.
int ExitStatus(const Report& report);

// Reads a transcript line by line. Line() takes each line with its newline (the last one may
// lack it) and the time it arrived; Finish() the time the input ended. A text that is not a
// transcript of the tool fails Finish() and every later Line().
//
// The run's images are those its "starting test with" lines name, in order: the one the header
// names, or, for a run on all applicable images, any list (the tool's built-in one for the
// package's type, or one set for the run). Command output within an image's section is printed
// as it came, so it can hold lines that look like the tool's own. The run's order is fixed,
// though: each image begun only after the one before it passed, the final line only after an
// image passed, nothing after the final line, and for a named image that image alone. A text that
// leaves that order is not a transcript, so a verdict faked by command output that the run goes
// on after cannot make a pass. After a FAIL line, everything is the error's message.
class TranscriptParser {
 public:
  // `timed`: whether the arrival times mean anything (they do not for a file read at once).
  explicit TranscriptParser(bool timed);

  // Takes the next line; fails at the first line that shows the text is not a transcript.
  Error Line(std::string_view line, Clock::time_point arrived);
  // The report, once the input has ended at `ended`.
  Result<Report> Finish(Clock::time_point ended);

 private:
  enum class State {
    kHeader,     // before the header line
    kBetween,    // after the header or a PASS line, before the next image or the final line
    kAfterPass,  // right after a PASS line: its empty line comes next
    kImage,      // inside an image's section
    kAfterFail,  // after a FAIL line: the error's message follows
    kAllPass,    // after the final line
  };

  // The image being read, with the arrival time of its first line.
  ImageResult& Current() { return report_.images.back(); }
  void EndImage(Verdict verdict, Clock::time_point at);
  // The line that may follow a PASS line's empty line: the next image of the run, or the final
  // line once every image has passed.
  Error NextImage(std::string_view line, Clock::time_point arrived);
  // Whether `line` is one of the lines of the removal of what runs that were killed left behind,
  // which come after the header, before the first image.
  bool SweepLine(std::string_view line);
  // A transcript that ends between two images: the test that did not come is an error.
  void MissingImage(Clock::time_point ended);

  Report report_;
  State state_ = State::kHeader;
  Clock::time_point started_{};
  // The image the header names; unset for a run on all applicable images.
  std::optional<std::string> named_;
  // Whether the header's run tests images at all: not for a package type without images.
  bool tests_images_ = false;
  bool swept_ = false;    // the run has removed what killed runs left behind
  std::string removing_;  // the instance the last such line named, until its removal failed
  Clock::time_point last_line_{};  // the arrival of the header or of the last verdict line
  std::string failure_text_;       // the text after the FAIL line, as it arrives
  Error error_;
};

// `text` as Quote() (console.h) wrote it, without its quotes and escapes: nullopt when it is not
// such a quoted text. `rest` receives what follows the closing quote.
std::optional<std::string> Unquote(std::string_view text, std::string_view* rest);

}  // namespace report
