#include "core/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace norvane::core {
namespace {

TEST(ThreadPool, FuturesCarryResultsAndExceptions) {
  ThreadPool pool(2);
  auto a = pool.async([] { return 6 * 7; });
  auto b = pool.async([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(a.get(), 42);
  EXPECT_THROW(b.get(), std::runtime_error);
}

TEST(ThreadPool, NeverMoreThreadsThanItsSize) {
  ThreadPool pool(3);
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> running = 0, peak = 0;
  TaskGroup group(pool);
  for (int i = 0; i < 200; ++i) {
    group.async([&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      {
        std::lock_guard lk(mu);
        seen.insert(std::this_thread::get_id());
      }
      --running;
    });
  }
  group.wait();
  EXPECT_LE(peak.load(), 4);  // three workers, plus the waiting caller helping
  std::lock_guard lk(mu);
  EXPECT_LE(seen.size(), 4u);
}

TEST(ThreadPool, TasksRunSideBySideUpToTheSize) {
  // Every task waits until all have started: this only ends when they really
  // run at once.
  constexpr int n = 4;
  ThreadPool pool(n);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::vector<std::future<void>> done;
  for (int i = 0; i < n; ++i) {
    done.push_back(pool.async([&] {
      std::unique_lock lk(mu);
      ++started;
      cv.notify_all();
      cv.wait(lk, [&] { return started == n; });
    }));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(started, n);
}

TEST(ThreadPool, AGroupWaitedForInsideATaskDoesNotDeadlock) {
  // One worker: the outer task holds it, so the inner tasks can only run on
  // the thread that waits for them.
  ThreadPool pool(1);
  std::atomic<int> inner = 0;
  auto outer = pool.async([&] {
    TaskGroup group(pool);
    for (int i = 0; i < 5; ++i) group.async([&] { ++inner; });
    group.wait();
    return inner.load();
  });
  EXPECT_EQ(outer.get(), 5);
}

TEST(ThreadPool, WaitAndDestructionRunEverythingQueued) {
  std::atomic<int> n = 0;
  {
    ThreadPool pool(2);
    for (int i = 0; i < 50; ++i) (void)pool.async([&] { ++n; });  // the count is the result
    pool.wait();
    EXPECT_EQ(n.load(), 50);
    for (int i = 0; i < 50; ++i) (void)pool.async([&] { ++n; });
  }
  EXPECT_EQ(n.load(), 100);
}

}  // namespace
}  // namespace norvane::core
