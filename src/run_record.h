// The records of the runs: each run keeps a file listing the instances it may have created,
// locked (flock) for as long as the run lives, so that a later run can find the instances of a
// run that was killed and remove them. A lock that is free means that its owner is dead, in
// whatever PID namespace it ran: the kernel drops the lock with the last descriptor.
//
// The records of all runs of a user are kept in one directory: KESTRUNE_RECORD_DIR when it is
// set, else /run/kestrune-upgrade-test for root, else $XDG_RUNTIME_DIR/kestrune-upgrade-test,
// else ~/.cache/kestrune-upgrade-test/runs. A directory the tool makes is private (0700).
//
// A record is text, one entry a line, each a key, a space and its value (with '%', control
// characters and DEL as %XX):
//   kestrune-upgrade-test run record
//   socket /var/lib/incus/unix.socket     the daemon, by its local socket; or by a remote:
//   remote build-host                       its name, and
//   address https://build-host.example:8443 each of its addresses, in order
//   project user-1000                     the project, empty for the default one
//   instance kestrune-test-0123abcd       written before the instance's create is sent
//   released kestrune-test-0123abcd       removed, or kept on request: no longer the run's
// A record is another daemon's unless it names this one by the same keys and values. A last line
// without its newline was cut short by a kill and is left out.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "error.h"
#include "incus.h"

// The directory of the records; empty, after a warning on standard error, when no place can be
// found for it.
std::string RecordDirectory();

// The record of this run: made at its first instance, removed when the run ends. A record that
// cannot be kept is warned about once, on standard error; the run goes on without it. The images
// tested side by side share it: Add and Release are safe from any thread.
class RunRecord {
 public:
  explicit RunRecord(std::string directory);
  ~RunRecord();
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // Writes `name`, an instance about to be created on the daemon at `place`, to the disk.
  void Add(const DaemonPlace& place, const std::string& name);
  // Takes `name` off the record: it has been removed, or is kept on request.
  void Release(const std::string& name);

 private:
  // Writes `lines` and waits for them to reach the disk; a failure closes the record.
  void write(const std::string& lines);
  void warn(const std::string& why);

  std::mutex mu_;  // guards all below
  std::string directory_;
  std::string path_;  // empty until the record exists
  int fd_ = -1;
  DaemonPlace place_;
  bool warned_ = false;
};

// A record of a run that is dead, locked by this one while it is handled.
class LeftRecord {
 public:
  ~LeftRecord();
  LeftRecord(const LeftRecord&) = delete;
  LeftRecord& operator=(const LeftRecord&) = delete;

  // The instances the dead run may have left, in the order it made them.
  const std::vector<std::string>& instances() const { return instances_; }
  // Takes `name` off the record: it is gone.
  void Release(const std::string& name);
  // Deletes the record: nothing of it is left.
  void Remove();

 private:
  friend std::vector<std::unique_ptr<LeftRecord>> TakeLeftRecords(const std::string&,
                                                                  const DaemonPlace&);
  LeftRecord(std::string path, int fd, std::vector<std::string> instances);

  std::string path_;
  int fd_;
  std::vector<std::string> instances_;
};

// The records in `directory` whose runs are dead and that name the daemon and project at
// `place`, each locked until it is destroyed, in the order of their file names. Records of live
// runs and of other daemons are not touched. A directory that does not exist holds none; one
// that cannot be read is warned about on standard error.
std::vector<std::unique_ptr<LeftRecord>> TakeLeftRecords(const std::string& directory,
                                                         const DaemonPlace& place);

// The record's text for the entries of a run on the daemon at `place` (its first lines), and the
// line of one entry: both for tests as much as for the record itself.
std::string RecordHeader(const DaemonPlace& place);
std::string RecordLine(const std::string& key, const std::string& value);
