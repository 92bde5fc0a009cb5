#pragma once
// One bounded pool of worker threads for work that runs beside the caller:
// a fixed number of threads started once, tasks queued in order, results
// through futures or a TaskGroup to wait on. Never a thread per call.
//
//   core::ThreadPool pool(4);
//   core::TaskGroup group(pool);
//   for (auto& part : parts) group.async([&part] { render(part); });
//   group.wait();  // every task of the group has run
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace norvane::core {

class TaskGroup;

class ThreadPool {
 public:
  // `threads` workers, at least one.
  explicit ThreadPool(unsigned threads);
  // Runs what is queued, then stops the workers.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `fn`; its result (or exception) arrives through the future.
  template <class F>
  auto async(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto fut = task.get_future();
    post(nullptr, [t = std::move(task)]() mutable { t(); });
    return fut;
  }

  // Waits until every task queued so far has run.
  void wait();

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

 private:
  friend class TaskGroup;
  struct Task {
    TaskGroup* group;
    std::move_only_function<void()> fn;
  };

  void post(TaskGroup* group, std::move_only_function<void()> fn);
  void work();
  // Runs one queued task of `group` on the calling thread; false when none
  // is queued.
  bool runOneOf(TaskGroup* group);
  void finished(TaskGroup* group);

  std::mutex mu_;
  std::condition_variable workAvailable_;
  std::condition_variable taskDone_;
  std::deque<Task> queue_;
  std::size_t active_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Tasks waited for together. wait() runs queued tasks of its own group on the
// waiting thread, so a task of the pool may wait for a group without taking a
// worker away for good.
class TaskGroup {
 public:
  explicit TaskGroup(ThreadPool& pool) : pool_(pool) {}
  // Waits for the group's tasks.
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void async(std::move_only_function<void()> fn);
  // Returns once every task given to this group has run.
  void wait();

 private:
  friend class ThreadPool;
  ThreadPool& pool_;
  std::size_t pending_ = 0;  // guarded by the pool's mutex
};

}  // namespace norvane::core
