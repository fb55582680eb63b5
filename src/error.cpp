/*
 * Builds failures as immutable records behind a shared pointer, where a null pointer means
 * success. Copies share one record, so adding a prefix or changing the kind makes a new one.
 */
#include "error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

Error Error::New(std::string message, ErrorKind kind) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), nullptr, kind});
  return e;
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  if (!cause) return cause;
  Error e;
  // The whole chain's text is joined here, so message() need not walk the causes: prefix "a" on
  // "b: c" stores "a: b: c".
  std::string message(prefix);
  message += ": ";
  message += cause.message();
  const ErrorKind kind = cause.kind();
  e.rep_ =
      std::make_shared<const Rep>(Rep{std::move(message), std::make_unique<Error>(cause), kind});
  return e;
}

const std::string& Error::message() const {
  // Static, so the reference returned for success stays valid after the call.
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

const Error* Error::cause() const { return rep_ ? rep_->cause.get() : nullptr; }

Error Error::As(ErrorKind kind) const {
  if (!rep_) return *this;
  Error e;
  // Rep holds a unique_ptr and cannot be copied, so it is rebuilt; the causes below keep their own
  // kinds.
  e.rep_ = std::make_shared<const Rep>(
      Rep{rep_->message, rep_->cause ? std::make_unique<Error>(*rep_->cause) : nullptr, kind});
  return e;
}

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
  // Lowers only the first letter; tolower is undefined for negative char values, hence the
  // unsigned cast.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}
