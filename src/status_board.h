// The terminal's status line (standard error), as drawn: one line, rewritten in place. A wait's
// line (the Incus access's StatusLine) draws its text here. When images are tested side by side,
// each image's thread names its image (ImageScope), and the line shows every image in flight, in
// list order, each with the text of its wait, if any ("debian/trixie: apt-get update: 3 s |
// ubuntu/noble"); what the image whose section is shown prints to standard output is written
// around it, so that the line never cuts into the transcript on a shared terminal.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace status {

// `text` cut to at most `columns` characters (counted as UTF-8 lead bytes), so that the line
// never wraps and the carriage return goes back to its start.
std::string FitWidth(const std::string& text, size_t columns);
// The terminal's width on standard error, less one; 79 when it cannot be told.
size_t Columns();
// Writes all of `bytes` to standard error.
void WriteStderr(const std::string& bytes);

// Whether the calling thread tests an image beside others (an ImageScope lives on it).
bool Shared();
// On such a thread: sets the image's text on the shared line (empty: none) and redraws it.
void Show(const std::string& text);

// Names the calling thread's image, the `index`-th of the run's list, on the shared line while
// it lives.
class ImageScope {
 public:
  ImageScope(size_t index, std::string image);
  ~ImageScope();
  ImageScope(const ImageScope&) = delete;
  ImageScope& operator=(const ImageScope&) = delete;

 private:
  size_t index_;
};

// Runs `write` (a write to standard output) with the shared line taken off the terminal.
void AroundStdout(const std::function<void()>& write);

}  // namespace status
