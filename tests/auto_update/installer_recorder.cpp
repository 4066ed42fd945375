// Stands in for msiexec in the upgrade tests: appends the arguments it
// received, as the runtime splits its command line, one a line, then
// "started" to the file $DZ_RECORDER_OUT. With $DZ_RECORDER_RELEASE set it
// then waits until that file exists and appends "ended", so a test can see
// that whoever started it did not wait for it.

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/base/utf16_windows.h"

namespace {

void Append(const wchar_t* file, const std::string& line) {
  FILE* f = _wfopen(file, L"ab");
  if (f == nullptr) return;
  std::fputs((line + "\n").c_str(), f);
  std::fclose(f);
}

}  // namespace

int main() {
  const wchar_t* out = _wgetenv(L"DZ_RECORDER_OUT");
  if (out == nullptr) return 2;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string lines;
  for (int i = 1; i < argc; ++i) lines += dz::Narrow(argv[i]) + "\n";
  LocalFree(argv);
  Append(out, lines + "started");
  if (const wchar_t* release = _wgetenv(L"DZ_RECORDER_RELEASE")) {
    while (GetFileAttributesW(release) == INVALID_FILE_ATTRIBUTES) Sleep(20);
    Append(out, "ended");
  }
  return 0;
}
