#include "held_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

// Writes all of `text` to `fd`; false on a failure.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// An unlinked temporary file open for reading and writing; -1 when none can be made.
int TemporaryFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kestrune-upgrade-test-XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  ::unlink(name.data());
  return fd;
}

}  // namespace

HeldOutput::HeldOutput(size_t memory_limit) : limit_(memory_limit) {}

HeldOutput::~HeldOutput() {
  if (fd_ >= 0) ::close(fd_);
}

void HeldOutput::Append(std::string_view text) {
  memory_.append(text);
  size_ += text.size();
  if (memory_.size() > limit_ && !file_failed_ && !spill()) file_failed_ = true;
}

bool HeldOutput::spill() {
  if (fd_ < 0) fd_ = TemporaryFile();
  if (fd_ < 0) return false;
  if (!WriteAll(fd_, memory_)) {
    // What part of it was written does not count (Drain reads in_file_ bytes): it stays in
    // memory alone.
    (void)::lseek(fd_, static_cast<off_t>(in_file_), SEEK_SET);
    return false;
  }
  in_file_ += memory_.size();
  memory_.clear();
  memory_.shrink_to_fit();
  return true;
}

void HeldOutput::Drain(const std::function<void(std::string_view)>& write) {
  if (fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) == 0) {
    std::string chunk(64 * 1024, '\0');
    for (size_t left = in_file_; left > 0;) {
      const ssize_t n = ::read(fd_, chunk.data(), std::min(left, chunk.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      write(std::string_view(chunk.data(), static_cast<size_t>(n)));
      left -= static_cast<size_t>(n);
    }
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_file_ = 0;
  if (!memory_.empty()) write(memory_);
  memory_.clear();
  memory_.shrink_to_fit();
  size_ = 0;
}
