/*
 * Combines two system queries into one PageState: the region query gives the protection, the
 * working-set query gives the lock. Where the second cannot answer, `locked` stays empty and
 * `why_unknown` holds the reason.
 */
#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>

#include "tests/crypto/page_state.h"

namespace dz::crypto {
namespace {

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

PageState DescribePage(const void* addr) {
  PageState state;
  MEMORY_BASIC_INFORMATION info{};
  // An address outside committed memory keeps kUnknown.
  if (VirtualQuery(addr, &info, sizeof info) == sizeof info && info.State == MEM_COMMIT) {
    state.access = info.Protect == PAGE_READONLY    ? PageAccess::kReadOnly
                   : info.Protect == PAGE_READWRITE ? PageAccess::kReadWrite
                                                    : PageAccess::kOther;
  }
  if (UnderWine()) {
    // Wine's VirtualLock succeeds, but its working-set query never sets Locked.
    state.why_unknown = "Wine does not report locked pages";
    return state;
  }
  PSAPI_WORKING_SET_EX_INFORMATION working{};
  working.VirtualAddress = const_cast<void*>(addr);
  if (!QueryWorkingSetEx(GetCurrentProcess(), &working, sizeof working)) {
    state.why_unknown = "QueryWorkingSetEx failed";
    return state;
  }
  // Locked means something only for a page that is Valid, so one outside the working set counts as
  // not locked.
  state.locked = working.VirtualAttributes.Valid && working.VirtualAttributes.Locked;
  return state;
}

}  // namespace dz::crypto
