// What the system reports about the memory page that holds an address, for
// the tests of the Protector's locked, write-protected pages. The Linux part
// reads /proc/self/smaps, the Windows part asks VirtualQuery and
// QueryWorkingSetEx.

#ifndef DZ_TESTS_CRYPTO_PAGE_STATE_H_
#define DZ_TESTS_CRYPTO_PAGE_STATE_H_

#include <optional>
#include <ostream>
#include <string>

namespace dz::crypto {

enum class PageAccess { kUnknown, kReadOnly, kReadWrite, kOther };

struct PageState {
  PageAccess access = PageAccess::kUnknown;
  // Whether the page is locked in memory; empty where the system does not
  // tell, with the reason in `why_unknown`.
  std::optional<bool> locked;
  std::string why_unknown;
};

PageState DescribePage(const void* addr);

inline std::ostream& operator<<(std::ostream& out, PageAccess access) {
  switch (access) {
    case PageAccess::kReadOnly:
      return out << "read-only";
    case PageAccess::kReadWrite:
      return out << "read-write";
    case PageAccess::kOther:
      return out << "other";
    case PageAccess::kUnknown:
      break;
  }
  return out << "unknown";
}

}  // namespace dz::crypto

#endif  // DZ_TESTS_CRYPTO_PAGE_STATE_H_
