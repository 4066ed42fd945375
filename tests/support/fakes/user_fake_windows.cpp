/*
 * Stands in for the Windows account, local group and session calls with a database held in memory.
 * An installer points g_db at a database and then activates a table of FakeCalls functions, which
 * look up and change that database under its lock. Calls that change it append to a journal, and
 * ChangeLock rewrites the state file when the journal has grown. Results go out in heap blocks
 * that the caller returns through the table's own NetApiBufferFree or WTSFreeMemory. A database
 * can be filled by hand or loaded from JSON.
 */
#include "tests/support/fakes/user_fake_windows.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/base/json.h"
#include "lib/base/utf16_windows.h"

namespace dz::testing {

using user::platform::AccountCalls;
using user::platform::SystemAccountCalls;

namespace {

// The database the table's functions work on. It is not owned here: whoever stores it keeps it
// alive until the table is withdrawn.
std::atomic<FakeAccountDb*> g_db{nullptr};

// Compares as Windows treats account names, ignoring case and independent of locale. The lengths
// are passed because a view need not end in a null.
bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}
bool sameName(std::string_view a, std::string_view b) { return sameName(Widen(a), Widen(b)); }

// One allocation holding `count` records followed by their strings, as the
// system's own buffers are: one release call frees all of it.
template <typename T, typename Char>
class Block {
 public:
  // strings must cover at least what Put will later copy, terminators included, as Put does no
  // bounds check. Space for one record more than count is reserved, so a result with no records is
  // still a real allocation that can be freed. calloc leaves fields that are not filled in at
  // zero.
  Block(size_t count, const std::vector<std::basic_string<Char>>& strings) {
    size_t size = count * sizeof(T) + sizeof(T);
    for (const auto& s : strings) size += (s.size() + 1) * sizeof(Char);
    base_ = static_cast<char*>(std::calloc(1, size));
    tail_ = base_ + count * sizeof(T) + sizeof(T);
  }
  T* records() const { return reinterpret_cast<T*>(base_); }
  // Copies s with its terminator to the next free place and returns that address, which is good
  // for as long as the block is.
  Char* Put(const std::basic_string<Char>& s) {
    Char* out = reinterpret_cast<Char*>(tail_);
    std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(Char));
    tail_ += (s.size() + 1) * sizeof(Char);
    return out;
  }
  // Hands over the whole allocation. The class has no destructor, so from here on the receiver
  // must free it, through NetApiBufferFree or WTSFreeMemory.
  LPBYTE release() { return reinterpret_cast<LPBYTE>(base_); }

 private:
  char* base_ = nullptr;
  // Where the next string goes; it starts behind the records and the spare one.
  char* tail_ = nullptr;
};

}  // namespace

// The table's functions; a friend of the database.
struct FakeCalls {
  // Needs g_db to be set, which is why the installers store it before they activate the table.
  static FakeAccountDb& db() { return *g_db.load(); }

  // The pointer leads into d.users, so adding or removing a user makes it stale. The table's
  // functions call this with the lock held.
  static FakeUser* find(FakeAccountDb& d, std::wstring_view name) {
    for (FakeUser& u : d.users)
      if (sameName(Widen(u.name), name)) return &u;
    return nullptr;
  }
  // Knows just the two configured groups and returns the database's own spelling of the name.
  // Another group, such as Guests, gives null, and so does a group whose configured name is empty.
  static const std::string* group(FakeAccountDb& d, std::wstring_view name) {
    for (const std::string* g : {&d.admins_group, &d.users_group})
      if (!g->empty() && sameName(Widen(*g), name)) return g;
    return nullptr;
  }
  // Asks the system's function directly when no name is configured. The fake GetComputerNameExW
  // would take the database's lock, which callers of this already hold.
  static std::string computer(FakeAccountDb& d) {
    if (!d.computer_name.empty()) return d.computer_name;
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    // On success size becomes the length without the terminator, which the view below relies on.
    SystemAccountCalls().GetComputerNameExW(ComputerNamePhysicalNetBIOS, name, &size);
    return Narrow(std::wstring_view(name, size));
  }
  // The database's lock for a call that may change it: on release, after
  // the change, the state file is rewritten when the journal grew.
  class ChangeLock {
   public:
    // Members are initialised in the order they are declared, d_, lock_, before_, so the journal
    // is measured with the lock already held. Reordering the fields would break that.
    explicit ChangeLock(FakeAccountDb& d) : d_(d), lock_(d.Lock()), before_(d.journal.size()) {}
    // The body runs before lock_ is destroyed, so the file is written under the lock. A call that
    // fails before it adds a journal line writes nothing.
    ~ChangeLock() {
      if (d_.journal.size() != before_) d_.WriteStateLocked();
    }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;

   private:
    FakeAccountDb& d_;
    std::unique_lock<std::mutex> lock_;
    size_t before_;
  };

  // The disabled field decides the UF_ACCOUNTDISABLE bit, whatever flags holds: flags of 0x200 on
  // a disabled account come out as 0x202, and 0x202 on an enabled one as 0x200.
  static DWORD flagsOf(const FakeUser& u) {
    return u.disabled ? u.flags | UF_ACCOUNTDISABLE : u.flags & ~DWORD{UF_ACCOUNTDISABLE};
  }

  // Returns the whole list in one call: the preferred length is ignored and a resume handle is set
  // to 0, so a caller that loops stops after the first round.
  static NET_API_STATUS WINAPI NetUserEnum(LPCWSTR, DWORD level, DWORD filter, LPBYTE* buf, DWORD,
                                           LPDWORD read, LPDWORD total, LPDWORD resume) {
    FakeAccountDb& d = db();
    auto lock = d.Lock();
    if (level != 0 && level != 20) return ERROR_INVALID_LEVEL;
    std::vector<const FakeUser*> listed;
    // With FILTER_NORMAL_ACCOUNT an account is listed only if it has UF_NORMAL_ACCOUNT; with
    // another filter value nothing is held back.
    for (const FakeUser& u : d.users)
      if (filter != FILTER_NORMAL_ACCOUNT || (u.flags & UF_NORMAL_ACCOUNT) != 0)
        listed.push_back(&u);
    // Sized for both names at either level; level 0 copies only the first and leaves the rest of
    // the space unused.
    std::vector<std::wstring> strings;
    for (const FakeUser* u : listed) {
      strings.push_back(Widen(u->name));
      strings.push_back(Widen(u->full_name));
    }
    if (level == 0) {
      Block<USER_INFO_0, wchar_t> block(listed.size(), strings);
      for (size_t i = 0; i < listed.size(); ++i)
        block.records()[i].usri0_name = block.Put(Widen(listed[i]->name));
      *buf = block.release();
    } else {
      Block<USER_INFO_20, wchar_t> block(listed.size(), strings);
      for (size_t i = 0; i < listed.size(); ++i) fill20(block, block.records()[i], *listed[i]);
      *buf = block.release();
    }
    *read = *total = static_cast<DWORD>(listed.size());
    if (resume != nullptr) *resume = 0;
    return NERR_Success;
  }

  // The block must have been sized with both the name and the full name of u, since both are
  // copied into it here.
  static void fill20(Block<USER_INFO_20, wchar_t>& block, USER_INFO_20& r, const FakeUser& u) {
    r.usri20_name = block.Put(Widen(u.name));
    r.usri20_full_name = block.Put(Widen(u.full_name));
    // Points at the full name's terminator, which gives an empty comment without reserving space
    // for one.
    r.usri20_comment = r.usri20_full_name + std::wcslen(r.usri20_full_name);  // ""
    r.usri20_flags = flagsOf(u);
    r.usri20_user_id = u.rid;
  }

  // Supports the same two levels as NetUserEnum, with a block of one record. An unsupported level
  // is reported before an unknown name.
  static NET_API_STATUS WINAPI NetUserGetInfo(LPCWSTR, LPCWSTR name, DWORD level, LPBYTE* buf) {
    FakeAccountDb& d = db();
    auto lock = d.Lock();
    if (level != 0 && level != 20) return ERROR_INVALID_LEVEL;
    const FakeUser* u = find(d, name);
    if (u == nullptr) return NERR_UserNotFound;
    std::vector<std::wstring> strings{Widen(u->name), Widen(u->full_name)};
    if (level == 0) {
      Block<USER_INFO_0, wchar_t> block(1, strings);
      block.records()->usri0_name = block.Put(Widen(u->name));
      *buf = block.release();
    } else {
      Block<USER_INFO_20, wchar_t> block(1, strings);
      fill20(block, *block.records(), *u);
      *buf = block.release();
    }
    return NERR_Success;
  }

  // Creates an account from level 1 data, using the name and the flags. The full name stays empty
  // until NetUserSetInfo sets it, and the password is not kept.
  static NET_API_STATUS WINAPI NetUserAdd(LPCWSTR, DWORD level, LPBYTE buf, LPDWORD parm_err) {
    FakeAccountDb& d = db();
    ChangeLock lock(d);
    if (parm_err != nullptr) *parm_err = 0;
    if (level != 1) return ERROR_INVALID_LEVEL;
    const auto& info = *reinterpret_cast<USER_INFO_1*>(buf);
    if (find(d, info.usri1_name) != nullptr) return NERR_UserExists;
    FakeUser u;
    u.name = Narrow(info.usri1_name);
    u.disabled = (info.usri1_flags & UF_ACCOUNTDISABLE) != 0;
    // Numbers only go up, so a deleted account's rid is not given to a new one.
    u.rid = d.next_rid_++;
    u.groups = {d.users_group};  // a new local account is one of the Users
    // The disabled state was moved to its own field above, so its bit is dropped here; flags
    // passed as 0x2 are stored as 0x200 with disabled true.
    u.flags = (info.usri1_flags | UF_NORMAL_ACCOUNT) & ~DWORD{UF_ACCOUNTDISABLE};
    // Must come before the push_back, which moves the name out of u.
    d.journal.push_back("NetUserAdd " + u.name);
    d.users.push_back(std::move(u));
    return NERR_Success;
  }

  // Removes the account with its group memberships. Sessions refer to a user by name and are left
  // as they are.
  static NET_API_STATUS WINAPI NetUserDel(LPCWSTR, LPCWSTR name) {
    FakeAccountDb& d = db();
    ChangeLock lock(d);
    FakeUser* u = find(d, name);
    if (u == nullptr) return NERR_UserNotFound;
    // Written while u is still there; after the erase the pointer no longer leads to this account.
    d.journal.push_back("NetUserDel " + u->name);
    d.users.erase(d.users.begin() + (u - d.users.data()));
    return NERR_Success;
  }

  // Each supported level changes one aspect of the account: 0 the name, 1008 the flags, 1011 the
  // full name. An unknown account is reported before an unsupported level.
  static NET_API_STATUS WINAPI NetUserSetInfo(LPCWSTR, LPCWSTR name, DWORD level, LPBYTE buf,
                                              LPDWORD parm_err) {
    FakeAccountDb& d = db();
    ChangeLock lock(d);
    if (parm_err != nullptr) *parm_err = 0;
    FakeUser* u = find(d, name);
    if (u == nullptr) return NERR_UserNotFound;
    switch (level) {
      case 0: {
        std::wstring to = reinterpret_cast<USER_INFO_0*>(buf)->usri0_name;
        FakeUser* other = find(d, to);
        // Finding the same account again is allowed, so a rename from alice to Alice, which
        // differs only in case, goes through.
        if (other != nullptr && other != u) return NERR_UserExists;
        // Journalled before the change, so the line shows the old name followed by the new one.
        d.journal.push_back(fmt::format("NetUserSetInfo 0 {} {}", u->name, Narrow(to)));
        u->name = Narrow(to);
        return NERR_Success;
      }
      case 1008: {
        DWORD flags = reinterpret_cast<USER_INFO_1008*>(buf)->usri1008_flags;
        d.journal.push_back(fmt::format("NetUserSetInfo 1008 {} {:#x}", u->name, flags));
        // The given flags replace the old ones entirely. A caller that leaves out
        // UF_NORMAL_ACCOUNT makes the account disappear from lists filtered by
        // FILTER_NORMAL_ACCOUNT, since only NetUserAdd puts that bit in by itself.
        u->flags = flags & ~DWORD{UF_ACCOUNTDISABLE};
        u->disabled = (flags & UF_ACCOUNTDISABLE) != 0;
        return NERR_Success;
      }
      case 1011: {
        std::string full = Narrow(reinterpret_cast<USER_INFO_1011*>(buf)->usri1011_full_name);
        d.journal.push_back(fmt::format("NetUserSetInfo 1011 {} {}", u->name, full));
        u->full_name = full;
        return NERR_Success;
      }
      default:
        return ERROR_INVALID_LEVEL;
    }
  }

  // Reports direct memberships in a single answer; the flags and the preferred length are ignored.
  static NET_API_STATUS WINAPI NetUserGetLocalGroups(LPCWSTR, LPCWSTR name, DWORD level, DWORD,
                                                     LPBYTE* buf, DWORD, LPDWORD read,
                                                     LPDWORD total) {
    FakeAccountDb& d = db();
    auto lock = d.Lock();
    if (level != 0) return ERROR_INVALID_LEVEL;
    const FakeUser* u = find(d, name);
    if (u == nullptr) return NERR_UserNotFound;
    std::vector<std::wstring> groups;
    // Memberships in groups the database does not know are left out, and the rest are given in its
    // own spelling. An account that is only in Guests therefore gets zero entries and a buffer
    // that still has to be freed.
    for (const std::string& g : u->groups)
      if (group(d, Widen(g)) != nullptr) groups.push_back(Widen(*group(d, Widen(g))));
    Block<LOCALGROUP_USERS_INFO_0, wchar_t> block(groups.size(), groups);
    for (size_t i = 0; i < groups.size(); ++i)
      block.records()[i].lgrui0_name = block.Put(groups[i]);
    *buf = block.release();
    *read = *total = static_cast<DWORD>(groups.size());
    return NERR_Success;
  }

  // "DOMAIN\name" of a local account: the domain must be this computer.
  static FakeUser* member(FakeAccountDb& d, std::wstring_view given) {
    size_t slash = given.find(L'\\');
    // A name without a domain is taken as a local account.
    if (slash == std::wstring_view::npos) return find(d, given);
    // With the computer named PC1, pc1\alice finds alice, while OTHER\alice finds nobody even if a
    // local alice exists.
    if (!sameName(given.substr(0, slash), Widen(computer(d)))) return nullptr;
    return find(d, given.substr(slash + 1));
  }

  // Adds or removes a batch of members one by one. A member that is already in, or already out, is
  // skipped and the rest are still handled: adding alice, who is in, and bob, who is not, adds bob
  // and returns ERROR_MEMBER_IN_ALIAS.
  static NET_API_STATUS changeMembers(LPCWSTR group_name, DWORD level, LPBYTE buf, DWORD count,
                                      bool add) {
    FakeAccountDb& d = db();
    ChangeLock lock(d);
    if (level != 3) return ERROR_INVALID_LEVEL;
    const std::string* g = group(d, group_name);
    if (g == nullptr) return NERR_GroupNotFound;
    auto* members = reinterpret_cast<LOCALGROUP_MEMBERS_INFO_3*>(buf);
    NET_API_STATUS result = NERR_Success;
    for (DWORD i = 0; i < count; ++i) {
      FakeUser* u = member(d, members[i].lgrmi3_domainandname);
      // Stops the batch but undoes nothing. Members changed before this one stay changed, and
      // their journal lines make ChangeLock write the file.
      if (u == nullptr) return ERROR_NO_SUCH_MEMBER;
      // Ignores case, so a membership loaded in another spelling counts as the same group.
      auto it = std::find_if(u->groups.begin(), u->groups.end(),
                             [&](const std::string& x) { return sameName(x, *g); });
      bool in = it != u->groups.end();
      if (add && in) {
        result = ERROR_MEMBER_IN_ALIAS;
        continue;
      }
      if (!add && !in) {
        result = ERROR_MEMBER_NOT_IN_ALIAS;
        continue;
      }
      d.journal.push_back(
          fmt::format("NetLocalGroup{}Members {} {}", add ? "Add" : "Del", *g, u->name));
      if (add) {
        u->groups.push_back(*g);
      } else {
        u->groups.erase(it);
      }
    }
    return result;
  }
  static NET_API_STATUS WINAPI NetLocalGroupAddMembers(LPCWSTR, LPCWSTR group_name, DWORD level,
                                                       LPBYTE buf, DWORD count) {
    return changeMembers(group_name, level, buf, count, true);
  }
  static NET_API_STATUS WINAPI NetLocalGroupDelMembers(LPCWSTR, LPCWSTR group_name, DWORD level,
                                                       LPBYTE buf, DWORD count) {
    return changeMembers(group_name, level, buf, count, false);
  }

  // Takes the start of a Block, which came from calloc.
  static NET_API_STATUS WINAPI NetApiBufferFree(LPVOID p) {
    std::free(p);
    return NERR_Success;
  }

  // Lists the sessions in database order and reports each as active. Only reserved 0 and version 1
  // are accepted.
  static WINBOOL WINAPI WTSEnumerateSessionsW(HANDLE, DWORD reserved, DWORD version,
                                              PWTS_SESSION_INFOW* out, DWORD* count) {
    FakeAccountDb& d = db();
    auto lock = d.Lock();
    if (reserved != 0 || version != 1) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::vector<std::wstring> stations;
    for (const FakeSession& s : d.sessions) {
      stations.push_back(Widen(fmt::format("RDP-Tcp#{}", s.id)));
    }
    // The records lie at the start of the allocation, so the pointer given out is the very one
    // WTSFreeMemory has to free.
    Block<WTS_SESSION_INFOW, wchar_t> block(d.sessions.size(), stations);
    for (size_t i = 0; i < d.sessions.size(); ++i) {
      block.records()[i].SessionId = d.sessions[i].id;
      block.records()[i].pWinStationName = block.Put(stations[i]);
      block.records()[i].State = WTSActive;
    }
    *out = block.records();
    (void)block.release();
    *count = static_cast<DWORD>(d.sessions.size());
    return TRUE;
  }

  // Answers only the user name of a session. A known session without a user gives an empty string,
  // while an unknown id is an error.
  static WINBOOL WINAPI WTSQuerySessionInformationW(HANDLE, DWORD id, WTS_INFO_CLASS kind,
                                                    LPWSTR* out, DWORD* bytes) {
    FakeAccountDb& d = db();
    auto lock = d.Lock();
    if (kind != WTSUserName) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    for (const FakeSession& s : d.sessions) {
      if (s.id != id) continue;
      std::wstring wide = Widen(s.user);
      // The size is in bytes and includes the terminator: alice gives 6 characters of 2 bytes, so
      // 12.
      const size_t size = (wide.size() + 1) * sizeof(wchar_t);
      *out = static_cast<wchar_t*>(std::malloc(size));
      std::memcpy(*out, wide.c_str(), size);
      *bytes = static_cast<DWORD>(size);
      return TRUE;
    }
    SetLastError(ERROR_CTX_WINSTATION_NOT_FOUND);
    return FALSE;
  }

  // Takes effect before it returns, so the wait argument makes no difference.
  static WINBOOL WINAPI WTSLogoffSession(HANDLE, DWORD id, WINBOOL) {
    FakeAccountDb& d = db();
    ChangeLock lock(d);
    // Tested before the id, so even an unknown session is answered with access denied while this
    // is set.
    if (d.refuse_logoff) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    for (size_t i = 0; i < d.sessions.size(); ++i) {
      if (d.sessions[i].id != id) continue;
      // The session is recorded in both logs before the erase, which removes the user name the
      // journal line needs.
      d.logged_off.push_back(id);
      d.journal.push_back(fmt::format("WTSLogoffSession {} {}", id, d.sessions[i].user));
      d.sessions.erase(d.sessions.begin() + static_cast<ptrdiff_t>(i));
      return TRUE;
    }
    SetLastError(ERROR_CTX_WINSTATION_NOT_FOUND);
    return FALSE;
  }

  // Serves both the calloc block of the session list and the malloc string of the user name query.
  static void WINAPI WTSFreeMemory(PVOID p) { std::free(p); }

  // Goes straight to the system: the SID has to be a genuine one, because LookupAccountSidW below
  // recognises it with the real IsWellKnownSid.
  static WINBOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE kind, PSID domain, PSID sid,
                                           DWORD* size) {
    return SystemAccountCalls().CreateWellKnownSid(kind, domain, sid, size);
  }

  // Gives the configured names of the Administrators and Users groups and leaves other SIDs to the
  // system.
  static WINBOOL WINAPI LookupAccountSidW(LPCWSTR system, PSID sid, LPWSTR name, LPDWORD name_len,
                                          LPWSTR domain, LPDWORD domain_len, PSID_NAME_USE use) {
    FakeAccountDb& d = db();
    // The name is copied under the lock and used after it is released, so the system's call runs
    // without holding up the database.
    std::string answer;
    {
      auto lock = d.Lock();
      bool admins = IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
      bool users = IsWellKnownSid(sid, WinBuiltinUsersSid);
      if ((admins || users) && d.fail_group_lookup) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
      }
      if (admins) answer = d.admins_group;
      if (users) answer = d.users_group;
    }
    // Reached with no name for another SID, or for a group whose configured name is empty.
    if (answer.empty()) {
      return SystemAccountCalls().LookupAccountSidW(system, sid, name, name_len, domain, domain_len,
                                                    use);
    }
    std::wstring wide = Widen(answer);
    const std::wstring builtin = L"BUILTIN";
    // Follows the Windows convention for lengths: too small a buffer reports the size with
    // terminator, success the length without it. A group named Administrators asks for 15 and then
    // returns 14; BUILTIN asks for 8 and returns 7. Both lengths are set on failure, so one retry
    // is enough.
    if (name == nullptr || domain == nullptr || *name_len < wide.size() + 1 ||
        *domain_len < builtin.size() + 1) {
      *name_len = static_cast<DWORD>(wide.size() + 1);
      *domain_len = static_cast<DWORD>(builtin.size() + 1);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(name, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    std::memcpy(domain, builtin.c_str(), (builtin.size() + 1) * sizeof(wchar_t));
    *name_len = static_cast<DWORD>(wide.size());
    *domain_len = static_cast<DWORD>(builtin.size());
    *use = SidTypeAlias;
    return TRUE;
  }

  // A configured name is returned for whatever format is asked; without one the system answers.
  static WINBOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buf, LPDWORD size) {
    FakeAccountDb& d = db();
    std::wstring name;
    {
      auto lock = d.Lock();
      name = Widen(d.computer_name);
    }
    if (name.empty()) return SystemAccountCalls().GetComputerNameExW(format, buf, size);
    // The size reported here counts the terminator, the one set on success does not: PC1 asks for
    // 4 and returns 3.
    if (buf == nullptr || *size < name.size() + 1) {
      *size = static_cast<DWORD>(name.size() + 1);
      SetLastError(ERROR_MORE_DATA);
      return FALSE;
    }
    std::memcpy(buf, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    *size = static_cast<DWORD>(name.size());
    return TRUE;
  }
};

// Leaves flags at the default of FakeUser. A rid of 0 asks AddUser to assign one.
FakeUser MakeFakeUser(std::string name, std::string full_name, bool disabled, DWORD rid,
                      std::vector<std::string> groups) {
  FakeUser u;
  u.name = std::move(name);
  u.full_name = std::move(full_name);
  u.disabled = disabled;
  u.rid = rid;
  u.groups = std::move(groups);
  return u;
}

FakeAccountDb::FakeAccountDb() = default;

// Adds the accounts Windows sets up itself, under their fixed rids; only the administrator is
// enabled. Set admins_group first, as its present value is copied into the administrator's
// memberships.
void FakeAccountDb::AddBuiltinAccounts(std::string administrator_name) {
  auto lock = Lock();
  users.push_back(MakeFakeUser(std::move(administrator_name), "", false, 500, {admins_group}));
  users.push_back(MakeFakeUser("Guest", "", true, 501, {"Guests"}));
  users.push_back(MakeFakeUser("DefaultAccount", "", true, 503, {}));
  users.push_back(MakeFakeUser("WDAGUtilityAccount", "", true, 504, {}));
}

// Assigns a rid when none is given and keeps next_rid_ above those in use. With next_rid_ at 1001,
// a rid of 0 becomes 1001 and moves it to 1002, while a given 1005 moves it to 1006. Nothing is
// journalled, so setting up accounts does not write the state file.
void FakeAccountDb::AddUser(FakeUser user) {
  auto lock = Lock();
  if (user.rid == 0) user.rid = next_rid_++;
  if (user.rid >= next_rid_) next_rid_ = user.rid + 1;
  users.push_back(std::move(user));
}

// Takes no lock, unlike AddUser and Dump, and the pointer is good only until a user is added or
// removed.
FakeUser* FakeAccountDb::Find(std::string_view name) { return FakeCalls::find(*this, Widen(name)); }

// For callers without the lock. WriteStateLocked runs with it held and so uses DumpLocked, as the
// mutex cannot be taken twice by one thread.
std::string FakeAccountDb::Dump() {
  auto lock = Lock();
  return DumpLocked();
}

// The caller holds the lock. The file is rewritten whole: the accounts and sessions as they are
// now, then the full journal in order.
void FakeAccountDb::WriteStateLocked() {
  if (state_file.empty()) return;
  std::string text = DumpLocked();
  for (const std::string& line : journal) text += "journal " + line + "\n";
  // Written aside and renamed over, so a reader never sees half a state.
  std::filesystem::path part = state_file;
  part += L".part";
  {
    // The inner scope closes the stream before the move, because Windows does not rename a file
    // that is open without delete sharing.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return;
  }
  MoveFileExW(part.c_str(), state_file.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Writes one line per account and session. An account alice with rid 1001, flags 0x200 and one
// group reads: user alice rid=1001 flags=0x200 full= groups=Users. Several groups are joined by
// commas, and names are not escaped.
std::string FakeAccountDb::DumpLocked() const {
  std::string out;
  for (const FakeUser& u : users) {
    std::string groups;
    for (const std::string& g : u.groups) groups += (groups.empty() ? "" : ",") + g;
    out += fmt::format("user {} rid={} flags={:#x} full={} groups={}\n", u.name, u.rid,
                       FakeCalls::flagsOf(u), u.full_name, groups);
  }
  for (const FakeSession& s : sessions) out += fmt::format("session {} {}\n", s.id, s.user);
  return out;
}

// Builds the table by value, so the installer must keep its copy alive while the table is active.
// A call meant for the system still needs a function in FakeCalls that forwards it.
AccountCalls FakeAccountCalls() {
  return AccountCalls{
      .NetUserEnum = &FakeCalls::NetUserEnum,
      .NetUserAdd = &FakeCalls::NetUserAdd,
      .NetUserDel = &FakeCalls::NetUserDel,
      .NetUserGetInfo = &FakeCalls::NetUserGetInfo,
      .NetUserSetInfo = &FakeCalls::NetUserSetInfo,
      .NetUserGetLocalGroups = &FakeCalls::NetUserGetLocalGroups,
      .NetLocalGroupAddMembers = &FakeCalls::NetLocalGroupAddMembers,
      .NetLocalGroupDelMembers = &FakeCalls::NetLocalGroupDelMembers,
      .NetApiBufferFree = &FakeCalls::NetApiBufferFree,
      .WTSEnumerateSessionsW = &FakeCalls::WTSEnumerateSessionsW,
      .WTSQuerySessionInformationW = &FakeCalls::WTSQuerySessionInformationW,
      .WTSLogoffSession = &FakeCalls::WTSLogoffSession,
      .WTSFreeMemory = &FakeCalls::WTSFreeMemory,
      .CreateWellKnownSid = &FakeCalls::CreateWellKnownSid,
      .LookupAccountSidW = &FakeCalls::LookupAccountSidW,
      .GetComputerNameExW = &FakeCalls::GetComputerNameExW,
  };
}

// db is only borrowed and must outlive this object. It is stored before the table becomes active,
// so that the first call finds it.
ScopedAccountFake::ScopedAccountFake(FakeAccountDb& db) : calls_(FakeAccountCalls()) {
  g_db.store(&db);
  user::platform::SetAccountCallsForTesting(&calls_);
}

// Undoes the constructor in reverse: the table goes first, so a call made afterwards does not meet
// the cleared pointer.
ScopedAccountFake::~ScopedAccountFake() {
  user::platform::SetAccountCallsForTesting(nullptr);
  g_db.store(nullptr);
}

Result<std::unique_ptr<FakeAccountDb>> LoadFakeAccountDb(const std::filesystem::path& file) {
  std::string path = Narrow(file.wstring());
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(Errorf("{}: cannot read {}", kAccountFakeMarker, path));
  std::stringstream text;
  text << in.rdbuf();
  Json json = Json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return Fail(Errorf("{}: {} is not a JSON object", kAccountFakeMarker, path));
  }
  auto db = std::make_unique<FakeAccountDb>();
  // A missing key keeps the default the database was constructed with.
  db->computer_name = json.value("computer_name", db->computer_name);
  db->admins_group = json.value("admins_group", db->admins_group);
  db->users_group = json.value("users_group", db->users_group);
  try {
    // Only name is required. Rids are assigned in file order, so a user without one gets a number
    // above those listed before it.
    for (const Json& u : json.value("users", Json::array())) {
      db->AddUser(MakeFakeUser(u.at("name").get<std::string>(), u.value("full_name", ""),
                               u.value("disabled", false), u.value("rid", DWORD{0}),
                               u.value("groups", std::vector<std::string>{})));
    }
    // Added without the lock, since nothing else can reach the database before it is returned.
    for (const Json& s : json.value("sessions", Json::array())) {
      db->sessions.push_back(FakeSession{s.at("id").get<DWORD>(), s.value("user", std::string())});
    }
  } catch (const Json::exception& e) {
    return Fail(Errorf("{}: {}: {}", kAccountFakeMarker, path, e.what()));
  }
  return db;
}

// Installs a database for the rest of the process, read from user.json in the wine-fakes folder
// beside the executable. Without that file the fake is installed all the same, with no accounts in
// it.
void InstallAccountFakes() {
  wchar_t exe[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::filesystem::path folder =
      std::filesystem::path(std::wstring(exe, n)).parent_path() / L"wine-fakes";
  std::filesystem::path file = folder / L"user.json";
  // Static because the active table and g_db keep pointing at them after this function returns;
  // the database is never freed.
  static FakeAccountDb* db = nullptr;
  static AccountCalls calls = FakeAccountCalls();
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    auto loaded = LoadFakeAccountDb(file);
    if (loaded) {
      db = loaded->release();
      // Set only after loading, so the file first appears with the first journalled change.
      db->state_file = folder / L"user.state";
    } else {
      // A test must not run on an empty database believing it holds its
      // accounts.
      std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
      // ExitProcess does not flush the C streams, so the message is pushed out before it.
      std::fflush(stderr);
      ExitProcess(70);
    }
  }
  if (db == nullptr) db = new FakeAccountDb();
  g_db.store(db);
  user::platform::SetAccountCallsForTesting(&calls);
  std::fprintf(stderr, "%s: local accounts answered by the in-memory database\n",
               kAccountFakeMarker);
}

}  // namespace dz::testing
