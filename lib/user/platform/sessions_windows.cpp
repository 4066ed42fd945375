/*
 * Lists the terminal sessions of the local server and logs one off, through a table of WTS calls
 * that the caller passes in. The two free functions do the work; the SessionSource class hands
 * them the table in use and carries the numeric session id as a decimal string between List and
 * Terminate. A failed call becomes an error built from GetLastError.
 */
#include "lib/user/platform/sessions_windows.h"

#include <charconv>
#include <cstring>

#include "lib/base/utf16_windows.h"
#include "lib/user/platform/platform.h"

namespace dz::user::platform {

namespace {

Error lastError(std::string_view call) {
  int code = static_cast<int>(GetLastError());
  return Wrapf(SysError(code), "{} ({})", call, SysError(code));
}

class WtsSessions : public SessionSource {
 public:
  Result<std::vector<Session>> List() override {
    auto sessions = ListWtsSessions(AccountCallsInUse());
    if (!sessions) return Fail(sessions.error());
    std::vector<Session> out;
    // The user name is dropped and the uid is always 0 here, so only the id tells these entries
    // apart.
    for (const WtsSession& s : *sessions) out.push_back(Session{std::to_string(s.id), 0});
    return out;
  }
  Status Terminate(const std::string& id) override {
    DWORD value = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
    // from_chars stops at the first non-digit without an error, so "12x" is caught by the end
    // check; an empty text, a sign or a value over 32 bits sets ec.
    if (ec != std::errc() || end != id.data() + id.size()) {
      return Fail(Errorf("'{}' is not a session id", id));
    }
    return LogoffWtsSession(AccountCallsInUse(), value);
  }
};

}  // namespace

Result<std::vector<WtsSession>> ListWtsSessions(const AccountCalls& calls) {
  // The wide calls: the ANSI ones answer in the code page, where a name
  // outside it comes back with '?' and matches no user.
  WTS_SESSION_INFOW* list = nullptr;
  DWORD count = 0;
  if (!calls.WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) {
    return Fail(lastError("WTSEnumerateSessions"));
  }
  std::vector<WtsSession> out;
  Status failed;
  // A Status is true while it holds no error, so the loop runs until `failed` becomes false.
  // Leaving by break, not return, lets the list be freed below.
  for (DWORD i = 0; i < count && failed; ++i) {
    LPWSTR name = nullptr;
    DWORD bytes = 0;
    if (!calls.WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, list[i].SessionId,
                                           WTSUserName, &name, &bytes)) {
      failed = Fail(lastError("WTSQuerySessionInformation"));
      break;
    }
    std::string user;
    if (name != nullptr) {
      // The size is in bytes and may count the terminator: "bob" in 8 bytes gives a bound of 4
      // characters and a length of 3.
      user = Narrow(std::wstring_view(name, wcsnlen(name, bytes / sizeof(wchar_t))));
      calls.WTSFreeMemory(name);
    }
    out.push_back(WtsSession{list[i].SessionId, std::move(user)});
  }
  if (list != nullptr) calls.WTSFreeMemory(list);
  if (!failed) return Fail(failed.error());
  return out;
}

Status LogoffWtsSession(const AccountCalls& calls, DWORD id) {
  if (!calls.WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, id, FALSE)) {
    return Fail(lastError("WTSLogoffSession"));
  }
  return Ok();
}

std::unique_ptr<SessionSource> NewSystemSessions() { return std::make_unique<WtsSessions>(); }

}  // namespace dz::user::platform
