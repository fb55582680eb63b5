/*
 * Keeps one status line on standard error, composed from a map of the images in flight and
 * rewritten in place. An ImageScope enters its image in the map and sets the thread's index, by
 * which Show finds the entry to update. AroundStdout holds the same mutex while it writes, so no
 * redraw can land in the middle of that output.
 */
#include "status_board.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace status {
namespace {

struct Entry {
  std::string image;
  std::string text;  // its wait's, empty when none
};

std::mutex board_mu;
std::map<size_t, Entry> in_flight;  // by list index; guarded by board_mu
std::string drawn;                  // the shared line on the terminal now; guarded by board_mu
bool is_drawn = false;              // guarded by board_mu
thread_local long thread_index = -1;

// The shared line as it should be: empty while no image waits.
std::string Compose() {
  bool waiting = false;
  std::string line;
  for (const auto& [index, entry] : in_flight) {
    waiting = waiting || !entry.text.empty();
    if (!line.empty()) line += " | ";
    line += entry.image;
    if (!entry.text.empty()) line += ": " + entry.text;
  }
  return waiting ? line : "";
}

// Under board_mu.
void Redraw() {
  const std::string line = FitWidth(Compose(), Columns());
  if (line.empty()) {
    if (is_drawn) WriteStderr("\r\033[K");
    is_drawn = false;
    drawn.clear();
    return;
  }
  if (is_drawn && line == drawn) return;
  WriteStderr("\r" + line + "\033[K");
  drawn = line;
  is_drawn = true;
}

}  // namespace

std::string FitWidth(const std::string& text, size_t columns) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so the cut falls before a lead byte and never
    // splits a character: "éa" at one column keeps both bytes of "é".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++count > columns) return text.substr(0, i);
  }
  return text;
}

size_t Columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1;
  return 79;
}

void WriteStderr(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool Shared() { return thread_index >= 0; }

void Show(const std::string& text) {
  const std::lock_guard lock(board_mu);
  auto it = in_flight.find(static_cast<size_t>(thread_index));
  // A thread without an ImageScope has index -1, which as size_t matches no entry.
  if (it == in_flight.end()) return;
  it->second.text = text;
  Redraw();
}

ImageScope::ImageScope(size_t index, std::string image) : index_(index) {
  const std::lock_guard lock(board_mu);
  in_flight[index] = Entry{std::move(image), ""};
  thread_index = static_cast<long>(index);
  // A new image has no wait text, so it cannot make a hidden line appear.
  if (is_drawn) Redraw();
}

ImageScope::~ImageScope() {
  const std::lock_guard lock(board_mu);
  in_flight.erase(index_);
  thread_index = -1;
  Redraw();
}

// `write` runs under board_mu, which is not recursive: calling Show or AroundStdout from it would
// deadlock.
void AroundStdout(const std::function<void()>& write) {
  const std::lock_guard lock(board_mu);
  if (!is_drawn) {
    write();
    return;
  }
  WriteStderr("\r\033[K");
  write();
  WriteStderr("\r" + drawn + "\033[K");
}

}  // namespace status
