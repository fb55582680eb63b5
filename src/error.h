// Errors are values: an operation that can fail returns an Error, which is either success (the
// default) or a message, possibly wrapping the cause that led to it.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// What kind of failure an error is, where a caller acts on it.
enum class ErrorKind {
  kFailure,      // any other failure
  kDaemon,       // the daemon refused the request, or the operation it started failed
  kNotSent,      // the daemon could not be reached: nothing was sent
  kNotFollowed,  // the daemon answers, but following the operation could not begin, so its
                 // request was not sent (the events stream was refused, closed or not opened)
  kNoAnswer,     // the daemon has answered nothing for the silence limit
  kInterrupted,  // a signal cut the wait short
};

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A failure with `message` and no cause.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kFailure);

  // A failure that carries `cause`; its message is `prefix`, ": " and the cause's message.
  // Wrapping success yields success. The wrapper is of the cause's kind.
  static Error Wrap(std::string_view prefix, Error cause);

  bool failed() const { return rep_ != nullptr; }
  // True on failure, so that `if (auto err = f()) return err;` reads naturally.
  explicit operator bool() const { return failed(); }

  // The whole message; empty for success.
  const std::string& message() const;
  // The wrapped cause, or nullptr.
  const Error* cause() const;
  ErrorKind kind() const { return rep_ ? rep_->kind : ErrorKind::kFailure; }
  // The same failure as one of `kind`; success stays success.
  Error As(ErrorKind kind) const;
  bool Is(ErrorKind kind) const { return failed() && this->kind() == kind; }

 private:
  struct Rep {
    std::string message;
    std::unique_ptr<Error> cause;
    ErrorKind kind = ErrorKind::kFailure;
  };
  std::shared_ptr<const Rep> rep_;
};

// The reason for system error number `err`, in lower case ("no such file or directory").
std::string ErrnoText(int err);

// Marks a result that is dropped on purpose.
inline void IgnoreError(const Error&) {}

// A value or the Error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  // A failure. Making a result from success is a fault of the caller: debug builds stop at it;
  // release builds hold a failure instead, never neither.
  Result(Error error) : v_(std::move(error)) {  // NOLINT: implicit by design
    assert(std::get<Error>(v_).failed() && "a Result is made from a value or from a failure");
    if (!std::get<Error>(v_).failed()) {
      v_ = Error::New("a result was made from success without a value");
    }
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  // The failure; success when ok().
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};
