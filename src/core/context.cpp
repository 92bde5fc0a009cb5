/*
 * Implements contexts as a tree of shared State nodes that end at most once. Ending a node records
 * the reason under its lock, then, with the lock released, wakes waiters, ends the children and
 * runs the callbacks. A parent holds its children weakly, so it does not keep them alive. One
 * detached thread ends contexts whose deadline passes, while done() and err() also check the clock
 * themselves and so report a passed deadline before that thread gets to it.
 */
#include "core/context.h"

#include <cstdint>
#include <map>
#include <thread>
#include <utility>

namespace norvane::core {

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

namespace {

// One thread for every deadline in the process: it ends each context whose
// deadline passes. A context that ends sooner takes its entry out.
class DeadlineTimer {
 public:
  using Clock = Context::Clock;
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  // Never destroyed: contexts may end during the program's exit.
  static DeadlineTimer& instance() {
    static auto* timer = new DeadlineTimer;
    return *timer;
  }

  Key add(Clock::time_point at, std::function<void()> fire) {
    std::lock_guard lk(mu_);
    if (!started_) {
      // The new thread first blocks on mu_, which is held here, so it finds the entry already in
      // the map.
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    // The counter keeps two contexts with the same deadline as separate entries, in the order they
    // were added.
    Key key{at, next_++};
    // The thread sleeps until the earliest deadline, so only a new earliest entry needs to wake
    // it. If it sleeps until 10 s, adding 15 s changes nothing, but adding 5 s must cut the sleep
    // short.
    bool first = entries_.empty() || key < entries_.begin()->first;
    entries_.emplace(key, std::move(fire));
    if (first) cv_.notify_one();
    return key;
  }

  // Does nothing if the entry has already been taken out to fire, and does not stop a callback
  // already under way.
  void remove(const Key& key) {
    std::lock_guard lk(mu_);
    entries_.erase(key);
  }

 private:
  DeadlineTimer() = default;

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = entries_.begin();
      // A copy: the entry may be taken out while this waits.
      auto when = it->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        // Start over after each wake: an earlier entry may have arrived, this one may be gone, or
        // the wake may be spurious.
        continue;
      }
      auto fire = std::move(it->second);
      entries_.erase(it);
      // The callback runs unlocked because State::end() may call remove(), which takes mu_ again
      // and would deadlock.
      lk.unlock();
      fire();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> entries_;
  std::uint64_t next_ = 0;
  bool started_ = false;
};

}  // namespace

struct Context::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool byDeadline = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::function<void()>> callbacks;
  std::optional<DeadlineTimer::Key> timer;  // ends this context at its deadline

  ~State() {
    if (timer) DeadlineTimer::instance().remove(*timer);
  }

  void end(bool deadlineHit) {
    std::vector<std::weak_ptr<State>> kids;
    std::vector<std::function<void()>> cbs;
    std::optional<DeadlineTimer::Key> t;
    {
      std::lock_guard lk(mu);
      // The first end wins and its reason stays; later calls do nothing.
      if (ended) return;
      ended = true;
      byDeadline = deadlineHit;
      // The lists are swapped out so that children and callbacks run without mu, and a callback
      // can use this same context. Once ended is set, nothing is added to them again.
      kids.swap(children);
      cbs.swap(callbacks);
      t.swap(timer);
    }
    if (t) DeadlineTimer::instance().remove(*t);
    cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) k->end(deadlineHit);
    // Callbacks run on the thread that ended the context. For a deadline that can be the shared
    // timer thread, so a slow callback holds up the other deadlines.
    for (auto& f : cbs) f();
  }

  // Must be called with mu held.
  bool endedLocked() {
    // Leaves ended unset: waking, children and callbacks are the work of end().
    if (!ended && deadline && Clock::now() >= *deadline) return true;
    return ended;
  }
};

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::background() {
  return Context();
}

std::pair<Context, std::function<void()>> Context::withCancel() const {
  auto child = std::make_shared<State>();
  bool parentEnded = false, parentByDeadline = false;
  {
    std::lock_guard lk(s_->mu);
    child->deadline = s_->deadline;
    if (s_->endedLocked()) {
      parentEnded = true;
      // If ended is still false here, only a passed deadline can have made endedLocked() true.
      parentByDeadline = s_->ended ? s_->byDeadline : true;
    } else {
      // Dropped children leave expired entries behind. With 64 entries of which 60 are expired,
      // the sweep leaves 4 and the new child makes 5.
      if (s_->children.size() >= 64)
        std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  if (parentEnded) child->end(parentByDeadline);
  // The cancel function does not keep the child alive; called after the last handle is gone, it
  // does nothing.
  std::weak_ptr<State> weak = child;
  return {Context(child), [weak] {
            if (auto s = weak.lock()) s->end(false);
          }};
}

std::pair<Context, std::function<void()>> Context::withDeadline(Clock::time_point deadline) const {
  auto [child, cancel] = withCancel();
  bool already = false;
  {
    std::lock_guard lk(child.s_->mu);
    // Only ever tightens: with a parent deadline in 5 s, asking for 10 s keeps 5 s and asking for
    // 3 s gives 3 s.
    if (!child.s_->deadline || deadline < *child.s_->deadline) child.s_->deadline = deadline;
    already = child.s_->ended;
  }
  if (!already) {
    // The timer ends the context at its deadline so that waiters, children
    // and callbacks see it.
    std::weak_ptr<State> weak = child.s_;
    auto key = DeadlineTimer::instance().add(*child.s_->deadline, [weak] {
      if (auto s = weak.lock()) s->end(true);
    });
    std::unique_lock lk(child.s_->mu);
    // The context may have ended between add() and this lock. end() then found no timer to remove,
    // so the entry is removed here.
    if (child.s_->ended) {
      lk.unlock();
      DeadlineTimer::instance().remove(key);
    } else {
      child.s_->timer = key;
    }
  }
  return {child, cancel};
}

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->endedLocked();
}

Status Context::err() const {
  std::lock_guard lk(s_->mu);
  // The recorded reason comes first: a context cancelled at 2 s with a deadline at 5 s still
  // reports ErrCanceled at 6 s.
  if (s_->ended) return fail(s_->byDeadline ? ErrDeadlineExceeded : ErrCanceled);
  if (s_->endedLocked()) return fail(ErrDeadlineExceeded);
  return {};
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

std::optional<Context::Clock::duration> Context::remaining() const {
  auto dl = deadline();
  if (!dl) return std::nullopt;
  auto left = *dl - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::waitFor(Clock::duration d) const {
  std::unique_lock lk(s_->mu);
  auto until = Clock::now() + d;
  // With d of 10 s and a deadline in 4 s, the wait stops at 4 s and returns true, even if the
  // timer thread is late.
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  s_->cv.wait_until(lk, until, [&] { return s_->ended; });
  return s_->endedLocked();
}

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  while (!s_->endedLocked()) {
    if (s_->deadline)
      s_->cv.wait_until(lk, *s_->deadline);
    else
      s_->cv.wait(lk);
  }
}

void Context::onDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    // Tests ended, not endedLocked(): between the deadline and end(), fn is queued and left for
    // end() to run.
    if (!s_->ended) {
      s_->callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace norvane::core
