#include "error.h"

Error Error::New(std::string message, ErrorKind kind) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), nullptr, kind});
  return e;
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  if (!cause) return cause;
  Error e;
  std::string message(prefix);
  message += ": ";
  message += cause.message();
  const ErrorKind kind = cause.kind();
  e.rep_ =
      std::make_shared<const Rep>(Rep{std::move(message), std::make_unique<Error>(cause), kind});
  return e;
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

const Error* Error::cause() const { return rep_ ? rep_->cause.get() : nullptr; }

Error Error::As(ErrorKind kind) const {
  if (!rep_) return *this;
  Error e;
  e.rep_ = std::make_shared<const Rep>(
      Rep{rep_->message, rep_->cause ? std::make_unique<Error>(*rep_->cause) : nullptr, kind});
  return e;
}
