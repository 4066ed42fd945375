// The command line of a Windows process. Windows hands a program one string,
// not an argument vector; the C runtime (and msiexec, for what it receives
// here) splits it again at spaces and quotes. Every argument is quoted so
// that it comes back as the same single argument. Included by the
// *_windows.cpp files only.
//
// Thread safety: pure functions.

#ifndef DZ_BASE_COMMAND_LINE_WINDOWS_H_
#define DZ_BASE_COMMAND_LINE_WINDOWS_H_

#include <string>
#include <vector>

namespace dz {

// Quotes one argument the way the runtime's command-line parser reads it
// back: inside quotes, backslashes are literal except before a quote, so a
// run of them before a quote (or the closing quote) is doubled.
inline std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// The arguments quoted and joined by spaces.
inline std::wstring CommandLine(const std::vector<std::wstring>& argv) {
  std::wstring out;
  for (const std::wstring& arg : argv) {
    if (!out.empty()) out.push_back(L' ');
    out += QuoteArgument(arg);
  }
  return out;
}

}  // namespace dz

#endif  // DZ_BASE_COMMAND_LINE_WINDOWS_H_
