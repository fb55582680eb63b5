/*
 * Turns a failed stat call into an Error naming the path and the system's reason.
 */
#include "file_status.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

Error StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::New("stat " + path + ": " + ErrnoText(errno));
  return Error();
}
