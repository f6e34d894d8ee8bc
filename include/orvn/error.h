// Error values for the whole engine.
//
// An Error is a single shared pointer: a null pointer means success, so
// checking a result costs one comparison and passing a successful result
// around allocates nothing. A failure carries a message and, optionally, the
// error it wraps (its cause). Fixed errors are built once and shared; they are
// compared by identity (`err == ErrNotFound`, or `err.Is(ErrNotFound)` to look
// through wrapping).
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <utility>

namespace orvn::util {

// [[nodiscard]]: a call whose error is ignored does not compile silently;
// where ignoring is meant, the caller says so with a (void) cast.
class [[nodiscard]] Error {
 public:
  // Success.
  Error() noexcept = default;

  // A new error with the given text.
  static Error New(std::string message);
  // printf-style construction of a new error.
  static Error Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  // "context: <cause text>", keeping `cause` reachable through cause().
  // Wrapping a success yields a success.
  static Error Wrap(std::string context, const Error& cause);

  bool ok() const noexcept { return rep_ == nullptr; }
  // True when this is a failure, so `if (err) return err;` reads naturally.
  explicit operator bool() const noexcept { return rep_ != nullptr; }

  // The full text; empty for success.
  const std::string& message() const noexcept;
  // The text as printed by the console program: "<nil>" for success.
  std::string ToString() const { return ok() ? std::string("<nil>") : message(); }
  // The wrapped error, or success when there is none.
  Error cause() const noexcept;
  // True when this error or any error in its cause chain is `target`
  // (identity, not text).
  bool Is(const Error& target) const noexcept;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }
  friend bool operator!=(const Error& a, const Error& b) noexcept { return a.rep_ != b.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) noexcept : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// printf into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list ap);

}  // namespace orvn::util
