// The common application-data folder on Windows: %PROGRAMDATA% as the system
// sets it (tests point it at a scratch folder), else the known folder itself.

#include <shlobj.h>
#include <windows.h>

#include <cstdlib>

#include "lib/base/utf16_windows.h"
#include "lib/utils/data_folder.h"

namespace dz::utils {

Result<std::string> CommonAppDataFolder() {
  if (const wchar_t* env = _wgetenv(L"PROGRAMDATA"); env && *env) return Narrow(env);
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path);
  if (FAILED(hr)) {
    CoTaskMemFree(path);
    return Fail(Errorf("the common application-data folder is unknown (0x{:08X})",
                       static_cast<unsigned long>(hr)));
  }
  std::string out = Narrow(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace dz::utils
