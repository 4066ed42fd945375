#include <charconv>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>

#include <fmt/ranges.h>

#include "lib/base/decimal.h"
#include "lib/base/uid_range.h"
#include "lib/user/platform/command.h"
#include "lib/user/platform/platform.h"
#include "lib/user/platform/platform_base.h"
#include "lib/user/platform/platform_log.h"
#include "lib/utils/files.h"

namespace dz::user::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAdminGroupCandidates[] = {"sudo", "wheel", "admin"};
constexpr std::string_view kUsersGroup = "users";
constexpr int kUsermodNameInUse = 9;
// The longest account name the shadow tools and utmp keep whole.
constexpr size_t kMaxAccountNameBytes = 32;

struct Account {
  std::string name;
  int64_t uid = 0;
  int64_t gid = 0;
  std::string gecos;
  bool normal = false;  // UID_MIN <= uid <= UID_MAX
};

struct Group {
  std::string name;
  int64_t gid = 0;
  std::vector<std::string> members;
};

std::vector<std::string> splitFields(std::string_view line, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(sep, start);
    out.emplace_back(line.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<int64_t> toInt(std::string_view text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

int64_t today() { return static_cast<int64_t>(std::time(nullptr)) / 86400; }

// One reading of the account files. Every operation reads afresh, so the
// platform follows changes made by the tools or by hand.
class AccountFiles {
 public:
  // The account list always; the groups and expiry dates only when `full`.
  static Result<AccountFiles> Read(const fs::path& root, bool full = true) {
    AccountFiles f;
    auto defs = utils::ReadFileToBytes((root / "etc/login.defs").string());
    UidRange normal = defs ? ParseUidRange(*defs) : UidRange{};
    auto passwd = utils::ReadFileToBytes((root / "etc/passwd").string());
    if (!passwd) return Fail(passwd.error());
    for (std::string_view line : lines(*passwd)) {
      std::vector<std::string> fields = splitFields(line, ':');
      if (fields.size() < 7) continue;
      auto uid = toInt(fields[2]), gid = toInt(fields[3]);
      if (!uid || !gid) continue;
      f.accounts_.push_back(Account{fields[0], *uid, *gid, fields[4], normal.Contains(*uid)});
    }
    if (!full) return f;
    auto group = utils::ReadFileToBytes((root / "etc/group").string());
    if (!group) return Fail(group.error());
    for (std::string_view line : lines(*group)) {
      std::vector<std::string> fields = splitFields(line, ':');
      if (fields.size() < 4) continue;
      auto gid = toInt(fields[2]);
      if (!gid) continue;
      Group g{fields[0], *gid, {}};
      if (!fields[3].empty()) g.members = splitFields(fields[3], ',');
      f.groups_.push_back(std::move(g));
    }
    auto shadow = utils::ReadFileToBytes((root / "etc/shadow").string());
    if (!shadow) return Fail(shadow.error());
    for (std::string_view line : lines(*shadow)) {
      std::vector<std::string> fields = splitFields(line, ':');
      if (fields.size() >= 8) f.expiry_[fields[0]] = fields[7];
    }
    return f;
  }

  // The normal account that `name` names ignoring letter case; null when
  // there is none or the name is a system account's. A name that matches
  // two accounts (alice and Alice, or Root and root) names neither: which
  // one the directory means cannot be told, so nothing acts on it.
  Result<const Account*> Find(std::string_view name) const {
    const Account* found = nullptr;
    for (const Account& a : accounts_) {
      if (!SameUsername(a.name, name)) continue;
      if (found != nullptr) {
        return Fail(
            Errorf("user '{}' matches more than one local account ignoring letter case "
                   "('{}' and '{}'), nothing is changed",
                   name, found->name, a.name));
      }
      found = &a;
    }
    return found != nullptr && found->normal ? found : nullptr;
  }

  // A system account (outside UID_MIN..UID_MAX) whose name is `name`
  // ignoring letter case.
  bool IsSystem(std::string_view name) const {
    for (const Account& a : accounts_)
      if (!a.normal && SameUsername(a.name, name)) return true;
    return false;
  }

  // Any account, system ones included, other than `self` whose name is
  // `name` ignoring case.
  bool NameTaken(std::string_view name, const Account& self) const {
    for (const Account& a : accounts_) {
      if (&a != &self && SameUsername(a.name, name)) return true;
    }
    return false;
  }

  std::vector<std::string> NormalNames() const {
    std::vector<std::string> out;
    for (const Account& a : accounts_)
      if (a.normal) out.push_back(a.name);
    return out;
  }

  bool Enabled(const Account& a) const {
    auto it = expiry_.find(a.name);
    if (it == expiry_.end()) return true;
    std::optional<int64_t> day = toInt(it->second);
    return !day || *day > today();
  }

  const Group* FindGroup(std::string_view name) const {
    for (const Group& g : groups_)
      if (g.name == name) return &g;
    return nullptr;
  }

  const Group* AdminGroup() const {
    for (std::string_view name : kAdminGroupCandidates)
      if (const Group* g = FindGroup(name)) return g;
    return nullptr;
  }

  // Primary or supplementary membership.
  static bool InGroup(const Account& a, const Group& g) {
    if (a.gid == g.gid) return true;
    for (const std::string& m : g.members)
      if (m == a.name) return true;
    return false;
  }

 private:
  std::vector<Account> accounts_;
  std::vector<Group> groups_;
  std::map<std::string, std::string, std::less<>> expiry_;
};

// The account-name rule of the shadow tools' conservative default: a letter
// or '_' first, then letters, digits, '_', '.', '-', at most 32 bytes, and a
// '$' only at the end (machine accounts). Anything else ("-oops", "..",
// "a/b", "$(id)") would trap the option parsing, paths or shell scripts of
// every other root tool that reads the account database. A '.' last is
// refused too: "root." is no one's name but reads as root's, and Windows
// refuses the same names.
Status checkAccountName(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view body = name;
  if (!body.empty() && body.back() == '$') body.remove_suffix(1);
  bool ok = !body.empty() && name.size() <= kMaxAccountNameBytes &&
            (letter(body.front()) || body.front() == '_') && body.back() != '.';
  for (char c : body) ok = ok && (letter(c) || digit(c) || c == '_' || c == '.' || c == '-');
  if (ok) return Ok();
  return Fail(
      Errorf("'{}' is not a valid local account name (a letter or '_' first, then "
             "letters, digits, '_', '.', '-', no '.' last, at most {} bytes, '$' only at the end)",
             name, kMaxAccountNameBytes));
}

// The full name as the account database can hold it: ':' ends the field, ','
// separates the finger sub-fields and '=' is refused by chfn, so each becomes
// a space; control characters are dropped; runs of spaces become one.
std::string gecosText(std::string_view full_name) {
  std::string out;
  for (char c : full_name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    if (c == ':' || c == ',' || c == '=') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

class FilesSnapshot;

class UserPlatform final : public PlatformBase {
 public:
  explicit UserPlatform(Options options)
      : root_(options.system_root), sessions_(std::move(options.sessions)) {}

  Status CheckAccountName(std::string_view name) override { return checkAccountName(name); }

  Result<std::string> GetDisplayName(std::string_view name) override {
    return withAccount(
        name, [](const AccountFiles&, const Account& a) -> Result<std::string> { return a.gecos; });
  }

  Result<bool> GetEnabled(std::string_view name) override { return withAccount(name, enabledIn); }

  Result<std::string> GetPrivilege(std::string_view name) override {
    return withAccount(name, privilegeIn);
  }

  Result<bool> IsExists(std::string_view name) override {
    auto files = AccountFiles::Read(root_, false);
    if (!files) return Fail(files.error());
    return existsIn(*files, name);
  }

  Result<bool> IsSystemAccount(std::string_view name) override {
    auto files = AccountFiles::Read(root_, false);
    if (!files) return Fail(files.error());
    return files->IsSystem(name);
  }

  Result<std::vector<std::string>> List() override {
    auto files = AccountFiles::Read(root_, false);
    if (!files) return Fail(files.error());
    return files->NormalNames();
  }

  Status Logout(std::string_view name) override {
    LOG_INFO(Log(), "Logout user: '{}'", name);
    auto files = read();
    if (!files) return Fail(files.error());
    auto lookup = find(*files, name);
    if (!lookup) return Fail(lookup.error());
    const Account* account = *lookup;
    if (account == nullptr || !sessions_) return Fail(ErrUserAlreadyLoggedOut());
    auto sessions = sessions_->List();
    if (!sessions) return Fail(sessions.error());
    // Every session of the account ends: a user signed out because of a
    // disabled account or a new password must not keep a second one.
    bool found = false;
    for (const Session& s : *sessions) {
      if (s.uid != account->uid) continue;
      if (!found) LOG_INFO(Log(), "Logout: do system logout");
      found = true;
      if (Status st = sessions_->Terminate(s.id); !st) {
        return Fail(Wrapf(st.error(), "Logout user failed ({})", st.error()));
      }
    }
    if (!found) return Fail(ErrUserAlreadyLoggedOut());
    return Ok();
  }

  std::unique_ptr<AccountSnapshot> ReadAccounts() override;

  Status Remove(const UserCtx& user) override {
    LOG_INFO(Log(), "Remove user '{}'", user.Username);
    return withAccount(user.Username, [&](const AccountFiles&, const Account& a) -> Status {
      return tool({"userdel", "--", a.name});
    });
  }

  Status Rename(std::string_view old_name, std::string_view new_name) override {
    if (Status st = CheckAccountNameLogged(new_name); !st) return st;
    return withAccount(old_name, [&](const AccountFiles& f, const Account& a) -> Status {
      if (f.NameTaken(new_name, a)) return Fail(ErrRenameTargetExists());
      Status st = tool({"usermod", "-l", std::string(new_name), "--", a.name});
      if (!st && st.error().message().find(fmt::format("exited with status {}:",
                                                       kUsermodNameInUse)) != std::string::npos) {
        return Fail(Wrapf(ErrRenameTargetExists(), "{}", st.error()));
      }
      return st;
    });
  }

  Status SetDisplayName(std::string_view name, std::string_view full_name) override {
    return withAccount(name, [&](const AccountFiles&, const Account& a) -> Status {
      return done(setDisplayName(a, full_name));
    });
  }

  Status SetEnabled(std::string_view name, bool enabled) override {
    return withAccount(name, [&](const AccountFiles& f, const Account& a) -> Status {
      return done(setEnabled(f, a, enabled));
    });
  }

  Status SetPrivilege(std::string_view name, std::string_view privilege) override {
    return withAccount(name, [&](const AccountFiles& f, const Account& a) -> Status {
      return done(setPrivilege(f, a, privilege));
    });
  }

  // root is the built-in administrator here, and the platform never changes
  // it: removal has nothing of it to record or restore.
  Result<std::optional<BuiltinAccount>> GetBuiltinAdministrator() override {
    return std::optional<BuiltinAccount>();
  }
  Status SetBuiltinAdministratorEnabled(bool) override {
    return Fail(Error("the built-in administrator (root) is never changed"));
  }

 protected:
  Status AddAccount(std::string_view name, std::string_view password) override {
    // The shadow tools take a password only as a hash on the command line,
    // which every local user could read from the process table; directory
    // users sign in with their directory password instead.
    if (!password.empty()) {
      return Fail(Errorf("Add user '{}': a local password cannot be set safely", name));
    }
    return tool(
        {"useradd", "-c", "Brevane Vori Vuruduvu Agent service account", "--", std::string(name)});
  }

 private:
  friend class FilesSnapshot;

  static bool isSupplementaryMember(const Account& a, const Group& g) {
    for (const std::string& m : g.members)
      if (m == a.name) return true;
    return false;
  }

  // The questions on one reading of the files.
  static Result<bool> existsIn(const AccountFiles& f, std::string_view name) {
    auto account = find(f, name);
    if (!account) return Fail(account.error());
    return *account != nullptr;
  }
  static Result<bool> enabledIn(const AccountFiles& f, const Account& a) { return f.Enabled(a); }
  // "administrator" for a member of the administrators' group, else "general".
  static Result<std::string> privilegeIn(const AccountFiles& f, const Account& a) {
    const Group* admins = f.AdminGroup();
    return std::string(admins && AccountFiles::InGroup(a, *admins)
                           ? user_context::kPrivilegeAdministrator
                           : user_context::kPrivilegeGeneral);
  }

  // The setters on one reading of the files. Each answers whether it ran a
  // tool: that reading is out of date then, and after any failure too.
  Result<bool> setDisplayName(const Account& a, std::string_view full_name) const {
    std::string gecos = gecosText(full_name);
    if (a.gecos == gecos) return false;
    return ran(tool({"usermod", "-c", gecos, "--", a.name}));
  }

  Result<bool> setEnabled(const AccountFiles& f, const Account& a, bool enabled) const {
    if (f.Enabled(a) == enabled) return false;
    return ran(tool({"usermod", "-e", enabled ? "" : "1", "--", a.name}));
  }

  Result<bool> setPrivilege(const AccountFiles& f, const Account& a,
                            std::string_view privilege) const {
    const Group* admins = f.AdminGroup();
    const Group* users = f.FindGroup(kUsersGroup);
    bool to_admin = privilege == user_context::kPrivilegeAdministrator;
    const Group* leave = to_admin ? users : admins;
    const Group* join = to_admin ? admins : users;
    if (join == nullptr) {
      return Fail(Errorf("SetPrivilege '{}': no group for {} on this machine", a.name,
                         to_admin ? "administrators (sudo, wheel, admin)" : "users"));
    }
    bool left = false;
    if (leave && isSupplementaryMember(a, *leave)) {
      if (Status st = tool({"usermod", "-r", "-G", leave->name, "--", a.name}); !st) {
        return Fail(st.error());
      }
      left = true;
    }
    if (AccountFiles::InGroup(a, *join)) return left;
    return ran(tool({"usermod", "-a", "-G", join->name, "--", a.name}));
  }

  // Modify's setters on one reading: each changes its own part of the
  // account (full name, groups, expiry date), so none needs to see what
  // another changed.
  Result<bool> modify(const AccountFiles& f, const Account& a, const UserCtx& user) const {
    auto name = setDisplayName(a, user.DisplayName);
    if (!name) return name;
    auto privilege = setPrivilege(f, a, user.Privilege);
    if (!privilege) return privilege;
    auto enabled = setEnabled(f, a, user.IsEnabled());
    if (!enabled) return enabled;
    return *name || *privilege || *enabled;
  }

  static Result<bool> ran(const Status& st) {
    if (!st) return Fail(st.error());
    return true;
  }
  static Status done(const Result<bool>& ran) { return ran ? Ok() : Fail(ran.error()); }

  Result<AccountFiles> read() const { return AccountFiles::Read(root_); }

  // AccountFiles::Find, with an error line when the name is ambiguous.
  static Result<const Account*> find(const AccountFiles& files, std::string_view name) {
    auto found = files.Find(name);
    if (!found) LOG_ERROR(Log(), "{}", found.error());
    return found;
  }

  // Runs `fn` on the normal account `name`; system accounts, missing names
  // and names of two accounts are refused.
  template <typename Fn>
  auto withAccount(std::string_view name, Fn fn)
      -> decltype(fn(std::declval<AccountFiles&>(), std::declval<Account&>())) {
    auto files = read();
    if (!files) return Fail(files.error());
    return onAccount(*files, name, fn);
  }

  // `fn` on the normal account `name` of one reading.
  template <typename Fn>
  static auto onAccount(const AccountFiles& files, std::string_view name, Fn fn)
      -> decltype(fn(std::declval<AccountFiles&>(), std::declval<Account&>())) {
    auto account = find(files, name);
    if (!account) return Fail(account.error());
    if (*account == nullptr) return Fail(NoAccount(name));
    return fn(files, **account);
  }

  // One shadow tool with --prefix; a failure carries its exit status and
  // standard error.
  Status tool(std::vector<std::string> args) const {
    std::string name = args.front();
    args.insert(args.begin() + 1, {"--prefix", root_.string()});
    LOG_DEBUG(Log(), "run {}", fmt::join(args, " "));
    auto ran = RunTool(args);
    if (!ran) return Fail(ran.error());
    if (ran->exit_status != 0) {
      return Fail(Errorf("{} exited with status {}: {}", name, ran->exit_status, ran->stderr_text));
    }
    return Ok();
  }

  const fs::path root_;
  const std::shared_ptr<SessionSource> sessions_;
};

// The account files read once and kept until a change through the tools
// makes them out of date; the next question reads them again. Every answer
// is the one UserPlatform gives from a reading of its own.
class FilesSnapshot : public AccountSnapshot {
 public:
  explicit FilesSnapshot(const UserPlatform& platform) : platform_(platform) {}

  Result<bool> IsExists(std::string_view name) override {
    auto files = current();
    if (!files) return Fail(files.error());
    return UserPlatform::existsIn(**files, name);
  }

  Result<bool> GetEnabled(std::string_view name) override {
    return withAccount(name, UserPlatform::enabledIn);
  }

  Result<std::string> GetPrivilege(std::string_view name) override {
    return withAccount(name, UserPlatform::privilegeIn);
  }

  Status Modify(const UserCtx& user) override {
    LOG_INFO(Log(), "Modify user '{}'", user.Username);
    return withAccount(user.Username, [&](const AccountFiles& f, const Account& a) -> Status {
      return afterChange(platform_.modify(f, a, user));
    });
  }

  Status SetEnabled(std::string_view name, bool enabled) override {
    return withAccount(name, [&](const AccountFiles& f, const Account& a) -> Status {
      return afterChange(platform_.setEnabled(f, a, enabled));
    });
  }

  void Changed() override { files_.reset(); }

 private:
  Result<const AccountFiles*> current() {
    if (!files_) files_.emplace(platform_.read());
    if (!*files_) return Fail(files_->error());
    return &**files_;
  }

  template <typename Fn>
  auto withAccount(std::string_view name, Fn fn)
      -> decltype(fn(std::declval<AccountFiles&>(), std::declval<Account&>())) {
    auto files = current();
    if (!files) return Fail(files.error());
    return UserPlatform::onAccount(**files, name, fn);
  }

  // A setter that ran a tool, or failed part way, leaves the reading out of
  // date.
  Status afterChange(const Result<bool>& ran) {
    if (!ran || *ran) Changed();
    return UserPlatform::done(ran);
  }

  const UserPlatform& platform_;
  std::optional<Result<AccountFiles>> files_;
};

std::unique_ptr<AccountSnapshot> UserPlatform::ReadAccounts() {
  return std::make_unique<FilesSnapshot>(*this);
}

}  // namespace

std::unique_ptr<UserInterface> NewUserPlatform(Options options) {
  return std::make_unique<UserPlatform>(std::move(options));
}

std::string_view BuiltinAdministrator() { return "root"; }

}  // namespace dz::user::platform
