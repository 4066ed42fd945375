#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "lib/base/time.h"
#include "lib/ipc/ipc_log.h"
#include "lib/ipc/socket.h"

namespace dz::ipc {
namespace {

Error OpError(std::string_view op, const std::string& path, int errnum) {
  return Wrapf(SysError(errnum), "{} unix {}: {}", op, path, SysError(errnum));
}

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Fail(Errorf("Invalid socket address '{}'.", path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

class FdConnection : public Connection {
 public:
  explicit FdConnection(int fd) : fd_(fd) {}
  ~FdConnection() override { ::close(fd_); }

  Result<size_t> Read(std::span<char> out) override {
    while (true) {
      ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(OpError("read", "socket", errno));
    }
  }

  Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(OpError("write", "socket", errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

// Accept errors of a process that is out of descriptors or memory for the
// moment. The client stays queued and is taken once there is room again.
bool OutOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Waits between accept attempts while resources are short: 5 ms doubling up
// to 1 s, so a lasting shortage costs one attempt a second.
constexpr std::chrono::milliseconds kFirstRetry{5};
constexpr std::chrono::milliseconds kLongestRetry{1000};

// The peer may use the socket when it runs as root or as this service's user.
bool TrustedPeer(int fd, ucred& cred) {
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == ::geteuid();
}

// A socket file that answers belongs to a running server; one that refuses
// the connection was left by a dead one.
Result<bool> LiveServerAt(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(OpError("listen", path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) return Fail(OpError("listen", path, EEXIST));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(OpError("listen", path, errno));
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  int err = errno;
  ::close(fd);
  if (rc == 0) return true;
  if (err == ECONNREFUSED) return false;
  return Fail(OpError("listen", path, err));
}

class UnixListener : public Listener {
 public:
  UnixListener(int fd, std::string path, dev_t dev, ino_t ino)
      : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~UnixListener() override {
    (void)Shutdown();
    ::close(fd_);
  }

  Result<std::unique_ptr<Connection>> Accept() override {
    std::chrono::milliseconds retry{0};
    while (true) {
      if (shut_.load()) return Fail(OpError("accept", path_, EINVAL));
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EINTR || err == ECONNABORTED) continue;
        if (!OutOfResources(err)) return Fail(OpError("accept", path_, err));
        // Failing here would end the socket for good: a new listener cannot
        // take the path while this one holds it, nor open a socket without a
        // free descriptor.
        retry = std::clamp(retry * 2, kFirstRetry, kLongestRetry);
        LOG_WARNING(Log(), "accept failed ({}), retrying in {}", OpError("accept", path_, err),
                    FormatDuration(retry));
        waitUnlessShut(retry);
        continue;
      }
      retry = std::chrono::milliseconds{0};
      ucred cred{};
      if (TrustedPeer(fd, cred)) return std::unique_ptr<Connection>(new FdConnection(fd));
      LOG_WARNING(Log(), "refused peer (uid {}, pid {})", cred.uid, cred.pid);
      ::close(fd);
    }
  }

  Status Shutdown() override {
    {
      std::lock_guard guard(mu_);
      if (shut_.exchange(true)) return Ok();
    }
    shut_cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    // Remove the file only while it is still ours: a newer server may have
    // replaced it.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ &&
        ::unlink(path_.c_str()) != 0) {
      return Fail(OpError("close", path_, errno));
    }
    return Ok();
  }

 private:
  void waitUnlessShut(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu_);
    shut_cv_.wait_for(lock, delay, [&] { return shut_.load(); });
  }

  int fd_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  std::mutex mu_;  // orders Shutdown against a retry wait
  std::condition_variable shut_cv_;
  std::atomic<bool> shut_{false};
};

// Binds under a fresh 0700 folder next to `path`, so that the socket file is
// never reachable with a wider mode, then moves it into place.
Result<int> BindPrivately(const std::string& path, struct stat& st) {
  std::filesystem::path target(path);
  std::string dir_template =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  if (::mkdtemp(dir_template.data()) == nullptr) return Fail(OpError("listen", path, errno));
  std::string staging = dir_template + "/s";
  auto addr = Address(staging);
  if (!addr) {
    ::rmdir(dir_template.c_str());
    return Fail(addr.error());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
             ::chmod(staging.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
             ::lstat(staging.c_str(), &st) != 0 || ::rename(staging.c_str(), path.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) {
    if (fd >= 0) ::close(fd);
    ::unlink(staging.c_str());
  }
  ::rmdir(dir_template.c_str());
  if (err != 0) return Fail(OpError("listen", path, err));
  return fd;
}

// Only root may place or replace a socket file the client will trust: its
// folder itself (lstat: a link there could be redirected by its owner) is
// root's and writable by no one else.
Status CheckServerFolder(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return Fail(OpError("dial", path, errno));
  if (!S_ISDIR(st.st_mode)) {
    return Fail(
        Wrapf(ErrUntrustedServer(), "dial unix {}: folder {} is not a real folder", path, folder));
  }
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Wrapf(ErrUntrustedServer(),
                      "dial unix {}: folder {} is owned by uid {} with mode {:o}, not root's alone",
                      path, folder, st.st_uid, st.st_mode & 07777));
  }
  return Ok();
}

// The agent always runs as root; a server of any other user is a stranger
// who could prove any password it chose.
Status CheckServerRunsAsRoot(int fd, const std::string& path) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(OpError("dial", path, errno));
  }
  if (cred.uid != 0) {
    return Fail(Wrapf(ErrUntrustedServer(), "dial unix {}: server runs as uid {}, not root", path,
                      cred.uid));
  }
  return Ok();
}

}  // namespace

std::string DefaultSocketPath() { return "/run/dedeza-zivodez.sock"; }

Result<std::unique_ptr<Listener>> Listen(const std::string& path) {
  auto addr = Address(path);
  if (!addr) return Fail(addr.error());
  auto live = LiveServerAt(path, *addr);
  if (!live) return Fail(live.error());
  if (*live) return Fail(OpError("listen", path, EADDRINUSE));
  struct stat st {};
  auto fd = BindPrivately(path, st);
  if (!fd) return Fail(fd.error());
  return std::unique_ptr<Listener>(new UnixListener(*fd, path, st.st_dev, st.st_ino));
}

Result<std::unique_ptr<Connection>> Dial(const std::string& path) {
  auto addr = Address(path);
  if (!addr) return Fail(addr.error());
  if (Status st = CheckServerFolder(path); !st) return Fail(st.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(OpError("dial", path, errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(OpError("dial", path, err));
  }
  if (Status st = CheckServerRunsAsRoot(fd, path); !st) {
    ::close(fd);
    return Fail(st.error());
  }
  return std::unique_ptr<Connection>(new FdConnection(fd));
}

}  // namespace dz::ipc
