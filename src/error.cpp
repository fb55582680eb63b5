#include "error.h"

Error Error::New(std::string message) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), nullptr});
  return e;
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  if (!cause) return cause;
  Error e;
  std::string message(prefix);
  message += ": ";
  message += cause.message();
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), std::make_unique<Error>(cause)});
  return e;
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

const Error* Error::cause() const { return rep_ ? rep_->cause.get() : nullptr; }
