/*
 * Error is a shared, immutable Rep holding a message, an optional cause and an optional exit code.
 * A default Error has no Rep and tests false, meaning no error. ExitCode and Is walk the cause
 * chain from the outermost error inward.
 */
#include "base/error.h"

namespace moonquill {

struct Error::Rep {
  std::string text;
  Error cause;
  std::optional<int> code;
};

namespace {
// Returned by reference when an Error has no Rep.
const std::string kEmpty;
const Error kNoError;
}  // namespace

Error::Error(std::string text) : rep_(std::make_shared<const Rep>(Rep{std::move(text), {}, {}})) {}

Error::Error(std::string text, Error cause)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), std::move(cause), {}})) {}

Error Error::WithCode(int code, Error cause, std::string text) {
  Error e;
  // An empty text takes the cause's message.
  if (text.empty() && cause) text = cause.message();
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(text), std::move(cause), code});
  return e;
}

const std::string& Error::message() const noexcept { return rep_ ? rep_->text : kEmpty; }

const Error& Error::cause() const noexcept { return rep_ ? rep_->cause : kNoError; }

std::optional<int> Error::ExitCode() const noexcept {
  // The code found nearest the outermost error wins.
  for (const Error* e = this; *e; e = &e->cause()) {
    if (e->rep_->code) return e->rep_->code;
  }
  return std::nullopt;
}

bool Is(const Error& err, const Error& target) noexcept {
  // A no-error target matches only a no-error err.
  if (!target) return !err;
  for (const Error* e = &err; *e; e = &e->cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

// Wrap("read", kEOF) gives "read: EOF" and keeps kEOF as the cause for Is to find.
Error Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return Error(std::move(text), cause);
}

const Error kEOF("EOF");
const Error kUnexpectedEOF("unexpected EOF");
const Error kTimeout("i/o timeout");
const Error kClosed("use of closed network connection");

}  // namespace moonquill
