// The program's one error type and Result<T>.
//
// An Error is a cheap value: empty means success. A failure carries a fixed
// English text (the whole message, as users see it), an optional cause and an
// identity. Errors that callers compare are defined once as named constants
// and compared with Is(), which follows the cause chain; never compare texts.
// An error may also carry a process exit code (see ExitCode()).
//
// Thread safety: Error and Result are immutable values; copies may be used
// from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace moonquill {

class Error {
 public:
  Error() noexcept = default;
  // A new error with its own identity.
  explicit Error(std::string text);
  // A new error with its own identity whose text is complete as given; `cause`
  // only makes Is() see through it.
  Error(std::string text, Error cause);

  // A new error that carries an exit code; the text is the cause's text, or
  // `text` when given.
  static Error WithCode(int code, Error cause, std::string text = {});

  bool ok() const noexcept { return rep_ == nullptr; }
  explicit operator bool() const noexcept { return rep_ != nullptr; }

  // The full message; "" for success.
  const std::string& message() const noexcept;
  const Error& cause() const noexcept;
  // The first exit code found along the cause chain.
  std::optional<int> ExitCode() const noexcept;

  // Identity, not text.
  bool SameAs(const Error& other) const noexcept { return rep_ == other.rep_; }

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// Whether `err` or any error in its cause chain is `target`.
bool Is(const Error& err, const Error& target) noexcept;

// "<prefix>: <cause message>" with `cause` as the cause.
Error Wrap(std::string_view prefix, const Error& cause);

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  Result(const Result&) = default;
  Result(Result&&) = default;
  Result& operator=(const Result&) = default;
  Result& operator=(Result&&) = default;

  bool ok() const noexcept { return error_.ok(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const noexcept { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

// Platform texts that messages embed, picked once.
extern const Error kEOF;            // "EOF"
extern const Error kUnexpectedEOF;  // "unexpected EOF"
extern const Error kTimeout;        // "i/o timeout"
extern const Error kClosed;         // "use of closed network connection"

}  // namespace moonquill
