#include <windows.h>
// sddl.h and aclapi.h need windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/utf16_windows.h"
#include "lib/ipc/pipe_security_calls_windows.h"
#include "lib/ipc/socket.h"
#include "tests/ipc/ipc_fixture.h"
#include "tests/ipc/test_endpoint.h"

namespace dz::ipc::testing {
namespace {

const std::string kCheck = R"({"action":"check_master_key","data":{}})";
const Json kNotReady = Json::parse(R"({"success":true,"data":{"ready":false}})");

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Another server's first instance on `name`, created as a squatter would.
HANDLE CreateFirstInstance(const std::string& name) {
  return CreateNamedPipeW(Widen(name).c_str(),
                          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                          512, 512, 0, nullptr);
}

// Runs `argv` with this process's token less Administrators (made
// deny-only), as a user who is not an elevated administrator; its exit code.
DWORD RunAsNonAdministrator(const std::vector<std::string>& argv) {
  HANDLE own = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own));
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(admins);
  EXPECT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
  SID_AND_ATTRIBUTES disabled{admins, 0};
  HANDLE restricted = nullptr;
  EXPECT_TRUE(CreateRestrictedToken(own, 0, 1, &disabled, 0, nullptr, 0, nullptr, &restricted));
  CloseHandle(own);
  std::wstring command;
  for (const std::string& arg : argv) command += L"\"" + Widen(arg) + L"\" ";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessAsUserW(restricted, nullptr, command.data(), nullptr, nullptr, FALSE,
                                      0, nullptr, nullptr, &si, &pi);
  CloseHandle(restricted);
  EXPECT_TRUE(started) << GetLastError();
  if (!started) return 0;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

bool OnRealWindows() {
  const char* real = std::getenv("DZ_REAL_WINDOWS");
  return real != nullptr && std::string(real) == "1";
}

// The sign-in client of these tests: under Wine the one that answers the
// pipe's owner as Windows would (Wine's answer is pinned below).
std::string SigninClient() {
  return dz::testing::BuiltProgram(UnderWine() ? "tests/support/fakes/signin-client-wine-test"
                                               : "tools/signin_client/signin-client")
      .string();
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

// The owner of the pipe `client` is connected to, as the machine's own call
// reads it; "" when the call fails.
std::string RealPipeOwner(HANDLE client) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(client, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return "";
  }
  std::string text = owner != nullptr ? SidText(owner) : "none";
  LocalFree(sd);
  return text;
}

// A client handle of the pipe at `name`, as Dial opens it.
HANDLE OpenClientEnd(const std::string& name) {
  return CreateFileW(Widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                     nullptr);
}

// The owner query answered with one SDDL owner, or one error.
const wchar_t* g_owner_sddl = L"";
DWORD g_owner_error = ERROR_SUCCESS;
DWORD WINAPI AnswerOwner(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID* owner, PSID*, PACL*,
                         PACL*, PSECURITY_DESCRIPTOR* descriptor) {
  if (g_owner_error != ERROR_SUCCESS) return g_owner_error;
  std::wstring sddl = L"O:";
  sddl += g_owner_sddl;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return GetLastError();
  }
  BOOL defaulted = FALSE;
  GetSecurityDescriptorOwner(sd, owner, &defaulted);
  *descriptor = sd;
  return ERROR_SUCCESS;
}
const PipeSecurityCalls kAnswerOwner{&AnswerOwner};

class PipeTest : public IpcServerTest {};

// The client trusts the pipe object only when SYSTEM or Administrators owns
// it, whoever the process behind it claims to be.
TEST_F(PipeTest, TheDialChecksWhoOwnsThePipe) {
  struct Case {
    const wchar_t* owner;
    DWORD error;
    std::string refusal;  // "" when the dial is taken
  };
  const std::vector<Case> cases = {
      {L"SY", ERROR_SUCCESS, ""},
      {L"BA", ERROR_SUCCESS, ""},
      {L"S-1-5-21-1-2-3-1001", ERROR_SUCCESS,
       "pipe owned by S-1-5-21-1-2-3-1001, neither SYSTEM nor Administrators"},
      {L"BU", ERROR_SUCCESS, "pipe owned by S-1-5-32-545, neither SYSTEM nor Administrators"},
      {L"", ERROR_ACCESS_DENIED, "pipe owner unreadable"},
  };
  const PipeSecurityCalls& before = PipeSecurityCallsInUse();
  SetPipeSecurityCallsForTesting(&kAnswerOwner);
  for (const Case& c : cases) {
    g_owner_sddl = c.owner;
    g_owner_error = c.error;
    auto conn = Dial(socket_path);
    if (c.refusal.empty()) {
      EXPECT_TRUE(conn.has_value()) << Narrow(c.owner) << ": " << conn.error().message();
      continue;
    }
    ASSERT_FALSE(conn.has_value()) << Narrow(c.owner);
    EXPECT_TRUE(Is(conn.error(), ErrUntrustedServer())) << conn.error().message();
    EXPECT_NE(conn.error().message().find(c.refusal), std::string::npos) << conn.error().message();
  }
  SetPipeSecurityCallsForTesting(&before == &RealPipeSecurityCalls() ? nullptr : &before);
}

// Wine gap: every object a Wine process creates is owned by its token's
// default owner, which Wine sets to the group S-1-5-21-0-0-0-513 (Windows
// sets SYSTEM, or Administrators for an elevated administrator), so the
// agent's pipe reads as owned by that group. The test binaries answer the
// owner as Windows would; a Wine that answers right fails this test.
TEST_F(PipeTest, WineGapThePipeIsOwnedByTheTokensGroup) {
  if (!UnderWine()) GTEST_SKIP() << "only Wine gives its objects this owner";
  HANDLE client = OpenClientEnd(socket_path);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(RealPipeOwner(client), "S-1-5-21-0-0-0-513");
  CloseHandle(client);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  BYTE buf[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_OWNER)];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenOwner, buf, sizeof(buf), &size));
  EXPECT_EQ(SidText(reinterpret_cast<TOKEN_OWNER*>(buf)->Owner), "S-1-5-21-0-0-0-513");
  CloseHandle(token);
}

// Contract on a real machine (DZ_REAL_WINDOWS=1, run elevated): the pipe the
// listener creates is owned by Administrators (or SYSTEM when the tests run
// as a service), so the product's own check takes it with the real call.
TEST_F(PipeTest, OnWindowsThePipeIsOwnedBySystemOrAdministrators) {
  if (!OnRealWindows()) GTEST_SKIP() << "a real Windows machine only (DZ_REAL_WINDOWS=1)";
  HANDLE client = OpenClientEnd(socket_path);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  std::string owner = RealPipeOwner(client);
  CloseHandle(client);
  EXPECT_TRUE(owner == "S-1-5-18" || owner == "S-1-5-32-544") << owner;
  auto conn = Dial(socket_path);
  EXPECT_TRUE(conn.has_value()) << conn.error().message();
}

TEST_F(PipeTest, TheDefaultEndpointIsTheAgentsPipe) {
  EXPECT_EQ(DefaultSocketPath(), R"(\\.\pipe\dedeza-zivodez)");
}

TEST_F(PipeTest, ASecondServerOnTheSameNameIsRefusedAndTheFirstKeepsServing) {
  auto second = Server::New(socket_path, routes, nullptr);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("listen pipe " + socket_path), std::string::npos)
      << second.error().message();
  RawClient c(socket_path);
  c.SendFrame(kCheck);
  EXPECT_EQ(c.Next(), kNotReady);
}

// The name is ours by the first-instance flag: another process cannot open
// a first instance of it while the agent holds it.
TEST_F(PipeTest, AFirstInstanceOfTheHeldNameIsRefusedBySystem) {
  if (UnderWine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  HANDLE squatter = CreateFirstInstance(socket_path);
  EXPECT_EQ(squatter, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  if (squatter != INVALID_HANDLE_VALUE) CloseHandle(squatter);
}

// Wine gap: today Wine grants a "first" instance of a name that is already
// served. The listener's own probe keeps the refusal above; a Wine that
// enforces the flag fails this test, and the contract test above then runs.
TEST_F(PipeTest, WineGapFirstPipeInstanceIsNotEnforced) {
  if (!UnderWine()) GTEST_SKIP() << "only Wine lacks the first-instance check";
  HANDLE squatter = CreateFirstInstance(socket_path);
  EXPECT_NE(squatter, INVALID_HANDLE_VALUE) << GetLastError();
  if (squatter != INVALID_HANDLE_VALUE) CloseHandle(squatter);
}

TEST_F(PipeTest, NamesOutsideThePipeNamespaceAreRefused) {
  for (std::string name : {std::string(R"(C:\dz.sock)"), std::string(R"(\\.\pipe\)"),
                           std::string("dedeza-zivodez"), std::string(R"(\\host\pipe\dz)")}) {
    auto server = Server::New(name, routes, nullptr);
    ASSERT_FALSE(server.has_value()) << name;
    EXPECT_EQ(server.error().message(), "Invalid pipe address '" + name + "'.");
    auto conn = Dial(name);
    ASSERT_FALSE(conn.has_value()) << name;
  }
}

TEST_F(PipeTest, DialWithoutAServerFails) {
  StopServer();
  auto conn = Dial(socket_path);
  ASSERT_FALSE(conn.has_value());
  EXPECT_NE(conn.error().message().find("dial pipe " + socket_path), std::string::npos)
      << conn.error().message();
}

// A client that dials after the one before it is done, while the server has
// not yet come back to Accept, finds the name: the next instance exists as
// soon as a client is taken, so the dial never fails with "file not found".
TEST(PipeListenerTest, AClientDialingBetweenTwoAcceptsFindsTheName) {
  dz::testing::TempDir dir;
  std::string name = TestEndpoint(dir);
  auto listener = Listen(name);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  Result<std::unique_ptr<Connection>> first = Fail(Error("not dialled"));
  std::thread dial([&] { first = Dial(name); });
  auto served = (*listener)->Accept();
  dial.join();
  ASSERT_TRUE(served.has_value()) << served.error().message();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  served->reset();
  first->reset();

  auto next = Dial(name);
  EXPECT_TRUE(next.has_value()) << next.error().message();
  EXPECT_TRUE((*listener)->Shutdown().has_value());
}

// The agent's own user (Wine's one user is an elevated administrator) is
// trusted on both ends: the server takes the client and the dial takes the
// server.
TEST_F(PipeTest, SignInEndToEndOverThePipe) {
  broker.Set("alice", MakeUser("alice", "pw"));
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  auto auth = client->Auth("alice", "pw");
  ASSERT_TRUE(auth.has_value()) << auth.error().message();
  EXPECT_TRUE(auth->success);
  auto key = client->GetRandomKey("alice");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_TRUE(key->success);
  EXPECT_EQ(key_loads.load(), 1);
}

// A process whose token does not carry Administrators enabled is no
// client: Windows keeps it out by the pipe's access list, Wine (which does
// not enforce pipe access lists) lets it connect and the server's token
// check closes it. The same client with the full token is served.
TEST_F(PipeTest, AClientThatIsNotAnElevatedAdministratorIsRefused) {
  LogCapture log;
  std::string client = SigninClient();
  EXPECT_NE(RunAsNonAdministrator({client, "--socket", socket_path, "check-master-key"}), 0u);
  if (UnderWine()) {
    EXPECT_TRUE(dz::testing::Eventually([&] { return log.Count("refused peer (pid ") == 1; }))
        << log.Text();
  }
  dz::testing::Subprocess admin({client, "--socket", socket_path, "check-master-key"}, {},
                                dir.Sub("admin.out"));
  EXPECT_EQ(admin.Wait(std::chrono::seconds(60)), 0) << dz::testing::ReadText(dir.Sub("admin.out"));
  EXPECT_EQ(log.Count("refused peer (pid "), UnderWine() ? 1u : 0u);
}

TEST_F(PipeTest, AFrameOverTheLimitEndsOnlyItsConnection) {
  LogCapture log;
  RawClient other(socket_path);
  RawClient over(socket_path);
  EXPECT_FALSE(over.Answered(kCheck + std::string(kLongestFrame + 1 - kCheck.size(), ' ')));
  EXPECT_TRUE(dz::testing::Eventually(
      [&] { return log.Count("channel closed unexpectedly (frame too long)") == 1; }));
  other.SendFrame(kCheck);
  EXPECT_EQ(other.Next(), kNotReady);
}

// 255 clients are served at once; the 256th is closed unanswered while they
// stay, and served once one of them leaves.
TEST_F(PipeTest, The256thConcurrentClientIsRefusedUntilOneLeaves) {
  LogCapture log;
  std::vector<std::unique_ptr<RawClient>> held;
  for (size_t i = 0; i < kMaxClients; ++i) {
    held.push_back(std::make_unique<RawClient>(socket_path));
    held.back()->SendFrame(kCheck);
    ASSERT_EQ(held.back()->Next(), kNotReady) << "client " << i + 1;
  }
  EXPECT_EQ(server->clients(), kMaxClients);

  RawClient extra(socket_path);
  EXPECT_FALSE(extra.Answered(kCheck));
  EXPECT_EQ(log.Count("too many clients (255), connection refused"), 1u);

  held.pop_back();
  EXPECT_TRUE(dz::testing::Eventually([&] { return server->clients() == kMaxClients - 1; }));
  RawClient later(socket_path);
  later.SendFrame(kCheck);
  EXPECT_EQ(later.Next(), kNotReady);
}

// A stop does not wait for a client that keeps its connection open, and
// leaves the name free for the next server.
TEST_F(PipeTest, CloseEndsOpenConnectionsAndFreesTheName) {
  RawClient idle(socket_path);
  idle.SendFrame(kCheck);
  EXPECT_EQ(idle.Next(), kNotReady);
  StopServer();
  EXPECT_TRUE(idle.Next().is_null());
  StartServer();
  RawClient next(socket_path);
  next.SendFrame(kCheck);
  EXPECT_EQ(next.Next(), kNotReady);
}

}  // namespace
}  // namespace dz::ipc::testing
