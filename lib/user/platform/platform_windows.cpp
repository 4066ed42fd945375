#include <optional>
#include <vector>

#include "lib/base/utf16_windows.h"
#include "lib/user/platform/account_calls_windows.h"
#include "lib/user/platform/platform.h"
#include "lib/user/platform/platform_base.h"
#include "lib/user/platform/platform_log.h"
#include "lib/user/platform/sessions_windows.h"

namespace dz::user::platform {

namespace {

// The accounts Windows itself creates, by the RID it always gives them.
constexpr DWORD kRidAdministrator = 500;
constexpr DWORD kRidGuest = 501;
constexpr DWORD kRidDefaultAccount = 503;
constexpr DWORD kRidWdagUtilityAccount = 504;

// Windows' own limit for a local account name, in characters.
constexpr size_t kMaxAccountNameChars = 20;
// None of these may appear in a local account name.
constexpr std::wstring_view kForbiddenNameChars = L"\"/\\[]:;|=,+*?<>@";

// UF_SCRIPT, UF_PASSWD_CANT_CHANGE, UF_NORMAL_ACCOUNT, UF_DONT_EXPIRE_PASSWD.
constexpr DWORD kCreateFlags = 0x10241;
constexpr wchar_t kCreateComment[] = L"Brevane Vori Vuruduvu Agent service account";

// A status a membership change may report and still have what it wanted.
bool membershipDone(NET_API_STATUS status) {
  return status == NERR_Success || status == ERROR_MEMBER_NOT_IN_ALIAS ||
         status == ERROR_MEMBER_IN_ALIAS;
}

// A name that Windows would refuse as an account name; checked before the
// name reaches any call, so no name from the directory can be read as a
// domain, a UPN, a wildcard or a second member. A space or a dot first or
// last is refused too: Windows refuses or trims such a name, so
// "Administrator." would reach the account "Administrator".
Status checkAccountName(std::string_view name) {
  constexpr std::wstring_view kNotAtEnds = L". ";
  std::wstring wide = Widen(name);
  bool ok = !wide.empty() && wide.size() <= kMaxAccountNameChars &&
            kNotAtEnds.find(wide.front()) == std::wstring_view::npos &&
            kNotAtEnds.find(wide.back()) == std::wstring_view::npos;
  for (wchar_t c : wide) {
    ok = ok && c >= 0x20 && c != 0x7F && kForbiddenNameChars.find(c) == std::wstring_view::npos;
  }
  if (ok) return Ok();
  return Fail(
      Errorf("'{}' is not a valid local account name (at most {} characters, none of "
             "\" / \\ [ ] : ; | = , + * ? < > @ or control characters, no space or dot "
             "first or last)",
             name, kMaxAccountNameChars));
}

// A buffer the network management calls allocated; freed with their own
// release call.
template <typename T>
class NetBuffer {
 public:
  explicit NetBuffer(const AccountCalls& calls) : calls_(calls) {}
  NetBuffer(const NetBuffer&) = delete;
  NetBuffer& operator=(const NetBuffer&) = delete;
  ~NetBuffer() {
    if (p_ != nullptr) calls_.NetApiBufferFree(p_);
  }
  LPBYTE* out() { return reinterpret_cast<LPBYTE*>(&p_); }
  T* get() const { return p_; }

 private:
  const AccountCalls& calls_;
  T* p_ = nullptr;
};

// What the platform reads of one account (information level 20).
struct Account {
  std::string name;
  std::wstring wide_name;
  std::wstring full_name;
  DWORD flags = 0;
  DWORD rid = 0;

  bool Builtin() const {
    return rid == kRidAdministrator || rid == kRidGuest || rid == kRidDefaultAccount ||
           rid == kRidWdagUtilityAccount || (flags & UF_NORMAL_ACCOUNT) == 0;
  }
  bool Enabled() const { return (flags & UF_ACCOUNTDISABLE) == 0; }
};

Account fromInfo20(const USER_INFO_20& info) {
  Account a;
  a.wide_name = info.usri20_name != nullptr ? info.usri20_name : L"";
  a.name = Narrow(a.wide_name);
  a.full_name = info.usri20_full_name != nullptr ? info.usri20_full_name : L"";
  a.flags = info.usri20_flags;
  a.rid = info.usri20_user_id;
  return a;
}

class UserPlatform final : public PlatformBase {
 public:
  UserPlatform() {
    admin_group_ = groupName(WinBuiltinAdministratorsSid, L"Administrators", "admins");
    users_group_ = groupName(WinBuiltinUsersSid, L"Users", "users");
    principals_ = {Narrow(admin_group_), Narrow(users_group_)};
    for (WELL_KNOWN_SID_TYPE kind : {WinLocalSystemSid, WinLocalServiceSid, WinNetworkServiceSid}) {
      if (auto name = lookupSidName(kind)) principals_.push_back(Narrow(*name));
    }
  }

  Status CheckAccountName(std::string_view name) override { return checkAccountName(name); }

  Result<std::string> GetDisplayName(std::string_view name) override {
    auto account = changeable(name);
    if (!account) return Fail(account.error());
    return Narrow(account->full_name);
  }

  Result<bool> GetEnabled(std::string_view name) override {
    auto account = changeable(name);
    if (!account) return Fail(account.error());
    return account->Enabled();
  }

  Result<std::string> GetPrivilege(std::string_view name) override {
    auto account = changeable(name);
    if (!account) return Fail(account.error());
    NetBuffer<LOCALGROUP_USERS_INFO_0> groups(calls());
    DWORD read = 0, total = 0;
    NET_API_STATUS status =
        calls().NetUserGetLocalGroups(nullptr, account->wide_name.c_str(), 0, LG_INCLUDE_INDIRECT,
                                      groups.out(), MAX_PREFERRED_LENGTH, &read, &total);
    if (status != NERR_Success) {
      return Fail(Errorf("NetUserGetLocalGroups '{}': status {}", name, status));
    }
    for (DWORD i = 0; i < read && groups.get() != nullptr; ++i) {
      const wchar_t* group = groups.get()[i].lgrui0_name;
      if (group != nullptr && admin_group_ == group) {
        return std::string(user_context::kPrivilegeAdministrator);
      }
    }
    return std::string(user_context::kPrivilegeGeneral);
  }

  // A name no account can carry, and a built-in account, are no account the
  // platform knows.
  Result<bool> IsExists(std::string_view name) override {
    if (!checkAccountName(name)) return false;
    auto account = read(name);
    if (!account) return Fail(account.error());
    return account->has_value() && !(*account)->Builtin();
  }

  // The built-in accounts are compared under SameUsername, not only as the
  // account database matches names, so "Admini\u017Ftrator" is the built-in
  // administrator here as it is to every other name comparison of the agent.
  // The system's own principals (SYSTEM, LOCAL SERVICE, NETWORK SERVICE)
  // and the two groups count too. A name that no account can carry is
  // looked up no further: CheckDirectoryUserName refuses it before asking.
  Result<bool> IsSystemAccount(std::string_view name) override {
    for (const std::string& p : principals_)
      if (user::SameUsername(p, name)) return true;
    auto accounts = enumerate(/*every_kind=*/true);
    if (!accounts) return Fail(accounts.error());
    for (const Account& a : *accounts)
      if (a.Builtin() && user::SameUsername(a.name, name)) return true;
    if (!checkAccountName(name)) return false;
    auto account = read(name);
    if (!account) return Fail(account.error());
    return account->has_value() && (*account)->Builtin();
  }

  Result<std::vector<std::string>> List() override {
    auto accounts = enumerate();
    if (!accounts) return Fail(accounts.error());
    std::vector<std::string> names;
    for (const Account& a : *accounts)
      if (!a.Builtin()) names.push_back(a.name);
    return names;
  }

  Status Logout(std::string_view name) override {
    LOG_INFO(Log(), "Logout user: '{}'", name);
    if (Status st = CheckAccountNameLogged(name); !st) return st;
    auto account = read(name);
    if (!account) return Fail(account.error());
    // The built-in accounts' sessions are never ended for the directory.
    if (account->has_value() && (*account)->Builtin()) return Fail(ErrUserAlreadyLoggedOut());
    auto sessions = ListWtsSessions(calls());
    if (!sessions) return Fail(sessions.error());
    // Every session of the user ends: one signed out for a disabled account
    // or a new password must not keep a second one.
    bool found = false;
    for (const WtsSession& s : *sessions) {
      if (s.user.empty() || !user::SameUsername(s.user, name)) continue;
      if (!found) LOG_INFO(Log(), "Logout: do system logout");
      found = true;
      if (Status st = LogoffWtsSession(calls(), s.id); !st) {
        return Fail(Wrapf(st.error(), "Logout user failed ({})", st.error()));
      }
    }
    return Ok();
  }

  Status Remove(const UserCtx& user) override {
    LOG_INFO(Log(), "Remove user '{}'", user.Username);
    auto account = changeable(user.Username);
    if (!account) return Fail(account.error());
    NET_API_STATUS status = calls().NetUserDel(nullptr, account->wide_name.c_str());
    if (status != NERR_Success) return Fail(Errorf("Unable to process. {}", status));
    return Ok();
  }

  Status Rename(std::string_view old_name, std::string_view new_name) override {
    if (Status st = CheckAccountNameLogged(new_name); !st) return st;
    auto account = changeable(old_name);
    if (!account) return Fail(account.error());
    std::wstring wide_new = Widen(new_name);
    USER_INFO_0 info{wide_new.data()};
    NET_API_STATUS status = calls().NetUserSetInfo(nullptr, account->wide_name.c_str(), 0,
                                                   reinterpret_cast<LPBYTE>(&info), nullptr);
    if (status == NERR_UserExists) return Fail(ErrRenameTargetExists());
    if (status != NERR_Success) {
      return Fail(Errorf("Rename procNetUserSetInfo.Call failed, status {}", status));
    }
    return Ok();
  }

  Status SetDisplayName(std::string_view name, std::string_view full_name) override {
    auto account = changeable(name);
    if (!account) return Fail(account.error());
    std::wstring wide = Widen(full_name);
    if (wide.empty() && !full_name.empty()) {
      return Fail(Errorf("unable to encode full name of '{}' to UTF16", name));
    }
    USER_INFO_1011 info{wide.data()};
    NET_API_STATUS status = calls().NetUserSetInfo(nullptr, account->wide_name.c_str(), 1011,
                                                   reinterpret_cast<LPBYTE>(&info), nullptr);
    if (status != NERR_Success) {
      return Fail(Errorf("SetDisplayName procNetUserSetInfo.Call failed, status {}", status));
    }
    return Ok();
  }

  Status SetEnabled(std::string_view name, bool enabled) override {
    auto account = changeable(name);
    if (!account) return Fail(account.error());
    return writeEnabled(*account, enabled);
  }

  Status SetPrivilege(std::string_view name, std::string_view privilege) override {
    auto account = changeable(name);
    if (!account) return Fail(account.error());
    bool to_admin = privilege == user_context::kPrivilegeAdministrator;
    const std::wstring& leave = to_admin ? users_group_ : admin_group_;
    const std::wstring& join = to_admin ? admin_group_ : users_group_;
    auto computer = computerName();
    if (!computer)
      return Fail(Wrapf(computer.error(), "Unable to get computer name ({})", computer.error()));
    std::wstring member = *computer + L"\\" + account->wide_name;
    if (Status st = membership(member, leave, false); !st) return st;
    return membership(member, join, true);
  }

  Result<std::optional<BuiltinAccount>> GetBuiltinAdministrator() override {
    auto admin = builtinAdministrator();
    if (!admin) return Fail(admin.error());
    if (!admin->has_value()) return std::optional<BuiltinAccount>();
    return std::optional<BuiltinAccount>(BuiltinAccount{(*admin)->name, (*admin)->Enabled()});
  }

  Status SetBuiltinAdministratorEnabled(bool enabled) override {
    auto admin = builtinAdministrator();
    if (!admin) return Fail(admin.error());
    if (!admin->has_value())
      return Fail(Error("no built-in administrator (RID 500) on this machine"));
    return writeEnabled(**admin, enabled);
  }

 protected:
  Status AddAccount(std::string_view username, std::string_view password) override {
    std::wstring name = Widen(username);
    std::wstring secret = Widen(password);
    if (secret.empty() && !password.empty()) {
      return Fail(Errorf("Unable to encode password to UTF16: {}", username));
    }
    USER_INFO_1 info{};
    info.usri1_name = name.data();
    info.usri1_password = secret.data();
    info.usri1_priv = USER_PRIV_USER;
    info.usri1_flags = kCreateFlags;
    info.usri1_comment = const_cast<wchar_t*>(kCreateComment);
    DWORD field = 0;
    NET_API_STATUS status = calls().NetUserAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&info), &field);
    SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
    if (status != NERR_Success) {
      return Fail(Errorf("Unable to process: status={} error={}", status, field));
    }
    return Ok();
  }

 private:
  static const AccountCalls& calls() { return AccountCallsInUse(); }

  // The account `name` (level 20), or none for NERR_UserNotFound.
  static Result<std::optional<Account>> read(std::string_view name) {
    std::wstring wide = Widen(name);
    if (wide.empty()) return Fail(Error("unable to encode username to UTF16"));
    NetBuffer<USER_INFO_20> info(calls());
    NET_API_STATUS status = calls().NetUserGetInfo(nullptr, wide.c_str(), 20, info.out());
    if (status == NERR_UserNotFound) return std::optional<Account>();
    if (status != NERR_Success) {
      return Fail(Errorf("NetUserGetInfo '{}': status {}", name, status));
    }
    if (info.get() == nullptr) return Fail(Error("unable to get data structure"));
    return std::optional<Account>(fromInfo20(*info.get()));
  }

  // The normal account `name`: a refused name, a missing account and a
  // built-in one are errors, so nothing is changed on them.
  static Result<Account> changeable(std::string_view name) {
    if (Status st = checkAccountName(name); !st) return Fail(st.error());
    auto account = read(name);
    if (!account) return Fail(account.error());
    if (!account->has_value()) return Fail(NoAccount(name));
    if ((*account)->Builtin()) {
      return Fail(Errorf("user '{}' is a built-in account of this machine, never changed", name));
    }
    return std::move(**account);
  }

  // Every account the system counts as a normal account, in its order; with
  // `every_kind`, the trust and machine accounts too.
  static Result<std::vector<Account>> enumerate(bool every_kind = false) {
    NetBuffer<USER_INFO_20> list(calls());
    DWORD read = 0, total = 0, resume = 0;
    NET_API_STATUS status =
        calls().NetUserEnum(nullptr, 20, every_kind ? 0 : FILTER_NORMAL_ACCOUNT, list.out(),
                            MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (status != NERR_Success) {
      LOG_ERROR(Log(), "NetUserEnum: status {}", status);
      return Fail(Error("error fetching user entry"));
    }
    if (list.get() == nullptr) return Fail(Error("null pointer while fetching entry"));
    std::vector<Account> out;
    for (DWORD i = 0; i < read; ++i) out.push_back(fromInfo20(list.get()[i]));
    return out;
  }

  static Result<std::optional<Account>> builtinAdministrator() {
    auto accounts = enumerate();
    if (!accounts) return Fail(accounts.error());
    for (Account& a : *accounts)
      if (a.rid == kRidAdministrator) return std::optional<Account>(std::move(a));
    return std::optional<Account>();
  }

  // The account's flags with UF_ACCOUNTDISABLE cleared or set.
  static Status writeEnabled(const Account& account, bool enabled) {
    USER_INFO_1008 info{enabled ? account.flags & ~DWORD{UF_ACCOUNTDISABLE}
                                : account.flags | UF_ACCOUNTDISABLE};
    NET_API_STATUS status = calls().NetUserSetInfo(nullptr, account.wide_name.c_str(), 1008,
                                                   reinterpret_cast<LPBYTE>(&info), nullptr);
    if (status != NERR_Success) return Fail(Errorf("Unable to process. {}", status));
    return Ok();
  }

  // Adds `member` ("computer\name") to `group` or takes it out; a member
  // already in (or already out of) the group is done.
  static Status membership(const std::wstring& member, const std::wstring& group, bool add) {
    LOCALGROUP_MEMBERS_INFO_3 info{const_cast<wchar_t*>(member.c_str())};
    auto call = add ? calls().NetLocalGroupAddMembers : calls().NetLocalGroupDelMembers;
    NET_API_STATUS status = call(nullptr, group.c_str(), 3, reinterpret_cast<LPBYTE>(&info), 1);
    if (!membershipDone(status)) return Fail(Errorf("unable to process. {}", status));
    return Ok();
  }

  // The machine's physical NetBIOS name.
  static Result<std::wstring> computerName() {
    std::wstring name(64, L'\0');
    DWORD size = static_cast<DWORD>(name.size());
    if (calls().GetComputerNameExW(ComputerNamePhysicalNetBIOS, name.data(), &size)) {
      name.resize(size);
      return name;
    }
    DWORD code = GetLastError();
    if (code == ERROR_MORE_DATA && size > name.size()) {
      name.assign(size, L'\0');
      if (calls().GetComputerNameExW(ComputerNamePhysicalNetBIOS, name.data(), &size)) {
        name.resize(size);
        return name;
      }
      code = GetLastError();
    }
    Error cause = SysError(static_cast<int>(code));
    return Fail(Wrapf(cause, "unable to get computer name ({})", cause));
  }

  // The local name of a well-known group; `fallback` (logged) when the
  // system cannot say.
  static std::wstring groupName(WELL_KNOWN_SID_TYPE kind, std::wstring_view fallback,
                                std::string_view which) {
    auto name = lookupSidName(kind);
    if (name) return *name;
    LOG_ERROR(Log(), "Unable to get {} group name: {}", which, name.error());
    return std::wstring(fallback);
  }

  // The local name of a well-known SID.
  static Result<std::wstring> lookupSidName(WELL_KNOWN_SID_TYPE kind) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof(sid);
    if (!calls().CreateWellKnownSid(kind, nullptr, sid, &sid_size)) {
      int code = static_cast<int>(GetLastError());
      return Fail(Wrapf(SysError(code), "CreateWellKnownSid {} ({})", static_cast<int>(kind),
                        SysError(code)));
    }
    DWORD name_len = 0, domain_len = 0;
    SID_NAME_USE use{};
    if (calls().LookupAccountSidW(nullptr, sid, nullptr, &name_len, nullptr, &domain_len, &use)) {
      return Fail(Errorf("get name of sid {} but no data", static_cast<int>(kind)));
    }
    if (int code = static_cast<int>(GetLastError()); code != ERROR_INSUFFICIENT_BUFFER) {
      return Fail(Wrapf(SysError(code), "LookupAccountSid dry run ({})", SysError(code)));
    }
    if (name_len == 0 || domain_len == 0) {
      return Fail(Errorf("LookupAccountSid dry run: no length for sid {}", static_cast<int>(kind)));
    }
    std::wstring name(name_len, L'\0'), domain(domain_len, L'\0');
    if (!calls().LookupAccountSidW(nullptr, sid, name.data(), &name_len, domain.data(), &domain_len,
                                   &use)) {
      int code = static_cast<int>(GetLastError());
      return Fail(Wrapf(SysError(code), "LookupAccountSid ({})", SysError(code)));
    }
    name.resize(wcsnlen(name.c_str(), name.size()));
    return name;
  }

  std::wstring admin_group_;
  std::wstring users_group_;
  // The local names of the groups and of the system's own principals.
  std::vector<std::string> principals_;
};

}  // namespace

std::unique_ptr<UserInterface> NewUserPlatform(Options) { return std::make_unique<UserPlatform>(); }

std::string_view BuiltinAdministrator() { return {}; }

}  // namespace dz::user::platform
