#include "core/context.h"

#include <thread>

namespace norvane::core {

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool byDeadline = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::function<void()>> callbacks;
  std::shared_ptr<std::jthread> timer;  // fires the deadline for onDone/children

  ~State() {
    if (timer) timer->request_stop();
  }

  void end(bool deadlineHit) {
    std::vector<std::weak_ptr<State>> kids;
    std::vector<std::function<void()>> cbs;
    std::shared_ptr<std::jthread> t;
    {
      std::lock_guard lk(mu);
      if (ended) return;
      ended = true;
      byDeadline = deadlineHit;
      kids.swap(children);
      cbs.swap(callbacks);
      t.swap(timer);
    }
    if (t) t->request_stop();
    cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) k->end(deadlineHit);
    for (auto& f : cbs) f();
  }

  // Must be called with mu held.
  bool endedLocked() {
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
      parentByDeadline = s_->ended ? s_->byDeadline : true;
    } else {
      if (s_->children.size() >= 64)
        std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  if (parentEnded) child->end(parentByDeadline);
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
    if (!child.s_->deadline || deadline < *child.s_->deadline) child.s_->deadline = deadline;
    already = child.s_->ended;
  }
  if (!already) {
    // A timer thread ends the context at its deadline so that waiters,
    // children and callbacks see it; it stops early when the context ends.
    std::weak_ptr<State> weak = child.s_;
    auto dl = *child.s_->deadline;
    auto timer = std::make_shared<std::jthread>([weak, dl](const std::stop_token& st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      if (!cv.wait_until(lk, st, dl, [] { return false; })) {
        if (st.stop_requested()) return;
        if (auto s = weak.lock()) s->end(true);
      }
    });
    timer->detach();
    std::unique_lock lk(child.s_->mu);
    if (child.s_->ended) {
      lk.unlock();
      timer->request_stop();
    } else {
      child.s_->timer = timer;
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
    if (!s_->ended) {
      s_->callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace norvane::core
