#include "lib/base/context.h"

#include <optional>

namespace dz {

struct Context::State {
  std::stop_source source;
  // Forwards the parent's cancellation; destroyed with this state.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  mutable std::mutex mu;
  mutable std::condition_variable_any cv;
};

Context Context::Background() {
  static const Context background(std::make_shared<State>());
  return background;
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  State* raw = state.get();
  state->parent_link.emplace(parent.token(), [raw] { raw->source.request_stop(); });
  std::weak_ptr<State> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->source.request_stop();
  };
  return {Context(std::move(state)), std::move(cancel)};
}

bool Context::Done() const { return state_->source.stop_requested(); }

std::stop_token Context::token() const { return state_->source.get_token(); }

bool Context::WaitFor(Duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, token(), timeout, [] { return false; }) ||
         state_->source.stop_requested();
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, token(), [] { return false; });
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
  cv_.wait_for(lock, ctx.token(), timeout, [this] { return rung_; });
  return std::exchange(rung_, false);
}

}  // namespace dz
