// A scratch system root with account files, for tests that run the real
// shadow tools with --prefix on it, and a session source whose sessions the
// test chooses (logind does not run on these machines).

#ifndef DZ_TESTS_USER_PLATFORM_ACCOUNT_FIXTURE_H_
#define DZ_TESTS_USER_PLATFORM_ACCOUNT_FIXTURE_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/user/platform/platform.h"
#include "tests/support/temp_dir.h"

namespace dz::testing {

class FakeSessions : public user::platform::SessionSource {
 public:
  Result<std::vector<user::platform::Session>> List() override {
    std::lock_guard lock(mu_);
    return sessions;
  }
  Status Terminate(const std::string& id) override {
    std::lock_guard lock(mu_);
    if (refuse_terminate) return Fail(Error("logind refused to end the session"));
    terminated.push_back(id);
    std::erase_if(sessions, [&](const auto& s) { return s.id == id; });
    return Ok();
  }
  std::vector<std::string> Terminated() {
    std::lock_guard lock(mu_);
    return terminated;
  }

  std::mutex mu_;
  std::vector<user::platform::Session> sessions;
  std::vector<std::string> terminated;
  bool refuse_terminate = false;  // every Terminate fails, as a broken logind would
};

// passwd lines "name:uid:gid:gecos", shadow expiry per name, group lines
// "name:gid:members".
struct AccountTable {
  std::vector<std::string> passwd;
  std::vector<std::pair<std::string, std::string>> expiry;  // name, shadow field 8
  std::vector<std::string> groups;
};

class ScratchRoot {
 public:
  explicit ScratchRoot(const AccountTable& table) {
    std::string passwd, shadow, group;
    for (const std::string& p : table.passwd) {
      auto f = split(p);
      passwd += f[0] + ":x:" + f[1] + ":" + f[2] + ":" + f[3] + ":/home/" + f[0] + ":/bin/bash\n";
      std::string expire;
      for (const auto& [name, field] : table.expiry)
        if (name == f[0]) expire = field;
      shadow += f[0] + ":!:19000:0:99999:7::" + expire + ":\n";
    }
    for (const std::string& g : table.groups) {
      auto f = split(g);
      group += f[0] + ":x:" + f[1] + ":" + f[2] + "\n";
    }
    WriteText(dir_.path() / "etc/passwd", passwd);
    WriteText(dir_.path() / "etc/shadow", shadow);
    WriteText(dir_.path() / "etc/group", group);
    WriteText(dir_.path() / "etc/login.defs", "# fixture\nUID_MIN\t\t 1000\nUID_MAX\t\t60000\n");
  }

  std::string root() const { return dir_.path().string(); }
  std::string Read(std::string_view file) const { return ReadText(dir_.path() / "etc" / file); }
  // The whole account state, to show that nothing changed.
  std::string All() const { return Read("passwd") + Read("shadow") + Read("group"); }

  // The line of `file` whose first field is `name`, or "".
  std::string Line(std::string_view file, std::string_view name) const {
    std::string text = Read(file);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      if (line.starts_with(std::string(name) + ":")) return line;
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return "";
  }

 private:
  static std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
      size_t end = s.find(':', start);
      out.push_back(s.substr(start, end - start));
      if (end == std::string::npos) return out;
      start = end + 1;
    }
  }

  TempDir dir_;
};

// root, a system service account (999), nobody, and normal accounts: alice
// (admin through sudo), bob, bob-1, old, carol (disabled), erin (admin
// through her primary group).
inline AccountTable StandardAccounts() {
  return AccountTable{
      .passwd = {"root:0:0:root", "svc:999:999:Service", "alice:1000:1000:Alice A",
                 "bob:1001:1001:", "bob-1:1002:1002:", "old:1003:1003:Old", "carol:1004:1004:Carol",
                 "erin:1005:27:Erin", "nobody:65534:65534:nobody"},
      .expiry = {{"carol", "1"}, {"svc", "1"}},
      .groups = {"root:0:", "sudo:27:alice,svc", "users:100:bob,carol,root",
                 "svc:999:", "alice:1000:", "bob:1001:", "bob-1:1002:", "old:1003:", "carol:1004:",
                 "nogroup:65534:"},
  };
}

}  // namespace dz::testing

#endif  // DZ_TESTS_USER_PLATFORM_ACCOUNT_FIXTURE_H_
