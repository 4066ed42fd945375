// A stranger's sign-in server for the dial and PAM tests (Linux, needs root).

#ifndef DZ_TESTS_IPC_STRANGER_SERVER_LINUX_H_
#define DZ_TESTS_IPC_STRANGER_SERVER_LINUX_H_

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::ipc::testing {

// A stranger's sign-in server: tests/ipc/fake_agent run as nobody (65534) in
// a folder of its own under `scratch`, proving every user name with
// `password`. Needs root (to start it as another user).
class StrangerServer {
 public:
  static constexpr uid_t kUid = 65534;

  StrangerServer(const dz::testing::TempDir& scratch, const std::string& password)
      : folder_(scratch.path() / "stranger"),
        socket_((folder_ / "dz.sock").string()),
        record_((folder_ / "record").string()) {
    // nobody must reach its folder, and own it to create its socket there.
    EXPECT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    std::filesystem::create_directories(folder_);
    EXPECT_EQ(::chown(folder_.c_str(), kUid, kUid), 0);
    EXPECT_EQ(::chmod(folder_.c_str(), 0755), 0);
    process_ = std::make_unique<dz::testing::Subprocess>(
        std::vector<std::string>{
            "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            dz::testing::BuiltProgram("tests/ipc/fake_agent").string(), socket_, password, record_},
        std::map<std::string, std::string>{}, scratch.Sub("stranger.out"));
    EXPECT_TRUE(dz::testing::Eventually([&] { return Count("listening") == 1; }))
        << dz::testing::ReadText(scratch.Sub("stranger.out"));
  }

  const std::string& socket() const { return socket_; }

  // Gives the folder to root (0755), so that only the server's own
  // credentials tell it from the agent.
  void HandFolderToRoot() {
    EXPECT_EQ(::chown(folder_.c_str(), 0, 0), 0);
    EXPECT_EQ(::chmod(folder_.c_str(), 0755), 0);
  }

  // How often `line` ("connection", "auth", "closed") is in the record.
  size_t Count(std::string_view line) const {
    std::string text = dz::testing::ReadText(record_);
    size_t n = 0;
    for (size_t at = 0; (at = text.find(std::string(line) + "\n", at)) != std::string::npos; ++at) {
      if (at == 0 || text[at - 1] == '\n') ++n;
    }
    return n;
  }

  // Every client that had connected before this call has been served. The
  // server takes clients one at a time in the order they connected, so once
  // it has recorded this marker client, it has recorded every earlier one.
  void Settle() {
    size_t before = Count("settled");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    constexpr std::string_view kMarker = "settle";  // a final frame: no delimiter
    EXPECT_EQ(::write(fd, kMarker.data(), kMarker.size()), static_cast<ssize_t>(kMarker.size()));
    ::close(fd);
    EXPECT_TRUE(dz::testing::Eventually([&] { return Count("settled") > before; }))
        << dz::testing::ReadText(record_);
    EXPECT_TRUE(dz::testing::Eventually([&] { return Count("closed") == Count("connection"); }));
  }

 private:
  std::filesystem::path folder_;
  std::string socket_;
  std::string record_;
  std::unique_ptr<dz::testing::Subprocess> process_;
};

}  // namespace dz::ipc::testing

#endif  // DZ_TESTS_IPC_STRANGER_SERVER_LINUX_H_
