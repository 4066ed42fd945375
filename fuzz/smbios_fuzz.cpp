// The SMBIOS parser: the firmware-table blob (its header, then the walk over
// the structures and their strings), and the entry point structure.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/system/smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace smbios = dz::system::smbios;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)smbios::ParseEntryPoint(bytes);
  if (auto raw = smbios::ParseRawSmbiosData(bytes)) {
    (void)smbios::ReadHwIdInfo(*raw);
    for (const auto& header : smbios::WalkStructures(raw->table)) {
      for (uint8_t n = 0; n < 4; ++n) (void)smbios::StructureString(raw->table, header, n);
    }
  }
  return 0;
}
