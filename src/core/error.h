#pragma once
// Errors as values: a short lower-case text, an optional cause, and an identity
// for the few fixed errors that callers compare against.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace norvane::core {

class Error {
 public:
  Error() : Error(std::string("unknown error")) {}
  explicit Error(std::string text) : rep_(std::make_shared<Rep>(Rep{std::move(text), nullptr, nullptr, 0})) {}

  // A fixed error: copies share one identity, so `is` recognises them through
  // any number of wrappings.
  static Error sentinel(std::string text);

  // "context: cause"; the cause stays reachable for `is`.
  static Error wrap(std::string_view context, const Error& cause);
  // A text that already holds the cause's text somewhere (for formats where
  // the cause is not at the end); the cause stays reachable for `is`.
  static Error withCause(std::string text, const Error& cause);
  // A copy of this error with the same identity and a numeric code (such as
  // an HTTP status) attached.
  Error withCode(int code) const;

  const std::string& text() const { return rep_->text; }
  const char* what() const { return rep_->text.c_str(); }
  // The code of the first error in the chain that carries one, else 0.
  int code() const;
  // The wrapped cause, or nullptr.
  const Error* cause() const { return rep_->cause.get(); }

  // True when this error or any cause has the identity of `target`.
  bool is(const Error& target) const;
  // True when this error itself (not a cause) has the identity of `target`.
  bool same(const Error& target) const { return rep_->id && rep_->id == target.rep_->id; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Error> cause;
    const void* id;  // identity of a sentinel; null for ordinary errors
    int code;
  };
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// wrapf(cause, "parse config {}", path) gives "parse config PATH: cause".
template <class... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

}  // namespace norvane::core

template <>
struct fmt::formatter<norvane::core::Error> : fmt::formatter<std::string_view> {
  auto format(const norvane::core::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
