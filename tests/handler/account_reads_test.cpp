// How often one directory answer reads the machine's account files: once,
// however many users it carries, as long as it changes no account. Counted
// with inotify on the scratch root's etc folder, so every open of passwd by
// the agent shows, whichever call made it.

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/handler/sync_fixture.h"

namespace dz::handler {
namespace {

constexpr int kUsers = 40;

std::string Name(int i) { return "user" + std::to_string(i); }

// Accounts user0..user<kUsers/2 - 1>; the other half of the answer's users
// have none.
testing::AccountTable HalfWithAccounts() {
  testing::AccountTable table{.passwd = {"root:0:0:root"}, .expiry = {}, .groups = {}};
  std::string members;
  for (int i = 0; i < kUsers / 2; ++i) {
    table.passwd.push_back(fmt::format("{}:{}:100:{}", Name(i), 2000 + i, Name(i)));
    members += (i ? "," : "") + Name(i);
  }
  table.groups = {"root:0:", "sudo:27:", "users:100:" + members};
  return table;
}

protocol::UserInfo Licensed(int i) {
  return protocol::UserInfo{.UserID = "id-" + std::to_string(i),
                            .Username = Name(i),
                            .DisplayName = Name(i),
                            .HashType = "argon2id",
                            .HashMeta = "m=65536,t=3,p=1",
                            .SrpVerifier = "ab12",
                            .SrpSalt = "cd34",
                            .UserStatus = "Active",
                            .Privilege = "general",
                            .Version = 1,
                            .License = true};
}

// Opens of one file of a folder, counted from the moment of construction.
class OpenCounter {
 public:
  OpenCounter(const std::string& folder, std::string file)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), file_(std::move(file)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_OPEN), 0);
  }
  ~OpenCounter() { ::close(fd_); }

  // The opens queued so far; the kernel queues each before open returns.
  int Take() {
    int count = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return count;
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len > 0 && file_ == event->name) ++count;
        p += sizeof(inotify_event) + event->len;
      }
    }
  }

 private:
  int fd_;
  std::string file_;
};

class AccountReadsTest : public testing::SyncFixture {
 protected:
  AccountReadsTest() : SyncFixture(HalfWithAccounts()) {}
  void Apply(const std::vector<protocol::UserInfo>& users) {
    sync_->syncUsers(verifier_.ListUsers().rows, {}, {}, users, "ID");
  }
};

TEST_F(AccountReadsTest, OneAnswerReadsTheAccountFilesOnce) {
  std::vector<protocol::UserInfo> answer;
  for (int i = 0; i < kUsers; ++i) answer.push_back(Licensed(i));
  OpenCounter passwd(root_.root() + "/etc", "passwd");

  // New to the stores; half of them with an account that already matches.
  Apply(answer);
  EXPECT_EQ(passwd.Take(), 1);
  EXPECT_EQ(verifier_.ListUsers().rows.size(), static_cast<size_t>(kUsers));

  // The same answer again: every user known, nothing to change.
  std::string accounts = root_.All();
  passwd.Take();  // the test's own read
  Apply(answer);
  EXPECT_EQ(passwd.Take(), 1);
  EXPECT_EQ(root_.All(), accounts);
  EXPECT_TRUE(activities_.events.empty());
}

}  // namespace
}  // namespace dz::handler
