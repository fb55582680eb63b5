/*
 * Writes a report in two steps: Write() fills a temporary file, and Commit() renames it over the
 * target. A non-empty `temporary_` means that the object owns a file on disk, which its destructor
 * removes. A caller with several reports can thus write them all before it commits the first.
 */
#include "report_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace report {

namespace {

// The temporary file's name pattern for `path`: a hidden name in the same directory.
std::string TemporaryPattern(const std::string& path) {
  // For example, "out/r.xml" gives "out/.r.xml.XXXXXX". The directory is kept because rename()
  // cannot cross file systems.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base + ".XXXXXX";
}

// umask() reports the mask only by setting a new one, so the old one is put back at once.
mode_t Umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

Error WriteAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(ErrnoText(errno));
    done += static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace

PendingFile::PendingFile(std::string path, std::string temporary)
    : path_(std::move(path)), temporary_(std::move(temporary)) {}

// Emptying the source leaves one owner, so its destructor does not unlink the file.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, "")) {}

PendingFile::~PendingFile() {
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

Result<PendingFile> PendingFile::Write(const std::string& path, const std::string& content) {
  const std::string prefix = "cannot write " + path;
  if (path.empty() || path.back() == '/') return Error::New(prefix + ": not a file name");
  std::string name = TemporaryPattern(path);
  // mkostemp() replaces the Xs in `name` itself, so `file` is made after it.
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Error::New(prefix + ": " + ErrnoText(errno));
  PendingFile file(path, name);
  Error err;
  // mkostemp() creates the file with mode 0600; a umask of 022 makes it 0644 here.
  if (fchmod(fd, 0666 & ~Umask()) != 0) err = Error::New(ErrnoText(errno));
  if (!err) err = WriteAll(fd, content);
  // The close comes first in the condition so that it also happens after an earlier error, which
  // is the one kept.
  if (close(fd) != 0 && !err) err = Error::New(ErrnoText(errno));
  if (err) return Error::Wrap(prefix, err);
  return file;
}

Error PendingFile::Commit() {
  if (rename(temporary_.c_str(), path_.c_str()) != 0) {
    return Error::New("cannot write " + path_ + ": " + ErrnoText(errno));
  }
  temporary_.clear();
  return Error();
}

}  // namespace report
