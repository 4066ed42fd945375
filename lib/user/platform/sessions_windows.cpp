#include "lib/user/platform/sessions_windows.h"

#include <charconv>
#include <cstring>

#include "lib/base/utf16_windows.h"
#include "lib/user/platform/platform.h"

namespace dz::user::platform {

namespace {

// WTS's ANSI calls answer in the system's ANSI code page; the agent's names
// are UTF-8.
std::string ansiToUtf8(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return Narrow(wide);
}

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
    for (const WtsSession& s : *sessions) out.push_back(Session{std::to_string(s.id), 0});
    return out;
  }
  Status Terminate(const std::string& id) override {
    DWORD value = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
    if (ec != std::errc() || end != id.data() + id.size()) {
      return Fail(Errorf("'{}' is not a session id", id));
    }
    return LogoffWtsSession(AccountCallsInUse(), value);
  }
};

}  // namespace

Result<std::vector<WtsSession>> ListWtsSessions(const AccountCalls& calls) {
  WTS_SESSION_INFOA* list = nullptr;
  DWORD count = 0;
  if (!calls.WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) {
    return Fail(lastError("WTSEnumerateSessions"));
  }
  std::vector<WtsSession> out;
  Status failed;
  for (DWORD i = 0; i < count && failed; ++i) {
    LPSTR name = nullptr;
    DWORD bytes = 0;
    if (!calls.WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, list[i].SessionId,
                                           WTSUserName, &name, &bytes)) {
      failed = Fail(lastError("WTSQuerySessionInformation"));
      break;
    }
    std::string user;
    if (name != nullptr) {
      user = ansiToUtf8(std::string_view(name, strnlen(name, bytes)));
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
