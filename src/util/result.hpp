// Errors are values: every fallible operation returns a Result that the caller must look at.
// An Error carries its kind, which is what callers branch on, and its text, which is the
// player's or the log's, worded exactly as the program words it and never compared to decide
// anything. The program never wraps one error in another.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tamiro {

// The text of the error a wait returns when whoever owned it ended it (the session ended, the
// answer was stopped, the service stops).
inline const char* const kCanceled = "context canceled";

enum class ErrorKind {
  failed,     // anything else: the text says what
  cancelled,  // the wait's owner ended it
  timeLimit,  // a time limit ran out
  transport,  // the connection to a peer failed or broke
  protocol,   // a peer sent what cannot be read
  refused,    // a peer answered with a refusal: an HTTP status, an error reply
  closed,     // the peer stopped reading, and tells why some other way
};

struct Error {
  ErrorKind kind = ErrorKind::failed;
  std::string text;
  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  Error(ErrorKind k, std::string t) : kind(k), text(std::move(t)) {}
  static Error cancelled() { return Error(ErrorKind::cancelled, kCanceled); }
  bool is(ErrorKind k) const { return kind == k; }
  bool operator==(const Error&) const = default;
};

template <class T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tamiro
