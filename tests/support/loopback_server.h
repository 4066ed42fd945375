// Loopback servers of a test's own, for what the directory emulator does not
// do: a plain socket server base, and an HTTP server that streams a body of
// any shape (endless, dripping, longer than it announces).
//
//   StreamingServer dripping({.total = 1 << 20, .piece = 1, .pause = 50ms});
//   fetch(dripping.url());
//
// Thread safety: one thread serves the clients one after another; Requests()
// may be called from any thread.

#ifndef DZ_TESTS_SUPPORT_LOOPBACK_SERVER_H_
#define DZ_TESTS_SUPPORT_LOOPBACK_SERVER_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace dz::testing {

// A loopback listening socket on a free port.
inline int Listen(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// The request head (up to the empty line) read from `fd`.
inline std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head.push_back(c);
  return head;
}

inline void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A thread serving one loopback socket; the listener is shut down and the
// thread joined at the end.
class LoopbackServer {
 public:
  virtual ~LoopbackServer() { Stop(); }
  uint16_t port() const { return port_; }
  // The first lines of the requests taken so far.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 protected:
  void Start() {
    fd_ = Listen(port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        {
          std::lock_guard lock(mu_);
          clients_.push_back(client);
        }
        Serve(client);
      }
    });
  }
  void Stop() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
    fd_ = -1;
  }
  void Record(const std::string& head) {
    std::lock_guard lock(mu_);
    requests_.push_back(head.substr(0, head.find("\r\n")));
  }
  virtual void Serve(int client) = 0;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<int> clients_;
  std::vector<std::string> requests_;
};

// A server that sends a body of `total` bytes in pieces of `piece` bytes,
// with a pause of `pause` between pieces, without a length (the body ends
// when the connection does) or announcing `announced` bytes; it stops early
// when the client goes.
class StreamingServer : public LoopbackServer {
 public:
  struct Shape {
    uint64_t total = 0;
    size_t piece = 64 * 1024;
    std::chrono::milliseconds pause{0};
    std::optional<uint64_t> announced;
  };
  explicit StreamingServer(Shape shape) : shape_(shape) { Start(); }
  ~StreamingServer() override { Stop(); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/package.deb", port()); }

 private:
  void Serve(int client) override {
    Record(ReadHead(client));
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    if (shape_.announced) head += fmt::format("Content-Length: {}\r\n", *shape_.announced);
    WriteAll(client, head + "\r\n");
    const std::string piece(shape_.piece, 'x');
    for (uint64_t sent = 0; sent < shape_.total; sent += piece.size()) {
      if (::send(client, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
      std::this_thread::sleep_for(shape_.pause);
    }
    ::shutdown(client, SHUT_WR);
  }

  Shape shape_;
};

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_LOOPBACK_SERVER_H_
