// Processes on Windows: CreateProcessW with a quoted command line and a full
// environment block; output redirected to an inheritable log-file handle.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <thread>

#include "lib/base/command_line_windows.h"
#include "lib/base/utf16_windows.h"
#include "tests/support/subprocess.h"

namespace dz::testing {
namespace {

HANDLE Handle(intptr_t process) { return reinterpret_cast<HANDLE>(process); }

}  // namespace

Subprocess::Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                       std::string log_path, std::string stdin_path) {
  std::map<std::wstring, std::wstring> merged;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
      std::wstring entry(e);
      // Searching from index 1 splits that entry into the name "=C:" and the value "C:\\".
      size_t eq = entry.find(L'=', 1);  // "=C:=C:\\" entries start with '='
      if (eq != std::wstring::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (auto& [k, v] : env) merged[Widen(k)] = Widen(v);
  std::wstring block;
  // Each entry ends in a null and one more closes the block: A=1, null, B=2, null, null.
  for (auto& [k, v] : merged) block += k + L"=" + v + L'\0';
  block += L'\0';

  std::vector<std::wstring> wide_argv;
  for (auto& a : argv) wide_argv.push_back(Widen(a));
  std::wstring command = CommandLine(wide_argv);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // The TRUE makes the handles opened with it inheritable; CreateProcessW below is told to pass
  // such handles on.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE log = INVALID_HANDLE_VALUE;
  HANDLE input = INVALID_HANDLE_VALUE;
  if (!log_path.empty() || !stdin_path.empty()) {
    // The flag replaces all three standard handles at once, so those not redirected are filled in
    // with this process's own.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  if (!log_path.empty()) {
    // Append access puts the child's writes after what the log already holds, and the sharing
    // flags let a test read the log while the child runs.
    log = CreateFileW(Widen(log_path).c_str(), FILE_APPEND_DATA,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    startup.hStdOutput = log;
    startup.hStdError = log;
  }
  if (!stdin_path.empty()) {
    input = CreateFileW(Widen(stdin_path).c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    startup.hStdInput = input;
  }
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
  // When the start fails, process_ stays -1.
  if (CreateProcessW(Widen(argv.at(0)).c_str(), command.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &info)) {
    // Only the process handle is kept, for Wait and Signal; the destructor closes it.
    CloseHandle(info.hThread);
    process_ = reinterpret_cast<intptr_t>(info.hProcess);
  }
  // The child has its own inherited copies by now, so these are closed whether or not it started.
  if (log != INVALID_HANDLE_VALUE) CloseHandle(log);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
}

Subprocess::~Subprocess() {
  if (process_ == -1) return;
  if (!status_) {
    // 137 is 128 + 9, the code Signal(9) gives. TerminateProcess returns before the process is
    // gone, hence the wait.
    TerminateProcess(Handle(process_), 137);
    Wait(std::chrono::seconds(5));
  }
  CloseHandle(Handle(process_));
}

void Subprocess::Signal(int sig) {
  if (process_ != -1 && !status_) TerminateProcess(Handle(process_), 128 + sig);
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds limit) {
  if (status_ || process_ == -1) return status_;
  // A limit of zero only looks at the state and returns at once.
  if (WaitForSingleObject(Handle(process_), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  // Asked only after the handle is signalled: a running process would report STILL_ACTIVE (259) as
  // if it were its exit code.
  GetExitCodeProcess(Handle(process_), &code);
  status_ = static_cast<int>(code);
  return status_;
}

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  // Binary mode hands over the output with its carriage returns untouched.
  FILE* pipe = ::_popen((command + " 2>&1").c_str(), "rb");
  if (pipe == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  // _pclose gives the shell's exit code itself, so there is no wait status to take apart as on
  // Linux.
  result.exit_code = ::_pclose(pipe);
  return result;
}

}  // namespace dz::testing
