// The levels file ("component.debug"): any text an administrator leaves.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/logger/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)dz::logger::ParseLevels(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
