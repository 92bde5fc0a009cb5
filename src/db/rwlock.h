#pragma once
// A readers-writer lock that favours writers: once a change is waiting, new
// readers wait behind it, so a steady stream of queries cannot starve it.
#include <condition_variable>
#include <mutex>

namespace norvane::db {

class RWLock {
 public:
  void lock() {
    std::unique_lock l(m_);
    ++waitingWriters_;
    cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --waitingWriters_;
    writer_ = true;
  }
  void unlock() {
    {
      std::lock_guard l(m_);
      writer_ = false;
    }
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !writer_ && waitingWriters_ == 0; });
    ++readers_;
  }
  bool try_lock_shared() {
    std::lock_guard l(m_);
    if (writer_ || waitingWriters_ > 0) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard l(m_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }
  // For tests: writers waiting for the lock.
  int waitingWriters() {
    std::lock_guard l(m_);
    return waitingWriters_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

}  // namespace norvane::db
