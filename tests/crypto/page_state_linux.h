// Linux only: the kernel's own description of a mapping.

#ifndef DZ_TESTS_CRYPTO_PAGE_STATE_LINUX_H_
#define DZ_TESTS_CRYPTO_PAGE_STATE_LINUX_H_

#include <string>

namespace dz::crypto {

// The "VmFlags:" of the mapping that holds `addr` (" rd mr ... lo dd"), empty
// when there is none.
std::string MappingVmFlags(const void* addr);

}  // namespace dz::crypto

#endif  // DZ_TESTS_CRYPTO_PAGE_STATE_LINUX_H_
