/*
 * Scans the kernel's list of this process's mappings for the one whose range holds an address, and
 * reduces that entry to a PageState or to its flag string. Each call scans afresh.
 */
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/crypto/page_state.h"
#include "tests/crypto/page_state_linux.h"

namespace dz::crypto {
namespace {

struct Mapping {
  std::string perms;  // "r--p", "rw-p", ...
  // Stays -1 when no Locked line was read, which counts as not locked.
  long locked_kb = -1;
  std::string vm_flags;
};

Mapping DescribeMapping(const void* addr) {
  auto target = reinterpret_cast<uintptr_t>(addr);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  Mapping info;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    // Entry headers such as "7f00-8f00 r--p" parse as hex, dash, hex, while field lines fail here.
    // The end address is exclusive, and the next header ends the matched entry.
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      if (inside) break;
      inside = target >= lo && target < hi;
      if (inside) head >> info.perms;
      continue;
    }
    if (!inside) continue;
    if (line.starts_with("Locked:")) info.locked_kb = std::stol(line.substr(7));
    if (line.starts_with("VmFlags:")) info.vm_flags = line.substr(8);
  }
  return info;
}

}  // namespace

PageState DescribePage(const void* addr) {
  Mapping mapping = DescribeMapping(addr);
  PageState state;
  // No mapping leaves `perms` empty and the access kUnknown.
  if (mapping.perms.size() >= 3) {
    const std::string rwx = mapping.perms.substr(0, 3);
    state.access = rwx == "r--"   ? PageAccess::kReadOnly
                   : rwx == "rw-" ? PageAccess::kReadWrite
                                  : PageAccess::kOther;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  state.why_unknown = "the sanitizers make mlock a no-op";
#else
  state.locked = mapping.locked_kb > 0 && mapping.vm_flags.find(" lo") != std::string::npos;
#endif
  return state;
}

std::string MappingVmFlags(const void* addr) { return DescribeMapping(addr).vm_flags; }

}  // namespace dz::crypto
