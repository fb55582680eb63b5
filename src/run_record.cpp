/*
 * Keeps an append-only text file per run that says which instances the run has made and not yet
 * released, so that a later run can find those of a run that was killed. RunRecord holds an
 * exclusive flock() on its file, and a lock that can be taken marks the run as dead.
 * TakeLeftRecords() hands such files, still locked, to LeftRecord objects. RecordLine() writes the
 * format and Parse() replays it in order; a release is a further line, not an edit.
 */
#include "run_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view kFirstLine = "kestrune-upgrade-test run record";
// Record files begin so; the name a record is written under before it is complete begins with
// a dot, so no other run reads it.
constexpr std::string_view kRecordPrefix = "run-";
// mkostemp() needs the six X's at the end, and Add() reuses the six characters put there for the
// record's own name.
constexpr const char* kNewRecord = "/.new-run-XXXXXX";

void Warn(const std::string& text) {
  const std::string line = "kestrune-upgrade-test: warning: " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Makes `directory` and the directories above it that are missing, each private.
Error MakeDirectories(const std::string& directory) {
  // Each prefix that ends before a slash, and then the whole path, is made in turn: "/a/b" gives
  // "/a", then "/a/b". Starting at 1 skips the empty part before a leading slash.
  for (size_t at = 1; at <= directory.size(); ++at) {
    if (at < directory.size() && directory[at] != '/') continue;
    const std::string part = directory.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::New("mkdir " + part + ": " + ErrnoText(errno));
    }
  }
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) {
    return Error::New("stat " + directory + ": " + ErrnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Error::New("not a directory");
  return Error();
}

// Keeps a value on one line and escapes "%" itself, so that Unescape() can undo it: "50%" and a
// newline become "50%25%0A". Spaces stay, since Parse() splits at the first one only.
std::string Escape(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '%' || byte < 0x20 || byte == 0x7f) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(std::string_view value) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size() && digit(value[i + 1]) >= 0 &&
        digit(value[i + 2]) >= 0) {
      out += static_cast<char>(digit(value[i + 1]) << 4 | digit(value[i + 2]));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0;
}

Result<std::string> ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New("read: " + ErrnoText(errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// What a record says: the daemon, the project and the instances not yet released.
struct Contents {
  bool valid = false;
  DaemonPlace place;
  std::vector<std::string> instances;
};

Contents Parse(std::string_view text) {
  Contents contents;
  std::vector<std::string_view> lines;
  // Only text that ends in a newline becomes a line, so a last line cut off when the run was
  // killed is dropped.
  for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
    lines.push_back(text.substr(0, end));
  }
  if (lines.empty() || lines[0] != kFirstLine) return contents;
  contents.valid = true;
  // After instance a, instance b, released a, the list holds b alone. Lines with an unknown key
  // are passed over, and a line without a space has an empty value.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string value =
        space == std::string_view::npos ? std::string() : Unescape(line.substr(space + 1));
    if (key == "socket") {
      contents.place.socket = value;
    } else if (key == "remote") {
      contents.place.remote = value;
    } else if (key == "address") {
      contents.place.addresses.push_back(value);
    } else if (key == "project") {
      contents.place.project = value;
    } else if (key == "instance") {
      if (std::find(contents.instances.begin(), contents.instances.end(), value) ==
          contents.instances.end()) {
        contents.instances.push_back(value);
      }
    } else if (key == "released") {
      std::erase(contents.instances, value);
    }
  }
  return contents;
}

// Whether `fd`, locked, is still the file at `path`: a run that removed the record while this one
// waited for it has left nothing to do.
bool StillThere(int fd, const std::string& path) {
  // An open descriptor outlives the file's name: the path may by now be gone or lead to another
  // file, so device and inode are compared.
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) != 0 || held.st_nlink == 0) return false;
  if (::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::string RecordLine(const std::string& key, const std::string& value) {
  return key + " " + Escape(value) + "\n";
}

std::string RecordHeader(const DaemonPlace& place) {
  std::string header = std::string(kFirstLine) + "\n";
  if (place.remote.empty()) {
    header += RecordLine("socket", place.socket);
  } else {
    header += RecordLine("remote", place.remote);
    for (const std::string& address : place.addresses) header += RecordLine("address", address);
  }
  return header + RecordLine("project", place.project);
}

// The first place that applies wins, and a runtime directory that is not an absolute path is
// passed over. A RunRecord given an empty directory keeps no record.
std::string RecordDirectory() {
  if (std::string dir = Getenv("KESTRUNE_RECORD_DIR"); !dir.empty()) return dir;
  if (::geteuid() == 0) return "/run/kestrune-upgrade-test";
  if (std::string runtime = Getenv("XDG_RUNTIME_DIR"); runtime.starts_with('/')) {
    return runtime + "/kestrune-upgrade-test";
  }
  std::string home = Getenv("HOME");
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) {
    Warn(
        "no place for the records of the runs: no home directory; if the run is killed, a later "
        "run cannot remove its container");
  }
  if (home.empty()) return "";
  return home + "/.cache/kestrune-upgrade-test/runs";
}

RunRecord::RunRecord(std::string directory) : directory_(std::move(directory)) {}

// The name goes before the lock: closing first would let another run lock a record that is still
// there and treat this run as killed.
RunRecord::~RunRecord() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
}

// warned_ keeps the warning to one per object and also stops Add() from trying again to create a
// record.
void RunRecord::warn(const std::string& why) {
  if (warned_) return;
  warned_ = true;
  Warn("cannot keep the record of this run in " + directory_ + ": " + why +
       "; if the run is killed, a later run cannot remove its container");
}

void RunRecord::write(const std::string& lines) {
  if (fd_ < 0) return;
  if (WriteAll(fd_, lines)) return;
  // errno is read before unlink() and close() can change it. With fd_ at -1 and warned_ set, later
  // calls write nothing.
  warn(ErrnoText(errno));
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

// The file is made by the first call, so a run that adds no instance has no record. `place` goes
// into the file only then; later calls just append the name.
void RunRecord::Add(const DaemonPlace& place, const std::string& name) {
  const std::lock_guard lock(mu_);
  if (fd_ < 0 && !warned_ && !directory_.empty()) {
    if (Error err = MakeDirectories(directory_)) return warn(err.message());
    // The record is complete, and locked, before it appears under its name.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      std::string draft = directory_ + kNewRecord;
      const int fd = ::mkostemp(draft.data(), O_CLOEXEC);
      if (fd < 0) return warn("mkstemp " + draft + ": " + ErrnoText(errno));
      // The lock belongs to the open file, not to a name, so it still holds when link() gives the
      // file its second name.
      const bool ready = ::flock(fd, LOCK_EX) == 0 && WriteAll(fd, RecordHeader(place));
      const std::string path =
          directory_ + "/" + std::string(kRecordPrefix) + draft.substr(draft.size() - 6);
      // Unlike rename(), link() fails with EEXIST when the name is taken, so another run's record
      // is not replaced; the loop then tries a new draft.
      const int linked = ready ? ::link(draft.c_str(), path.c_str()) : -1;
      const int error = errno;
      ::unlink(draft.c_str());
      if (linked == 0) {
        // Staying open is what keeps the lock, and so what shows this run to be alive.
        fd_ = fd;
        path_ = path;
        place_ = place;
        break;
      }
      ::close(fd);
      if (!ready || error != EEXIST) return warn(ErrnoText(error));
    }
    if (fd_ < 0) return warn("no free name for it");
  }
  write(RecordLine("instance", name));
}

void RunRecord::Release(const std::string& name) {
  const std::lock_guard lock(mu_);
  write(RecordLine("released", name));
}

LeftRecord::LeftRecord(std::string path, int fd, std::vector<std::string> instances)
    : path_(std::move(path)), fd_(fd), instances_(std::move(instances)) {}

// Closes without removing the file: the lock is freed and a later run can take the record again.
// After Remove() fd_ is -1, so nothing is closed twice.
LeftRecord::~LeftRecord() {
  if (fd_ >= 0) ::close(fd_);
}

void LeftRecord::Release(const std::string& name) {
  // A release that does not reach the disk only makes a later run look for a name that is gone.
  if (fd_ >= 0) (void)WriteAll(fd_, RecordLine("released", name));
}

// Unlinks before it closes, for the same reason as ~RunRecord().
void LeftRecord::Remove() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

std::vector<std::unique_ptr<LeftRecord>> TakeLeftRecords(const std::string& directory,
                                                         const DaemonPlace& place) {
  std::vector<std::unique_ptr<LeftRecord>> taken;
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) {
    if (errno != ENOENT) {
      Warn("cannot read the records of earlier runs in " + directory + ": " + ErrnoText(errno) +
           "; the containers of runs that were killed are not removed");
    }
    return taken;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.starts_with(kRecordPrefix)) names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = directory + "/" + name;
    // Writable because LeftRecord::Release() appends to it; with O_APPEND its lines land at the
    // end wherever reading stopped.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // A record's first lines are written before it gets its name, so it is told to be another
    // daemon's without its lock: a run for that daemon starting meanwhile must not find the
    // lock held and take a dead run's record for a live one.
    Result<std::string> text = ReadAll(fd);
    Contents contents = text.ok() ? Parse(*text) : Contents();
    if (!contents.valid || !(contents.place == place)) {
      ::close(fd);
      continue;
    }
    // A lock that is held is a live run's. The dead run may have written more before it died.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !StillThere(fd, path) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
      ::close(fd);
      continue;
    }
    // The first reading was made without the lock and may be out of date, so only this one
    // supplies the instances.
    text = ReadAll(fd);
    contents = text.ok() ? Parse(*text) : Contents();
    if (!contents.valid || !(contents.place == place)) {
      ::close(fd);
      continue;
    }
    // The descriptor, and the lock with it, passes to the LeftRecord, so other runs leave this
    // record alone until it is removed or the object goes.
    taken.push_back(
        std::unique_ptr<LeftRecord>(new LeftRecord(path, fd, std::move(contents.instances))));
  }
  return taken;
}
