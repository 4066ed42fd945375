// An in-memory ConnectionInterface: the test plays the directory by pushing
// incoming messages and reading what the conversation wrote.

#ifndef DZ_TESTS_WEBSOCKET_FAKE_CONNECTION_H_
#define DZ_TESTS_WEBSOCKET_FAKE_CONNECTION_H_

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "lib/base/channel.h"
#include "lib/websocket/connection.h"

namespace dz::websocket {

class FakeConnection : public ConnectionInterface {
 public:
  // Queues one message for ReadMessage.
  void Push(MessageType type, std::string data) { inbox_.Send(WireMessage{type, std::move(data)}); }

  // The next message the conversation wrote, or nullopt after `limit`.
  std::optional<std::string> NextWritten(Duration limit = std::chrono::seconds(20)) {
    return outbox_.Receive(nullptr, limit);
  }

  // While blocked, WriteMessage waits until Unblock or Close.
  void BlockWrites() {
    std::lock_guard lock(mu_);
    blocked_ = true;
  }
  void Unblock() {
    std::lock_guard lock(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  bool closed() const { return closed_; }

  Status Close() override {
    closed_ = true;
    inbox_.Close();
    Unblock();
    return Ok();
  }
  Result<WireMessage> ReadMessage() override {
    auto message = inbox_.Receive();
    if (!message) return Fail(Error("use of closed network connection"));
    return *message;
  }
  Status WriteMessage(MessageType, std::string_view data) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !blocked_; });
    if (closed_) return Fail(Error("use of closed network connection"));
    outbox_.Send(std::string(data));
    return Ok();
  }

 private:
  Channel<WireMessage> inbox_{64};
  Channel<std::string> outbox_{64};
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace dz::websocket

#endif  // DZ_TESTS_WEBSOCKET_FAKE_CONNECTION_H_
