// The agent's program is the event source's message file: its one message
// renders an event's first string as the whole text, as Event Viewer shows
// it. (That an event reaches the Application log is for a real machine:
// Wine's ReportEventW writes nowhere.)

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/base/utf16_windows.h"
#include "tests/support/subprocess.h"

namespace dz::logger {
namespace {

std::wstring Render(HMODULE module, const wchar_t* line) {
  wchar_t out[512] = {};
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(line)};
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module,
                           /*message id=*/1, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), out, 512,
                           reinterpret_cast<va_list*>(args));
  return n == 0 ? L"<error " + std::to_wstring(GetLastError()) + L">" : std::wstring(out, n);
}

TEST(EventMessageFile, TheAgentsProgramRendersTheLine) {
  const std::wstring agent = Widen(testing::BuiltProgram("main/dedeza-zivodez").string());
  HMODULE module = LoadLibraryExW(agent.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << "GetLastError " << GetLastError();
  EXPECT_EQ(Render(module, L"level=error msg=\"connect failed\""),
            L"level=error msg=\"connect failed\"\r\n");
  FreeLibrary(module);
}

}  // namespace
}  // namespace dz::logger
