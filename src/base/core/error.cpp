/*
 * Builds failures and searches their chains. Builders return new objects and leave the one they
 * are called on unchanged. The searches start at the failure itself and follow its causes, so the
 * outermost match wins.
 */
#include "base/core/error.h"

#include <cstring>

namespace pg {

Error Error::plain(std::string text) {
  Error e;
  e.text_ = std::move(text);
  return e;
}

Error Error::coded(int c, std::string_view s, std::string message) {
  Error e;
  e.coded_ = true;
  e.code_ = c;
  e.slug_ = std::string(s);
  e.text_ = std::move(message);
  return e;
}

Error Error::fromErrno(int err, std::string_view context) {
  Error e;
  e.errno_ = err;
  e.text_ = fmt::format("{}: {}", context, std::strerror(err));
  return e;
}

Error Error::wrap(std::string text) const {
  Error e;
  e.text_ = std::move(text);
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::withCause(const Error& cause) const {
  Error e = *this;
  // A cause this failure already had is replaced, not kept below the new one.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::alongside(const Error& later) const {
  Error e = *this;
  // Recursion copies each link down to the last and hangs later there: A caused by B, alongside C,
  // gives A, B, C.
  e.cause_ = std::make_shared<const Error>(cause_ ? cause_->alongside(later) : later);
  return e;
}

const Error* Error::findCoded() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->coded_) return e;
  }
  return nullptr;
}

int Error::sysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

}  // namespace pg
