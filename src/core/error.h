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

// A value or the error that stopped it. [[nodiscard]]: a dropped result is a
// failure nobody hears about, so the compiler warns on every one.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
};
using Status = Result<void>;

// The success value of a Status: `return ok();`.
inline Status ok() {
  return {};
}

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

// Propagation: the early return of a failed Result, written once.
//
//   RETURN_IF_ERROR(db.Exec(sql));
//   ASSIGN_OR_RETURN(auto rows, db.Query(sql));
//   ASSIGN_OR_RETURN(auto rows, db.Query(sql), "read messages");  // "read messages: cause"
//
// The error travels unchanged (identity and code kept); with a context text it
// is wrapped, so `Error::is` still finds the cause.
#define NORVANE_ERROR_CONCAT_INNER(a, b) a##b
#define NORVANE_ERROR_CONCAT(a, b) NORVANE_ERROR_CONCAT_INNER(a, b)
#define NORVANE_ERROR_RETURN(err, ...) \
  return ::norvane::core::fail(::norvane::core::detail::withContext(err __VA_OPT__(, ) __VA_ARGS__))

#define RETURN_IF_ERROR(expr, ...)                                                         \
  do {                                                                                     \
    if (auto&& norvane_status_ = (expr); !norvane_status_)                                 \
      NORVANE_ERROR_RETURN(std::move(norvane_status_).error() __VA_OPT__(, ) __VA_ARGS__); \
  } while (false)

#define ASSIGN_OR_RETURN(lhs, expr, ...) \
  NORVANE_ASSIGN_OR_RETURN_IMPL(NORVANE_ERROR_CONCAT(norvane_result_, __LINE__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)
#define NORVANE_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, ...)                           \
  auto tmp = (expr);                                                                 \
  if (!tmp) NORVANE_ERROR_RETURN(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__); \
  lhs = *std::move(tmp)

namespace norvane::core::detail {
inline Error withContext(Error e) {
  return e;
}
template <class... Args>
Error withContext(const Error& e, fmt::format_string<Args...> f, Args&&... args) {
  return Error::wrap(fmt::format(f, std::forward<Args>(args)...), e);
}
}  // namespace norvane::core::detail

template <>
struct fmt::formatter<norvane::core::Error> : fmt::formatter<std::string_view> {
  auto format(const norvane::core::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
