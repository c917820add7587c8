// Failures as values.
//
// A failure is an `Error`: a plain failure carries a text and perhaps the
// operating-system error number that caused it; a coded failure also has a
// code and a stable slug that the program above gives meaning. A failure can
// be wrapped with context: the wrapper carries the full text to show, the
// chain keeps the cause, so a coded failure or an errno is found anywhere
// down the chain.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pg {

// What a plain failure reports as its code and slug.
inline constexpr int kPlainCode = 1;
inline constexpr std::string_view kPlainSlug = "error";

class Error {
 public:
  Error() = default;

  // A plain failure: code 1 when it reaches the user, its text as message.
  static Error plain(std::string text);
  // A failure users see, with its code and slug.
  static Error coded(int code, std::string_view slug, std::string message);
  // An operating-system failure: "<context>: <strerror>", keeping the errno.
  static Error fromErrno(int err, std::string_view context);

  // A plain failure with the given full text that keeps this one as its cause.
  [[nodiscard]] Error wrap(std::string text) const;
  // A plain failure "<context>: <this text>" that keeps this one as its
  // cause; the context is formatted.
  template <class... A>
  [[nodiscard]] Error wrapf(fmt::format_string<A...> f, A&&... a) const {
    return wrap(fmt::format(f, std::forward<A>(a)...) + ": " + text_);
  }
  // This failure (code, slug and text unchanged) with `cause` as its cause,
  // so that what led to it is still found down the chain.
  [[nodiscard]] Error withCause(const Error& cause) const;
  // This failure unchanged, with `later` (a failure met while handling it,
  // such as a cleanup that failed too) added at the end of its chain: the
  // first failure keeps its place, text and code, and `later` stays
  // inspectable below it.
  [[nodiscard]] Error alongside(const Error& later) const;

  const std::string& text() const { return text_; }
  bool isCoded() const { return coded_; }
  // Code and slug of this link of the chain alone (1 and "error" when plain).
  int code() const { return code_; }
  const std::string& slug() const { return slug_; }
  const Error* cause() const { return cause_.get(); }
  // The first coded failure down the chain (this one included), or null.
  const Error* findCoded() const;
  // The first operating-system error number down the chain, 0 when none.
  int sysErrno() const;

 private:
  bool coded_ = false;
  int code_ = kPlainCode;
  std::string slug_{kPlainSlug};
  std::string text_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;
// Asked at the safe points of a long task: a failure stops the task with it.
using StopCheck = std::function<Status()>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
[[nodiscard]] inline Status ok() {
  return {};
}

// "failure(code, slug, format, ...)": a coded failure with a filled message.
template <class... A>
[[nodiscard]] Error failure(int c, std::string_view s, fmt::format_string<A...> f, A&&... a) {
  return Error::coded(c, s, fmt::format(f, std::forward<A>(a)...));
}
// A plain failure with a filled message.
template <class... A>
[[nodiscard]] Error errorf(fmt::format_string<A...> f, A&&... a) {
  return Error::plain(fmt::format(f, std::forward<A>(a)...));
}
// "context: strerror(errno)" with the errno kept; context is formatted.
template <class... A>
[[nodiscard]] Error fromErrno(int err, fmt::format_string<A...> f, A&&... a) {
  return Error::fromErrno(err, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace pg
