#include "core/thread_pool.h"

#include <algorithm>
#include <system_error>

namespace norvane::core {

ThreadPool::ThreadPool(unsigned threads) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Run with the workers that did start; with none at all the caller
      // decides (the started ones would otherwise be left unjoined).
      if (threads_.empty()) throw;
      break;
    }
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  workAvailable_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(TaskGroup* group, std::move_only_function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (group) ++group->pending_;
    queue_.push_back(Task{group, std::move(fn)});
  }
  workAvailable_.notify_one();
}

void ThreadPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    workAvailable_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to run
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++active_;
    lk.unlock();
    task.fn();
    task.fn = nullptr;  // what it holds goes before the group hears it is done
    lk.lock();
    --active_;
    finished(task.group);
  }
}

void ThreadPool::finished(TaskGroup* group) {
  if (group) --group->pending_;
  taskDone_.notify_all();
}

bool ThreadPool::runOneOf(TaskGroup* group) {
  std::unique_lock lk(mu_);
  auto it = std::find_if(queue_.begin(), queue_.end(), [group](const Task& t) { return t.group == group; });
  if (it == queue_.end()) return false;
  Task task = std::move(*it);
  queue_.erase(it);
  lk.unlock();
  task.fn();
  task.fn = nullptr;
  lk.lock();
  finished(group);
  return true;
}

void ThreadPool::wait() {
  std::unique_lock lk(mu_);
  taskDone_.wait(lk, [this] { return queue_.empty() && active_ == 0; });
}

void TaskGroup::async(std::move_only_function<void()> fn) {
  pool_.post(this, std::move(fn));
}

void TaskGroup::wait() {
  while (pool_.runOneOf(this)) {
  }
  std::unique_lock lk(pool_.mu_);
  pool_.taskDone_.wait(lk, [this] { return pending_ == 0; });
}

}  // namespace norvane::core
