#include "file_status.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

std::string ErrnoText(int err) {
  switch (err) {
    case ENOENT:
      return "no such file or directory";
    case EACCES:
      return "permission denied";
    case ENOTDIR:
      return "not a directory";
    case ENAMETOOLONG:
      return "file name too long";
    case ELOOP:
      return "too many levels of symbolic links";
    case EIO:
      return "input/output error";
    case ENOMEM:
      return "cannot allocate memory";
    case EOVERFLOW:
      return "value too large for defined data type";
    default:
      break;
  }
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::New("stat " + path + ": " + ErrnoText(errno));
  return Error();
}
