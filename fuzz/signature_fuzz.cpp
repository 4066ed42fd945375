// The signature file ("device_signature"): read from disk as the start-up
// check reads it; whatever reads must survive being written back and read
// again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/utils/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace du = dz::device_uuid;
  static const std::string path = dz::fuzz::DataFolder() + "/" + du::kSignatureFile;
  if (!dz::utils::ReplaceFile(path, std::string_view(reinterpret_cast<const char*>(data), size),
                              0600)) {
    std::abort();
  }
  auto sig = du::LoadFromFile(path);
  if (!sig) return 0;
  if (!du::SaveToFile(path, *sig)) std::abort();
  auto again = du::LoadFromFile(path);
  if (!again || again->BiosUuid != sig->BiosUuid || again->DiskUuids != sig->DiskUuids ||
      again->MacAddrs != sig->MacAddrs) {
    std::abort();  // the agent would see a changed machine after its own write
  }
  return 0;
}
