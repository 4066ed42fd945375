#include "lib/user/platform/account_calls_windows.h"

#include <atomic>
#include <type_traits>

namespace dz::user::platform {

namespace {

// The stand-in for a function a library lacks: it fails the way its kind of
// call reports failures.
template <typename F>
struct Missing;
template <typename R, typename... A>
struct Missing<R(WINAPI*)(A...)> {
  // Shares the real function's signature and calling convention, so a slot can point to either.
  static R WINAPI Call(A...) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (std::is_same_v<R, NET_API_STATUS>) {
      // The Net calls report failure in their return value, so the code must be returned as well
      // as set as last error.
      return ERROR_PROC_NOT_FOUND;
    } else {
      return R{};  // FALSE
    }
  }
};

// Loaded from the system folder only: a DLL of the same name next to the
// agent or in the working folder is never picked up.
HMODULE systemLibrary(const wchar_t* name) {
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <typename F>
void bind(F& slot, HMODULE library, const char* name) {
  FARPROC proc = library != nullptr ? GetProcAddress(library, name) : nullptr;
  slot = proc != nullptr ? reinterpret_cast<F>(reinterpret_cast<void*>(proc)) : &Missing<F>::Call;
}

AccountCalls bindSystemCalls() {
  // The library handles are never freed: the table's pointers lead into these modules and would
  // dangle after an unload.
  HMODULE netapi = systemLibrary(L"netapi32.dll");
  HMODULE wts = systemLibrary(L"wtsapi32.dll");
  HMODULE advapi = systemLibrary(L"advapi32.dll");
  HMODULE kernel = systemLibrary(L"kernel32.dll");
  AccountCalls c{};
  bind(c.NetUserEnum, netapi, "NetUserEnum");
  bind(c.NetUserAdd, netapi, "NetUserAdd");
  bind(c.NetUserDel, netapi, "NetUserDel");
  bind(c.NetUserGetInfo, netapi, "NetUserGetInfo");
  bind(c.NetUserSetInfo, netapi, "NetUserSetInfo");
  bind(c.NetUserGetLocalGroups, netapi, "NetUserGetLocalGroups");
  bind(c.NetLocalGroupAddMembers, netapi, "NetLocalGroupAddMembers");
  bind(c.NetLocalGroupDelMembers, netapi, "NetLocalGroupDelMembers");
  bind(c.NetApiBufferFree, netapi, "NetApiBufferFree");
  bind(c.WTSEnumerateSessionsW, wts, "WTSEnumerateSessionsW");
  bind(c.WTSQuerySessionInformationW, wts, "WTSQuerySessionInformationW");
  bind(c.WTSLogoffSession, wts, "WTSLogoffSession");
  bind(c.WTSFreeMemory, wts, "WTSFreeMemory");
  bind(c.CreateWellKnownSid, advapi, "CreateWellKnownSid");
  bind(c.LookupAccountSidW, advapi, "LookupAccountSidW");
  bind(c.GetComputerNameExW, kernel, "GetComputerNameExW");
  return c;
}

// Not owned. The release store and acquire load make a table's contents visible to a thread that
// sees its pointer.
std::atomic<const AccountCalls*> g_testing{nullptr};

}  // namespace

const AccountCalls& SystemAccountCalls() {
  static const AccountCalls calls = bindSystemCalls();
  return calls;
}

const AccountCalls& AccountCallsInUse() {
  const AccountCalls* testing = g_testing.load(std::memory_order_acquire);
  return testing != nullptr ? *testing : SystemAccountCalls();
}

void SetAccountCallsForTesting(const AccountCalls* calls) {
  g_testing.store(calls, std::memory_order_release);
}

}  // namespace dz::user::platform
