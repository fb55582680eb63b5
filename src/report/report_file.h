// Report files that appear whole or not at all: each is written to a temporary file in its
// directory, which then replaces the file by a rename.
#pragma once

#include <string>

#include "error.h"

namespace report {

// A report file written but not yet in place. Commit() renames the temporary file to its name;
// a file not committed is removed when it goes.
class PendingFile {
 public:
  // Writes `content` to a new temporary file next to `path` (read-write for all, as the umask
  // allows, like any new file).
  static Result<PendingFile> Write(const std::string& path, const std::string& content);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Puts the file in place, replacing any file of that name.
  Error Commit();

 private:
  PendingFile(std::string path, std::string temporary);

  std::string path_;
  std::string temporary_;  // empty once committed or moved from
};

}  // namespace report
