#include "lib/base/context.h"

#include <map>

namespace dz {

struct Context::State {
  std::mutex mu;
  std::condition_variable cancelled_cv;  // Wait and WaitFor sleep here
  std::atomic<bool> cancelled = false;   // written under mu
  std::map<uint64_t, std::function<void()>> on_cancel;
  uint64_t last_id = 0;
  // The function the cancelling thread runs right now, and that thread.
  uint64_t running = 0;
  std::thread::id running_on;
  std::condition_variable ran;
  // Forwards the parent's cancellation. Declared last, so destroyed first:
  // a cancellation of the parent that runs it now finds the rest intact.
  std::optional<OnCancel> parent_link;

  void Cancel() {
    std::unique_lock lock(mu);
    if (cancelled) return;
    cancelled = true;
    cancelled_cv.notify_all();
    while (!on_cancel.empty()) {
      auto first = on_cancel.begin();
      std::function<void()> fn = std::move(first->second);
      running = first->first;
      running_on = std::this_thread::get_id();
      on_cancel.erase(first);
      lock.unlock();
      fn();
      lock.lock();
      running = 0;
      ran.notify_all();
    }
  }
};

Context::OnCancel::OnCancel(const Context& ctx, std::function<void()> fn) : state_(ctx.state_) {
  std::unique_lock lock(state_->mu);
  if (state_->cancelled) {
    lock.unlock();
    fn();
    return;
  }
  id_ = ++state_->last_id;
  state_->on_cancel.emplace(id_, std::move(fn));
}

Context::OnCancel::~OnCancel() {
  if (id_ == 0) return;
  std::unique_lock lock(state_->mu);
  if (state_->on_cancel.erase(id_) > 0) return;
  // Taken off the list by a cancellation: done, or running now. A function
  // that ends its own registration (on the cancelling thread) returns at once.
  if (state_->running != id_ || state_->running_on == std::this_thread::get_id()) return;
  state_->ran.wait(lock, [this] { return state_->running != id_; });
}

Context Context::Background() {
  static const Context background(std::make_shared<State>());
  return background;
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  State* raw = state.get();
  state->parent_link.emplace(parent, [raw] { raw->Cancel(); });
  std::weak_ptr<State> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel();
  };
  return {Context(std::move(state)), std::move(cancel)};
}

bool Context::Done() const { return state_->cancelled.load(); }

bool Context::WaitFor(Duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cancelled_cv.wait_for(lock, timeout, [this] { return state_->cancelled.load(); });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cancelled_cv.wait(lock, [this] { return state_->cancelled.load(); });
}

void WaitGroup::Add(int delta) {
  std::lock_guard lock(mu_);
  count_ += delta;
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

void Wakeup::Ring() {
  {
    std::lock_guard lock(mu_);
    rung_ = true;
  }
  cv_.notify_all();
}

bool Wakeup::WaitFor(const Context& ctx, Duration timeout) {
  std::unique_lock lock(mu_);
  WaitOn(cv_, lock, &ctx, timeout, [this] { return rung_; });
  return std::exchange(rung_, false);
}

}  // namespace dz
