/*
 * Errors here are shared pointers to immutable records, each holding a message and the error it
 * wraps, so copying one is cheap and success is the null pointer. Wrapping builds a chain that Is
 * walks, and the printf-style helpers produce the text.
 */
#include "orvn/error.h"

#include <cstdio>
#include <vector>

namespace orvn::util {

struct Error::Rep {
  std::string message;
  Error cause;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), Error()}));
}

Error Error::Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = VSprintf(fmt, ap);
  va_end(ap);
  return New(std::move(text));
}

Error Error::Wrap(std::string context, const Error& cause) {
  // Wrapping success stays success, so a result can be wrapped unchecked. Otherwise "open" around
  // "locked" reads "open: locked".
  if (cause.ok()) return Error();
  context += ": ";
  context += cause.message();
  return Error(std::make_shared<const Rep>(Rep{std::move(context), cause}));
}

const std::string& Error::message() const noexcept {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::cause() const noexcept { return rep_ ? rep_->cause : Error(); }

bool Error::Is(const Error& target) const noexcept {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    // Compares identity, not text: two errors made separately with equal messages do not match. An
    // ok target matches nothing.
    if (r == target.rep_.get()) return true;
  }
  return false;
}

std::string VSprintf(const char* fmt, va_list ap) {
  va_list copy;
  // The first pass consumes its argument list, so it runs on a copy and leaves `ap` for the
  // second.
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // `n` excludes the terminator, so 255 characters still fit and 256 take the heap path.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  return std::string(big.data(), static_cast<size_t>(n));
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace orvn::util
