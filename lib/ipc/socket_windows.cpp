// The sign-in channel on Windows: the named pipe, its access list, the peer
// checks on both ends and a Connection over an overlapped pipe handle.

#include <windows.h>
// sddl.h needs windows.h first.
#include <sddl.h>
// aclapi.h needs windows.h first.
#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "lib/base/error_platform.h"
#include "lib/base/owned_handle_windows.h"
#include "lib/base/time.h"
#include "lib/base/utf16_windows.h"
#include "lib/ipc/ipc_log.h"
#include "lib/ipc/pipe_security_calls_windows.h"
#include "lib/ipc/socket.h"

namespace dz::ipc {
namespace {

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
constexpr DWORD kPipeBufferSize = 512;
// Full access for SYSTEM and the Administrators group, nothing for anyone
// else (no inherited entries): nobody else may connect, nor create an
// instance of the name.
constexpr wchar_t kPipeAccess[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
// How long a dial waits while every instance of the pipe is busy.
constexpr std::chrono::milliseconds kDialBusyWait{5000};
// Waits between attempts to create an instance while the system refuses one
// (all instances in use, or out of resources): 5 ms doubling up to 1 s.
constexpr std::chrono::milliseconds kFirstRetry{5};
constexpr std::chrono::milliseconds kLongestRetry{1000};

Error OpError(std::string_view op, const std::string& name, DWORD code) {
  Error cause = SysError(static_cast<int>(code));
  return Wrapf(cause, "{} pipe {}: {}", op, name, cause);
}

HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// Who a process runs as, as far as the sign-in channel cares.
struct ProcessIdentity {
  bool system = false;         // the LocalSystem account
  bool administrator = false;  // Administrators enabled in its token (elevated)
  std::string sid;             // the account's SID, for the log
};

bool WellKnown(WELL_KNOWN_SID_TYPE type, BYTE (&sid)[SECURITY_MAX_SID_SIZE]) {
  DWORD size = sizeof(sid);
  return CreateWellKnownSid(type, nullptr, sid, &size) != FALSE;
}

// The token's information of one class, in a buffer of the size it needs.
Result<std::vector<BYTE>> TokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<BYTE> buf(size == 0 ? 1 : size);
  if (!GetTokenInformation(token, what, buf.data(), static_cast<DWORD>(buf.size()), &size)) {
    return Fail(SysError(static_cast<int>(GetLastError())));
  }
  return buf;
}

// Reads the identity from the process's primary token with TOKEN_QUERY alone
// (all an administrator is granted on a SYSTEM process's token). Only an
// enabled Administrators entry counts: in the filtered token of an
// administrator who is not elevated it is deny-only.
Result<ProcessIdentity> IdentityOf(DWORD pid) {
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return Fail(SysError(static_cast<int>(GetLastError())));
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(process.h, TOKEN_QUERY, &raw_token)) {
    return Fail(SysError(static_cast<int>(GetLastError())));
  }
  OwnedHandle token(raw_token);
  BYTE system_sid[SECURITY_MAX_SID_SIZE];
  BYTE admins_sid[SECURITY_MAX_SID_SIZE];
  if (!WellKnown(WinLocalSystemSid, system_sid) ||
      !WellKnown(WinBuiltinAdministratorsSid, admins_sid)) {
    return Fail(SysError(static_cast<int>(GetLastError())));
  }

  auto user_buf = TokenInfo(token.h, TokenUser);
  if (!user_buf) return Fail(user_buf.error());
  PSID user = reinterpret_cast<TOKEN_USER*>(user_buf->data())->User.Sid;
  ProcessIdentity id;
  wchar_t* text = nullptr;
  if (ConvertSidToStringSidW(user, &text)) {
    id.sid = Narrow(text);
    LocalFree(text);
  }
  id.system = EqualSid(user, system_sid) != FALSE;

  auto groups_buf = TokenInfo(token.h, TokenGroups);
  if (!groups_buf) return Fail(groups_buf.error());
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(groups_buf->data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& g = groups->Groups[i];
    if ((g.Attributes & SE_GROUP_ENABLED) != 0 &&
        (g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0 && EqualSid(g.Sid, admins_sid)) {
      id.administrator = true;
    }
  }
  return id;
}

// Waits for an overlapped operation on `h`, or for `stop`. On `stop` the
// operation is cancelled and waited for, and false is returned; `done` is
// the number of bytes, `err` the operation's error (0 on success).
bool Complete(HANDLE h, OVERLAPPED& ov, HANDLE stop, DWORD& done, DWORD& err) {
  HANDLE events[2] = {ov.hEvent, stop};
  DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  bool stopped = which != WAIT_OBJECT_0;
  if (stopped) CancelIoEx(h, &ov);
  err = GetOverlappedResult(h, &ov, &done, TRUE) ? 0 : GetLastError();
  return !stopped || err == 0;
}

// One end of a pipe opened for overlapped I/O. Shutdown fires an event that
// every wait of Read and Write also watches.
class PipeConnection : public Connection {
 public:
  explicit PipeConnection(HANDLE pipe)
      : pipe_(pipe), read_event_(NewEvent()), write_event_(NewEvent()) {}

  Result<size_t> Read(std::span<char> out) override {
    while (true) {
      if (shut_.load()) return size_t{0};
      OVERLAPPED ov{};
      ov.hEvent = read_event_.h;
      DWORD done = 0;
      DWORD err = 0;
      if (ReadFile(pipe_.h, out.data(), static_cast<DWORD>(out.size()), &done, &ov)) {
        err = 0;
        GetOverlappedResult(pipe_.h, &ov, &done, FALSE);
      } else {
        err = GetLastError();
        if (err == ERROR_IO_PENDING && !Complete(pipe_.h, ov, shut_event_.h, done, err)) {
          return size_t{0};
        }
      }
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED ||
          err == ERROR_OPERATION_ABORTED) {
        return size_t{0};
      }
      if (err != 0) return Fail(OpError("read", "connection", err));
      // A zero-byte read is a zero-byte write of the peer, not its end.
      if (done > 0) return static_cast<size_t>(done);
    }
  }

  Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (shut_.load()) return Fail(OpError("write", "connection", ERROR_PIPE_NOT_CONNECTED));
      OVERLAPPED ov{};
      ov.hEvent = write_event_.h;
      DWORD done = 0;
      DWORD err = 0;
      if (WriteFile(pipe_.h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, &ov)) {
        GetOverlappedResult(pipe_.h, &ov, &done, FALSE);
      } else {
        err = GetLastError();
        if (err == ERROR_IO_PENDING && !Complete(pipe_.h, ov, shut_event_.h, done, err)) {
          err = ERROR_PIPE_NOT_CONNECTED;
        }
      }
      if (err != 0) return Fail(OpError("write", "connection", err));
      bytes.remove_prefix(done);
    }
    return Ok();
  }

  void Shutdown() override {
    shut_.store(true);
    SetEvent(shut_event_.h);
  }

 private:
  OwnedHandle pipe_;
  std::atomic<bool> shut_{false};
  OwnedHandle shut_event_{NewEvent()};
  OwnedHandle read_event_;
  OwnedHandle write_event_;
};

// The security attributes of every instance: the access list above.
class PipeSecurity {
 public:
  PipeSecurity() {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeAccess, SDDL_REVISION_1, &sd_,
                                                              nullptr)) {
      error_ = GetLastError();
      sd_ = nullptr;
    }
    attrs_.nLength = sizeof(attrs_);
    attrs_.lpSecurityDescriptor = sd_;
    attrs_.bInheritHandle = FALSE;
  }
  ~PipeSecurity() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;

  DWORD error() const { return sd_ == nullptr ? error_ : 0; }
  SECURITY_ATTRIBUTES* attributes() { return &attrs_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  DWORD error_ = 0;
  SECURITY_ATTRIBUTES attrs_{};
};

HANDLE CreateInstance(const std::wstring& name, PipeSecurity& security, bool first) {
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  return CreateNamedPipeW(
      name.c_str(), open_mode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, security.attributes());
}

// The client may use the pipe when its process runs as SYSTEM or as an
// elevated administrator: the agent's own account, or someone who could
// replace the agent anyway.
bool TrustedClient(HANDLE pipe, DWORD& pid, std::string& who) {
  ULONG client = 0;
  if (!GetNamedPipeClientProcessId(pipe, &client)) {
    who = fmt::format("no process id: {}", SysError(static_cast<int>(GetLastError())));
    return false;
  }
  pid = client;
  auto id = IdentityOf(pid);
  if (!id) {
    who = fmt::format("no token: {}", id.error());
    return false;
  }
  who = id->sid;
  return id->system || id->administrator;
}

class PipeListener : public Listener {
 public:
  PipeListener(std::string name, std::unique_ptr<PipeSecurity> security, HANDLE first)
      : name_(std::move(name)),
        wide_(Widen(name_)),
        security_(std::move(security)),
        idle_(first),
        stop_(NewEvent()),
        connect_event_(NewEvent()) {}
  ~PipeListener() override { (void)Shutdown(); }

  Result<std::unique_ptr<Connection>> Accept() override {
    {
      std::lock_guard guard(mu_);
      if (shut_) return Fail(OpError("accept", name_, ERROR_OPERATION_ABORTED));
      accepting_ = true;
    }
    auto accepted = acceptTrusted();
    std::lock_guard guard(mu_);
    accepting_ = false;
    // Once shut, no instance stays open for a client nobody would serve.
    if (shut_) closeIdle();
    return accepted;
  }

  Status Shutdown() override {
    std::lock_guard guard(mu_);
    if (shut_) return Ok();
    shut_ = true;
    SetEvent(stop_.h);
    if (!accepting_) closeIdle();
    return Ok();
  }

 private:
  bool stopping() { return WaitForSingleObject(stop_.h, 0) == WAIT_OBJECT_0; }
  void closeIdle() {
    if (idle_.h != nullptr) CloseHandle(idle_.h);
    idle_.h = nullptr;
  }

  Result<std::unique_ptr<Connection>> acceptTrusted() {
    std::chrono::milliseconds retry{0};
    while (true) {
      if (stopping()) return Fail(OpError("accept", name_, ERROR_OPERATION_ABORTED));
      DWORD err = 0;
      if (!idle_) {
        HANDLE next = CreateInstance(wide_, *security_, /*first=*/false);
        if (next == INVALID_HANDLE_VALUE) {
          err = GetLastError();
        } else {
          idle_.h = next;
        }
      }
      if (err == 0) {
        auto connected = connect();
        if (!connected) return Fail(connected.error());
        if (*connected == ERROR_NO_DATA) continue;  // the client left before it was taken
        err = *connected;
      }
      if (err != 0) {
        // Every instance is taken, the system is short of resources, or the
        // instance broke: clients wait in their dial meanwhile. Failing here
        // would end the pipe for good, since a new listener cannot take the
        // name while this one holds it.
        closeIdle();
        retry = std::clamp(retry * 2, kFirstRetry, kLongestRetry);
        LOG_WARNING(Log(), "accept failed ({}), retrying in {}", OpError("accept", name_, err),
                    FormatDuration(retry));
        WaitForSingleObject(stop_.h, static_cast<DWORD>(retry.count()));
        continue;
      }
      retry = std::chrono::milliseconds{0};
      HANDLE pipe = idle_.h;
      idle_.h = nullptr;
      createNextInstance();
      DWORD pid = 0;
      std::string who;
      if (TrustedClient(pipe, pid, who)) {
        return std::unique_ptr<Connection>(new PipeConnection(pipe));
      }
      LOG_WARNING(Log(), "refused peer (pid {}, {})", pid, who);
      DisconnectNamedPipe(pipe);
      CloseHandle(pipe);
    }
  }

  // The next instance is made as soon as a client takes the idle one, before
  // that client is served: with no instance of the name at all, a client that
  // dials once the one before it is done (before the next Accept) would fail
  // at once with "file not found" instead of waiting. When it cannot be made
  // now, the next Accept makes it.
  void createNextInstance() {
    HANDLE next = CreateInstance(wide_, *security_, /*first=*/false);
    if (next != INVALID_HANDLE_VALUE) idle_.h = next;
  }

  // Waits for a client on the idle instance: 0 when one is connected,
  // ERROR_NO_DATA when it came and went (the instance is made ready again),
  // another code when the instance failed; an error after Shutdown.
  Result<DWORD> connect() {
    OVERLAPPED ov{};
    ov.hEvent = connect_event_.h;
    ResetEvent(ov.hEvent);
    DWORD err = 0;
    if (!ConnectNamedPipe(idle_.h, &ov)) {
      err = GetLastError();
      if (err == ERROR_IO_PENDING) {
        DWORD done = 0;
        if (!Complete(idle_.h, ov, stop_.h, done, err)) {
          return Fail(OpError("accept", name_, ERROR_OPERATION_ABORTED));
        }
      }
    }
    if (err == ERROR_PIPE_CONNECTED) return DWORD{0};
    if (err == ERROR_NO_DATA) DisconnectNamedPipe(idle_.h);
    return err;
  }

  std::string name_;
  std::wstring wide_;
  std::unique_ptr<PipeSecurity> security_;
  OwnedHandle idle_;  // the instance waiting for the next client
  OwnedHandle stop_;
  OwnedHandle connect_event_;
  std::mutex mu_;  // orders Shutdown against the end of an Accept
  bool shut_ = false;
  bool accepting_ = false;
};

Status CheckName(const std::string& name) {
  if (name.size() <= kPipePrefix.size() ||
      !std::equal(kPipePrefix.begin(), kPipePrefix.end(), name.begin(),
                  [](char a, char b) { return std::tolower(a) == std::tolower(b); }) ||
      Widen(name).empty()) {
    return Fail(Errorf("Invalid pipe address '{}'.", name));
  }
  return Ok();
}

// A pipe of that name exists already: WaitNamedPipe tells without taking an
// instance. FILE_FLAG_FIRST_PIPE_INSTANCE refuses the name as well; this
// check keeps the refusal where the flag is not enforced.
bool PipeExists(const std::wstring& name) {
  if (WaitNamedPipeW(name.c_str(), 1)) return true;
  DWORD err = GetLastError();
  return err != ERROR_FILE_NOT_FOUND && err != ERROR_BAD_PATHNAME;
}

std::atomic<const PipeSecurityCalls*> g_pipe_calls{nullptr};

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unreadable SID";
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

// The pipe object itself, apart from the process that answers on it: a pipe
// created by the agent (as SYSTEM) or by an elevated administrator is owned
// by SYSTEM or by Administrators, the default owner of either token; a pipe
// that anyone else created is owned by its creator.
Status CheckPipeOwner(HANDLE pipe, const std::string& name) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc =
      PipeSecurityCallsInUse().get_security_info(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                                                 &owner, nullptr, nullptr, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) {
    return Fail(Wrapf(ErrUntrustedServer(), "dial pipe {}: pipe owner unreadable ({})", name,
                      SysError(static_cast<int>(rc))));
  }
  BYTE system_sid[SECURITY_MAX_SID_SIZE];
  BYTE admins_sid[SECURITY_MAX_SID_SIZE];
  bool trusted = owner != nullptr && WellKnown(WinLocalSystemSid, system_sid) &&
                 WellKnown(WinBuiltinAdministratorsSid, admins_sid) &&
                 (EqualSid(owner, system_sid) || EqualSid(owner, admins_sid));
  std::string who = owner != nullptr ? SidText(owner) : std::string("nobody");
  LocalFree(descriptor);
  if (!trusted) {
    return Fail(Wrapf(ErrUntrustedServer(),
                      "dial pipe {}: pipe owned by {}, neither SYSTEM nor Administrators", name,
                      who));
  }
  return Ok();
}

// The agent runs as SYSTEM; an elevated administrator (how Wine runs every
// program, and how a developer starts the agent by hand) could replace it
// anyway. A server of anyone else could prove any password it chose.
Status CheckServer(HANDLE pipe, const std::string& name) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return Fail(OpError("dial", name, GetLastError()));
  auto id = IdentityOf(pid);
  if (!id) {
    return Fail(Wrapf(ErrUntrustedServer(), "dial pipe {}: server process {} unreadable ({})", name,
                      pid, id.error()));
  }
  if (!id->system && !id->administrator) {
    return Fail(
        Wrapf(ErrUntrustedServer(),
              "dial pipe {}: server runs as {}, neither SYSTEM nor an elevated administrator", name,
              id->sid));
  }
  return CheckPipeOwner(pipe, name);
}

}  // namespace

const PipeSecurityCalls& RealPipeSecurityCalls() {
  static const PipeSecurityCalls real{&::GetSecurityInfo};
  return real;
}

const PipeSecurityCalls& PipeSecurityCallsInUse() {
  const PipeSecurityCalls* calls = g_pipe_calls.load();
  return calls ? *calls : RealPipeSecurityCalls();
}

void SetPipeSecurityCallsForTesting(const PipeSecurityCalls* calls) { g_pipe_calls.store(calls); }

std::string DefaultSocketPath() { return R"(\\.\pipe\dedeza-zivodez)"; }

Result<std::unique_ptr<Listener>> Listen(const std::string& path) {
  if (Status st = CheckName(path); !st) return Fail(st.error());
  std::wstring name = Widen(path);
  auto security = std::make_unique<PipeSecurity>();
  if (security->error() != 0) return Fail(OpError("listen", path, security->error()));
  if (PipeExists(name)) return Fail(OpError("listen", path, ERROR_ALREADY_EXISTS));
  HANDLE first = CreateInstance(name, *security, /*first=*/true);
  if (first == INVALID_HANDLE_VALUE) return Fail(OpError("listen", path, GetLastError()));
  return std::unique_ptr<Listener>(new PipeListener(path, std::move(security), first));
}

Result<std::unique_ptr<Connection>> Dial(const std::string& path) {
  if (Status st = CheckName(path); !st) return Fail(st.error());
  std::wstring name = Widen(path);
  auto deadline = std::chrono::steady_clock::now() + kDialBusyWait;
  while (true) {
    // Identification only: the server may learn who we are, never act as us.
    HANDLE pipe = CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      if (Status st = CheckServer(pipe, path); !st) {
        CloseHandle(pipe);
        return Fail(st.error());
      }
      return std::unique_ptr<Connection>(new PipeConnection(pipe));
    }
    DWORD err = GetLastError();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (err != ERROR_PIPE_BUSY || left.count() <= 0) return Fail(OpError("dial", path, err));
    // Every instance is taken: wait for one (a timeout is seen at the next
    // CreateFile, as busy again).
    WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left.count()));
  }
}

}  // namespace dz::ipc
