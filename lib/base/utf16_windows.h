// UTF-8 text to and from the UTF-16 that the Windows API speaks. Included by
// the *_windows.cpp files only.
//
// Thread safety: pure functions.

#ifndef DZ_BASE_UTF16_WINDOWS_H_
#define DZ_BASE_UTF16_WINDOWS_H_

#include <windows.h>

#include <string>
#include <string_view>

namespace dz {

// Invalid UTF-8 gives an empty result (no path or name is empty on purpose).
inline std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), n);
  return out;
}

inline std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace dz

#endif  // DZ_BASE_UTF16_WINDOWS_H_
