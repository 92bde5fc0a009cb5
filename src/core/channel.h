#pragma once
// A bounded multi-producer multi-consumer queue with non-blocking offer and
// close: producers block when it is full, consumers drain it after close.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace norvane::core {

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : cap_(capacity ? capacity : 1) {}

  // Adds `v` when there is room; false when full or closed.
  bool offer(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for room; false when closed or the context ended first.
  bool send(T v, const Context& ctx = Context::background()) {
    std::unique_lock lk(mu_);
    while (!closed_ && q_.size() >= cap_) {
      if (ctx.done()) return false;
      cv_.wait_for(lk, std::chrono::milliseconds(20));
    }
    if (closed_) return false;
    q_.push_back(std::move(v));
    lk.unlock();
    cv_.notify_all();
    return true;
  }

  // Waits for a value; nullopt once closed and drained.
  std::optional<T> receive() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return popLocked(lk);
  }

  // Waits for a value, the close, the context's end or `timeout`.
  std::optional<T> receive(const Context& ctx,
                           std::chrono::steady_clock::duration timeout = std::chrono::hours(24 * 365)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(mu_);
    while (!closed_ && q_.empty()) {
      if (ctx.done() || std::chrono::steady_clock::now() >= until) return std::nullopt;
      auto step = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
      cv_.wait_until(lk, step);
    }
    return popLocked(lk);
  }

  std::optional<T> tryReceive() {
    std::unique_lock lk(mu_);
    if (q_.empty()) return std::nullopt;
    return popLocked(lk);
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  std::size_t capacity() const { return cap_; }

 private:
  std::optional<T> popLocked(std::unique_lock<std::mutex>& lk) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return v;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace norvane::core
