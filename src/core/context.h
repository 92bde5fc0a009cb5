#pragma once
// Cancellation and deadlines for blocking work. A Context is a cheap handle;
// derived contexts end when their parent ends.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"

namespace norvane::core {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context background();

  // A child that ends when `cancel` is called or the parent ends.
  std::pair<Context, std::function<void()>> withCancel() const;
  // A child that also ends at `deadline` (the earlier of it and the parent's).
  std::pair<Context, std::function<void()>> withDeadline(Clock::time_point deadline) const;
  std::pair<Context, std::function<void()>> withTimeout(Clock::duration d) const {
    return withDeadline(Clock::now() + d);
  }

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; a success before.
  Status err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (nullopt without one, zero when passed).
  std::optional<Clock::duration> remaining() const;

  // Waits until the context ends or `d` passes; true when the context ended.
  bool waitFor(Clock::duration d) const;
  // Waits until the context ends.
  void wait() const;
  // Runs `fn` once when the context ends (at once when it already has).
  void onDone(std::function<void()> fn) const;

  Context();  // same as background()

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace norvane::core
